import { fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it } from "vitest";
import { cycleIndex, Modal } from "./Modal";

function Page() {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        Open
      </button>
      <button type="button">Elsewhere</button>
      {open && (
        <Modal label="Things" title="Things" onClose={() => setOpen(false)}>
          <input aria-label="First field" />
          <button type="button" disabled>
            Off
          </button>
          <button type="button">Last</button>
        </Modal>
      )}
    </>
  );
}

const tab = (shift = false) => fireEvent.keyDown(document.activeElement ?? document.body, { key: "Tab", shiftKey: shift });
const focused = () => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent;

describe("modal dialogs and the keyboard", () => {
  it.each([
    [-1, 3, false, 0],
    [-1, 3, true, 2],
    [2, 3, false, 0],
    [0, 3, true, 2],
    [1, 3, false, 2],
    [0, 0, false, null],
  ])("Tab from %i of %i (back: %s) goes to %s", (at, count, back, next) => {
    expect(cycleIndex(at, count, back)).toBe(next);
  });

  it("keeps Tab inside the dialog and gives focus back to the opener when it closes", () => {
    render(<Page />);
    const opener = screen.getByRole("button", { name: "Open" });
    opener.focus();
    fireEvent.click(opener);
    expect(document.activeElement).toBe(screen.getByRole("dialog", { name: "Things" }));
    tab();
    expect(focused()).toBe("Close");
    tab();
    expect(focused()).toBe("First field");
    tab();
    expect(focused()).toBe("Last");
    tab();
    expect(focused()).toBe("Close");
    tab(true);
    expect(focused()).toBe("Last");
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });
});
