import { fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { vi } from "vitest";
import type { PropertyFilters } from "../lib/propertyFilters";
import { FilterPopover } from "./FilterPopover";

/** The popover over a record it owns, as the search controller would hold it. */
function Harness({ start, seen }: { start: PropertyFilters | null; seen: (f: PropertyFilters | null) => void }) {
  const [f, setF] = useState(start);
  return (
    <FilterPopover
      filters={f}
      onChange={(next) => {
        seen(next);
        setF(next);
      }}
    />
  );
}

function setup(start: PropertyFilters | null = null) {
  const seen = vi.fn();
  render(<Harness start={start} seen={seen} />);
  const button = screen.getByRole("button", { name: /Filters/ });
  const open = () => fireEvent.click(button);
  return { seen, button, open };
}

const field = (name: string) => screen.getByRole("textbox", { name });
const type = (name: string, value: string) => fireEvent.change(field(name), { target: { value } });

describe("filter popover", () => {
  it("badges the number of active groups, not values", () => {
    const { button } = setup({ sampleRates: [44100, 48000, 96000], channels: [1] });
    expect(button.textContent).toContain("2");
    expect(button.className).toContain("is-on");
    expect(button.title).toBe("Filter by sample rate, channels, and duration - narrows browsing and searches alike");
  });

  it("opens filled from the record", () => {
    const { open } = setup({ sampleRateMin: 44100, durationMin: 65, durationMax: 120 });
    open();
    expect(screen.getByRole("dialog", { name: "Search filters" })).toBeTruthy();
    // Its tooltip would cover the popover it opened.
    expect(screen.getByRole("button", { name: "Filters" }).hasAttribute("title")).toBe(false);
    expect((field("Min sample rate (kHz)") as HTMLInputElement).value).toBe("44.1");
    expect((field("Max sample rate (kHz)") as HTMLInputElement).value).toBe("");
    expect((field("Min duration minutes") as HTMLInputElement).value).toBe("1");
    expect((field("Min duration seconds") as HTMLInputElement).value).toBe("5");
    expect((field("Max duration minutes") as HTMLInputElement).value).toBe("2");
    expect((field("Max duration seconds") as HTMLInputElement).value).toBe("");
  });

  it("a preset chip adds its rate; pressing it again leaves no filter at all", () => {
    const { seen, open } = setup();
    open();
    const chip = screen.getByRole("button", { name: "44.1k" });
    expect(chip.title).toBe("Exactly 44100 Hz");
    fireEvent.click(chip);
    expect(seen).toHaveBeenLastCalledWith({ sampleRates: [44100] });
    fireEvent.click(chip);
    expect(seen).toHaveBeenLastCalledWith(null);
  });

  it("invalid bounds show one error line and keep the record; the next change clears it", () => {
    const { seen, open } = setup({ sampleRateMin: 22050 });
    open();
    type("Min sample rate (kHz)", "96");
    type("Max sample rate (kHz)", "48");
    fireEvent.keyDown(field("Max sample rate (kHz)"), { key: "Enter" });
    expect(screen.getByRole("alert").textContent).toBe("Min sample rate exceeds max");
    expect(seen).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "Mono" }));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(seen).toHaveBeenLastCalledWith({ sampleRateMin: 22050, channels: [1] });
  });

  it("durations apply when a field loses the focus: shorter than 1 s", () => {
    const { seen, open } = setup();
    open();
    type("Max duration seconds", "1");
    fireEvent.blur(field("Max duration seconds"));
    expect(seen).toHaveBeenLastCalledWith({ durationMax: 1 });
  });

  it("an exact count empties its field and shows beside it; a listed count only clears the error", () => {
    const { seen, open } = setup({ channels: [2] });
    open();
    type("Exact channel count", "x");
    fireEvent.blur(field("Exact channel count"));
    expect(screen.getByRole("alert").textContent).toBe("Channel count must be a whole number of 1 or more");
    type("Exact channel count", "2");
    fireEvent.keyDown(field("Exact channel count"), { key: "Enter" });
    expect(screen.queryByRole("alert")).toBeNull();
    expect(seen).not.toHaveBeenCalled();
    type("Exact channel count", "6");
    fireEvent.keyDown(field("Exact channel count"), { key: "Enter" });
    expect(seen).toHaveBeenLastCalledWith({ channels: [2, 6] });
    expect((field("Exact channel count") as HTMLInputElement).value).toBe("");
    expect(screen.getByText("6ch")).toBeTruthy();
  });

  it("Clear filters hands null and is disabled without a group; Done closes and returns the focus", () => {
    const { seen, open, button } = setup({ multichannel: true });
    open();
    fireEvent.click(screen.getByRole("button", { name: "Clear filters" }));
    expect(seen).toHaveBeenLastCalledWith(null);
    expect((screen.getByRole("button", { name: "Clear filters" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Done" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(button);
  });

  it("Escape closes it before the page sees the key; other keys inside stay inside; a press outside closes", () => {
    const page = vi.fn();
    document.addEventListener("keydown", page);
    try {
      const { open, button } = setup();
      open();
      fireEvent.keyDown(screen.getByRole("button", { name: "Stereo" }), { key: "f" });
      expect(page).not.toHaveBeenCalled();
      fireEvent.keyDown(screen.getByRole("button", { name: "Stereo" }), { key: "Escape" });
      expect(page).not.toHaveBeenCalled();
      expect(screen.queryByRole("dialog")).toBeNull();
      expect(document.activeElement).toBe(button);
      open();
      fireEvent.mouseDown(document.body);
      expect(screen.queryByRole("dialog")).toBeNull();
    } finally {
      document.removeEventListener("keydown", page);
    }
  });

  it("reopening refills the fields from the record and drops the error", () => {
    const { open } = setup({ durationMin: 30 });
    open();
    type("Min duration seconds", "75");
    fireEvent.blur(field("Min duration seconds"));
    expect(screen.getByRole("alert")).toBeTruthy();
    open();
    open();
    expect(screen.queryByRole("alert")).toBeNull();
    expect((field("Min duration seconds") as HTMLInputElement).value).toBe("30");
    expect((field("Min duration minutes") as HTMLInputElement).value).toBe("");
  });
});
