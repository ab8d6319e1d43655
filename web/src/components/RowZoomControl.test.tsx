import { act, fireEvent, render, screen } from "@testing-library/react";
import { useRef } from "react";
import { vi } from "vitest";
import type { Density } from "../lib/appRootRules";
import { RowZoomControl } from "./RowZoomControl";

function Harness({ density, onStep, now }: { density: Density; onStep: (s: -1 | 1) => void; now: () => number }) {
  const pane = useRef<HTMLDivElement>(null);
  return (
    <div>
      <div data-testid="pane" ref={pane}>
        <div data-testid="list" />
        <RowZoomControl density={density} onStep={onStep} paneRef={pane} now={now} />
      </div>
      <button type="button">elsewhere</button>
    </div>
  );
}

function setup(density: Density = "compact") {
  let t = 10_000;
  const onStep = vi.fn();
  const pageKey = vi.fn();
  document.addEventListener("keydown", pageKey);
  const utils = render(<Harness density={density} onStep={onStep} now={() => t} />);
  const control = () => screen.getByRole("button", { name: "Zoom controls" }).parentElement as HTMLElement;
  return {
    ...utils,
    onStep,
    pageKey,
    control,
    advance: (ms: number) => (t += ms),
    done: () => document.removeEventListener("keydown", pageKey),
  };
}

describe("row-zoom control", () => {
  it("fades while the pane scrolls and comes forward 600 ms after, only under the pointer", () => {
    vi.useFakeTimers();
    const h = setup();
    expect(h.control().style.opacity).toBe("0.5");
    fireEvent.pointerEnter(screen.getByTestId("pane"));
    expect(h.control().style.opacity).toBe("0.8");
    fireEvent.scroll(screen.getByTestId("list"));
    expect(h.control().style.opacity).toBe("0.5");
    h.advance(599);
    act(() => void vi.advanceTimersByTime(599));
    expect(h.control().style.opacity).toBe("0.5");
    h.advance(1);
    act(() => void vi.advanceTimersByTime(1));
    expect(h.control().style.opacity).toBe("0.8");
    fireEvent.click(screen.getByRole("button", { name: "Zoom controls" }));
    expect(h.control().style.opacity).toBe("1");
    // No tooltip over the open menu: neither the trigger's nor an entry's.
    expect(h.control().querySelectorAll("[title]")).toHaveLength(0);
    expect(screen.getByRole("menuitem", { name: "Zoom in" }).getAttribute("aria-description")).toBe("Zoom in - larger rows");
    h.done();
    vi.useRealTimers();
  });

  it("focuses the first enabled button, cycles with arrows and keeps plain keys in the menu", () => {
    const h = setup("spacious");
    fireEvent.click(screen.getByRole("button", { name: "Zoom controls" }));
    const out = screen.getByRole("menuitem", { name: "Zoom out" });
    expect(document.activeElement).toBe(out);
    // "Zoom in" is disabled at the largest rows, so the cycle stays on "Zoom out".
    fireEvent.keyDown(out, { key: "ArrowRight" });
    expect(document.activeElement).toBe(out);
    fireEvent.keyDown(out, { key: "a" });
    expect(h.pageKey).not.toHaveBeenCalled();
    fireEvent.keyDown(out, { key: "f", ctrlKey: true });
    expect(h.pageKey).toHaveBeenCalledTimes(1);
    fireEvent.click(out);
    expect(h.onStep).toHaveBeenCalledWith(1);
    h.done();
  });

  it("Escape closes and returns focus to the trigger; a press outside closes", () => {
    const h = setup("ultra");
    const trigger = screen.getByRole("button", { name: "Zoom controls" });
    fireEvent.click(trigger);
    const zoomIn = screen.getByRole("menuitem", { name: "Zoom in" });
    expect(document.activeElement).toBe(zoomIn);
    fireEvent.keyDown(zoomIn, { key: "ArrowLeft" });
    expect(document.activeElement).toBe(zoomIn);
    fireEvent.keyDown(zoomIn, { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
    expect(document.activeElement).toBe(trigger);

    fireEvent.click(trigger);
    fireEvent.pointerDown(screen.getByRole("button", { name: "elsewhere" }));
    expect(screen.queryByRole("menu")).toBeNull();
    h.done();
  });
});
