import { fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { PreferenceValues } from "../lib/preferences";
import { PreferencesDialog } from "./PreferencesDialog";

const values: PreferenceValues = {
  scopeInHistory: true,
  resultsScrollToTop: false,
  surroundMonitoring: true,
  fastPreview: false,
  resetPitchRateOnSelect: false,
  multiTransferPitchRate: true,
};

// What reaches the page's own key dispatcher, which listens on the document.
const pageKeys = vi.fn();
beforeEach(() => document.addEventListener("keydown", pageKeys));
afterEach(() => {
  document.removeEventListener("keydown", pageKeys);
  pageKeys.mockClear();
});

function open() {
  const onToggle = vi.fn();
  const onClose = vi.fn();
  render(<PreferencesDialog values={values} onToggle={onToggle} onClose={onClose} />);
  return { onToggle, onClose, dialog: screen.getByRole("dialog", { name: "Preferences" }) };
}

describe("preferences dialog", () => {
  it("lists the entries by group, each box named with its state", () => {
    const { dialog } = open();
    const sections = Array.from(dialog.querySelectorAll("section")).map((s) => ({
      group: s.querySelector("h3")?.textContent,
      boxes: within(s as HTMLElement)
        .getAllByRole("checkbox")
        .map((b) => b.getAttribute("aria-label")),
    }));
    expect(sections).toEqual([
      { group: "Search", boxes: ["Remember folder selection in Back/Forward (currently on)"] },
      { group: "Results", boxes: ["Return to the top on a new result set (currently off)"] },
      {
        group: "Playback",
        boxes: [
          "Play surround files on surround speakers (currently on)",
          "Fast preview mode (currently off)",
          "Reset pitch and speed on a new file (currently off)",
          "Apply pitch and speed to every sound in a multi-file transfer (currently on)",
        ],
      },
    ]);
    // The one entry with a shortcut shows its chord beside its label.
    const fast = screen.getByRole("checkbox", { name: "Fast preview mode (currently off)" }).closest("label")!;
    expect(fast.querySelector("kbd")?.textContent).toBe("Ctrl+Shift+P");
    expect(fast.textContent).toContain(
      "While enabled, clicking a result plays it immediately and arrow presses audition the rows they land on.",
    );
    expect(dialog.querySelector(".sonvex-modal-title kbd")?.textContent).toBe("Ctrl+,");
  });

  it("a box hands its key to onToggle", () => {
    const { onToggle } = open();
    fireEvent.click(screen.getByRole("checkbox", { name: "Reset pitch and speed on a new file (currently off)" }));
    expect(onToggle).toHaveBeenCalledWith("resetPitchRateOnSelect");
  });

  it.each([
    { name: "Space", key: { key: " " }, reaches: false },
    { name: "Ctrl+Space", key: { key: " ", ctrlKey: true }, reaches: true },
    { name: "Enter", key: { key: "Enter" }, reaches: true },
  ])("$name on a box reaches the page's shortcuts: $reaches", ({ key, reaches }) => {
    open();
    fireEvent.keyDown(screen.getByRole("checkbox", { name: "Fast preview mode (currently off)" }), key);
    expect(pageKeys).toHaveBeenCalledTimes(reaches ? 1 : 0);
  });

  it.each([
    ["Escape", () => fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" })],
    ["the close button", () => fireEvent.click(screen.getByRole("button", { name: "Close" }))],
    ["a press on the backdrop", () => fireEvent.mouseDown(document.querySelector(".sonvex-modal-backdrop")!)],
  ])("%s closes it", (_name, act) => {
    const { onClose } = open();
    act();
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(pageKeys).not.toHaveBeenCalled();
  });

  it("a press inside the dialog does not close it", () => {
    const { onClose, dialog } = open();
    fireEvent.mouseDown(dialog);
    fireEvent.mouseDown(within(dialog).getByText("Playback"));
    expect(onClose).not.toHaveBeenCalled();
  });
});
