import { render, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { HelpDialog } from "./HelpDialog";

describe("help dialog", () => {
  it("draws the arrow keys of a chord as icons and keeps their glyphs as text", () => {
    render(<HelpDialog onClose={() => {}} />);
    const row = screen.getByText("Speed").closest(".sonvex-help-row") as HTMLElement;
    const kbd = row.querySelector("kbd")!;
    expect(kbd.textContent).toBe("Alt+←/→");
    const arrows = within(kbd).getAllByText(/[←→]/).map((e) => e.closest(".sonvex-kbd-arrow")!);
    expect(arrows.map((a) => a.getAttribute("data-arrow"))).toEqual(["left", "right"]);
    for (const a of arrows) expect(a.querySelector("svg")).not.toBeNull();
  });
});
