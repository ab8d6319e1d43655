import { fireEvent, render, screen, within } from "@testing-library/react";
import { vi } from "vitest";
import type { WithinMeasure } from "../lib/queryChips";
import { WithinChip, type WithinMeter } from "./WithinChip";

// chrome 60, each phrase 50, sep 10, ellipsis 14: four layers need 290 px in full.
const meterAt = (width: number): WithinMeter => (ghost) => {
  const n = ghost.querySelectorAll(".sonvex-within-phrase").length;
  const measure: WithinMeasure = { chrome: 60, phrases: Array(n).fill(50), sep: 10, ellipsis: 14 };
  return { measure, width };
};

const labels = ["rain", "heavy", "roof", "tin"];
const visible = () => document.querySelector(".sonvex-chip-within:not(.is-ghost)") as HTMLElement;
const shown = () =>
  Array.from(visible().querySelectorAll(".sonvex-within-phrase, .sonvex-within-more")).map((e) => e.textContent);
const menu = () => screen.queryByRole("menu", { name: "Search-within layers" });

function setup(width: number, names = labels) {
  const onJump = vi.fn();
  const onRelease = vi.fn();
  const meter = meterAt(width);
  const view = render(
    <div>
      <button type="button">outside</button>
      <WithinChip labels={names} onJump={onJump} onRelease={onRelease} mac={false} meter={meter} />
    </div>,
  );
  const rerender = (next: string[], w = width) =>
    view.rerender(
      <div>
        <button type="button">outside</button>
        <WithinChip labels={next} onJump={onJump} onRelease={onRelease} mac={false} meter={meterAt(w)} />
      </div>,
    );
  return { onJump, onRelease, rerender };
}

describe("Within chip layout", () => {
  it.each([
    ["room for everything", 290, ["rain", "heavy", "roof", "tin"]],
    // 60 + 50 + 10 + 14 + 10 + 50 = 194 fits the head and one newest layer.
    ["room for the head and the newest", 200, ["rain", "…", "tin"]],
    ["room for the head and two newest", 260, ["rain", "…", "roof", "tin"]],
    ["too narrow for the head", 120, ["…", "tin"]],
  ])("%s", (_name, width, seq) => {
    setup(width);
    expect(shown()).toEqual(seq);
  });

  it("sets the slot's bounds from the full chip's widths", () => {
    setup(200);
    const slot = document.querySelector(".sonvex-within-slot") as HTMLElement;
    expect(slot.style.maxWidth).toBe("290px");
    expect(slot.style.minWidth).toBe("108px");
  });

  it("older layers jump back, the newest is plain text, × releases all", () => {
    const { onJump, onRelease } = setup(290);
    fireEvent.click(within(visible()).getByTitle('Back to "heavy" (Ctrl+Shift+L steps back one layer)'));
    expect(onJump).toHaveBeenCalledWith(1);
    expect(within(visible()).getByTitle("tin").tagName).toBe("SPAN");
    fireEvent.click(screen.getByTitle("Release all locked layers (Esc clears the whole search)"));
    expect(onRelease).toHaveBeenCalledTimes(1);
  });
});

describe("Within chip layer menu", () => {
  it("lists every layer, focuses the newest, and moves focus cyclically", () => {
    setup(200);
    fireEvent.click(screen.getByRole("button", { name: "Show all 4 search-within layers" }));
    const items = within(menu()!).getAllByRole("menuitemradio");
    expect(items.map((i) => i.textContent)).toEqual(labels);
    expect(items[3].getAttribute("aria-checked")).toBe("true");
    expect(items[3].getAttribute("aria-description")).toBe('"tin" is the current layer');
    expect(items.some((i) => i.hasAttribute("title"))).toBe(false);
    expect(screen.getByRole("button", { name: "Show all 4 search-within layers" }).hasAttribute("title")).toBe(false);
    expect(document.activeElement).toBe(items[3]);
    const key = (k: string) => fireEvent.keyDown(document.activeElement!, { key: k });
    key("ArrowDown");
    expect(document.activeElement).toBe(items[0]);
    key("ArrowUp");
    expect(document.activeElement).toBe(items[3]);
    key("Home");
    expect(document.activeElement).toBe(items[0]);
    key("End");
    expect(document.activeElement).toBe(items[3]);
  });

  it("choosing an older layer jumps and returns focus; choosing the newest only closes", () => {
    const { onJump } = setup(200);
    const more = screen.getByRole("button", { name: "Show all 4 search-within layers" });
    fireEvent.keyDown(more, { key: "ArrowDown" });
    fireEvent.click(within(menu()!).getByText("heavy"));
    expect(onJump).toHaveBeenCalledWith(1);
    expect(menu()).toBeNull();
    expect(document.activeElement).toBe(more);
    fireEvent.click(more);
    fireEvent.click(within(menu()!).getByText("tin"));
    expect(onJump).toHaveBeenCalledTimes(1);
  });

  it("Escape closes it before the page sees the key; plain keys stay inside", () => {
    const pageKey = vi.fn();
    document.addEventListener("keydown", pageKey);
    try {
      setup(200);
      const more = screen.getByRole("button", { name: "Show all 4 search-within layers" });
      fireEvent.click(more);
      fireEvent.keyDown(document.activeElement!, { key: "a" });
      expect(pageKey).not.toHaveBeenCalled();
      fireEvent.keyDown(document.activeElement!, { key: "Escape" });
      expect(menu()).toBeNull();
      expect(document.activeElement).toBe(more);
      expect(pageKey).not.toHaveBeenCalled();
    } finally {
      document.removeEventListener("keydown", pageKey);
    }
  });

  it("closes on a press outside, when the layers change, and when the chip no longer folds", () => {
    const { rerender } = setup(200);
    const open = () => fireEvent.click(screen.getByRole("button", { name: /^Show all \d search-within layers$/ }));
    open();
    fireEvent.mouseDown(within(menu()!).getByText("roof"));
    expect(menu()).not.toBeNull();
    fireEvent.mouseDown(screen.getByText("outside"));
    expect(menu()).toBeNull();

    open();
    rerender(["rain", "heavy", "roof"]);
    expect(menu()).toBeNull();

    open();
    rerender(["rain", "heavy", "roof"], 400);
    expect(menu()).toBeNull();
    expect(shown()).toEqual(["rain", "heavy", "roof"]);
  });
});
