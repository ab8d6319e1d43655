import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { MissingFolderPrompt, RelocatedNotice, type MissingFolderPromptProps } from "./LibraryBanners";

function prompt(over: Partial<MissingFolderPromptProps> = {}) {
  const props: MissingFolderPromptProps = {
    root: "/home/me/Field",
    displayName: "Field",
    shownPath: "/home/me/Field",
    disabled: false,
    onLocate: vi.fn(async () => null),
    onForceLast: vi.fn(async () => null),
    onIgnore: vi.fn(),
    onDismiss: vi.fn(),
    ...over,
  };
  render(<MissingFolderPrompt {...props} />);
  return props;
}

const button = (name: string) => screen.getByRole("button", { name });
const openIgnore = () => fireEvent.click(screen.getByRole("button", { name: /Ignore/ }));

describe("missing-folder prompt", () => {
  it.each([
    ["/Volumes/Drive/Field", "Not mounted:"],
    ["\\\\nas\\Field", "Not mounted:"],
    ["/home/me/Field", "Not found:"],
  ])("%s reads %s", (root, heading) => {
    prompt({ root });
    const banner = screen.getByRole("alert");
    expect(banner.textContent).toContain(heading + "Field");
    expect(within(banner).getByText("Field").getAttribute("title")).toBe("/home/me/Field");
  });

  it("a locate answer that doubts the folder offers to use it anyway", async () => {
    const doubt = "The folder /x doesn't look like Field: only 1 of 4 checked files are there.";
    const p = prompt({ onLocate: vi.fn(async () => doubt) });
    await act(async () => fireEvent.click(button("Locate…")));
    expect(screen.getByText(doubt, { exact: false })).toBeTruthy();
    await act(async () => fireEvent.click(button("Use that folder anyway")));
    expect(p.onForceLast).toHaveBeenCalledWith("/home/me/Field");
  });

  it("another answer is only shown", async () => {
    prompt({ onLocate: vi.fn(async () => "Failed to relocate library") });
    await act(async () => fireEvent.click(button("Locate…")));
    expect(screen.getByText("Failed to relocate library")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Use that folder anyway" })).toBeNull();
  });

  it("one action at a time: Locate shows Working… and a second press does nothing", async () => {
    let finish: (v: string | null) => void = () => {};
    const onLocate = vi.fn(() => new Promise<string | null>((r) => (finish = r)));
    prompt({ onLocate });
    fireEvent.click(button("Locate…"));
    const busy = button("Working…");
    expect((busy as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(busy);
    expect(onLocate).toHaveBeenCalledTimes(1);
    await act(async () => finish(null));
    expect((button("Locate…") as HTMLButtonElement).disabled).toBe(false);
  });

  it("while indexing runs, Locate and Permanently wait, but For this session still works", () => {
    const p = prompt({ disabled: true });
    expect((button("Locate…") as HTMLButtonElement).disabled).toBe(true);
    openIgnore();
    const menu = screen.getByRole("menu", { name: "Ignore this library" });
    expect(screen.getByRole("button", { name: /Ignore/ }).hasAttribute("title")).toBe(false);
    expect((within(menu).getByRole("menuitem", { name: /Permanently/ }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(within(menu).getByRole("menuitem", { name: /For this session/ }));
    expect(p.onDismiss).toHaveBeenCalledWith("/home/me/Field");
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it("Permanently ignores the library; the menu closes on Escape and on a press outside", async () => {
    const p = prompt();
    openIgnore();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
    openIgnore();
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole("menu")).toBeNull();
    openIgnore();
    await act(async () => fireEvent.click(screen.getByRole("menuitem", { name: /Permanently/ })));
    expect(p.onIgnore).toHaveBeenCalledWith("/home/me/Field");
  });
});

describe("relocated notice", () => {
  function notice(disabled: boolean) {
    const onRefresh = vi.fn();
    const onDismiss = vi.fn();
    render(
      <RelocatedNotice
        root="/new/Field"
        displayName="Field"
        shownPath="/new/Field"
        checked={40}
        changed={3}
        disabled={disabled}
        onRefresh={onRefresh}
        onDismiss={onDismiss}
      />,
    );
    return { onRefresh, onDismiss };
  }

  it("counts the changed files and refreshes their fingerprints", () => {
    const p = notice(false);
    expect(screen.getByRole("alert").textContent).toContain("Relocated:Field");
    expect(screen.getByRole("alert").textContent).toContain("3 of 40 checked files have changed timestamps.");
    fireEvent.click(button("Refresh fingerprints"));
    expect(p.onRefresh).toHaveBeenCalled();
  });

  it("while indexing runs the refresh waits, but the notice can be dismissed", () => {
    const p = notice(true);
    const refresh = button("Refresh fingerprints") as HTMLButtonElement;
    expect(refresh.disabled).toBe(true);
    expect(refresh.title).toBe("Waiting for the current scan to finish");
    fireEvent.click(button("Dismiss"));
    expect(p.onDismiss).toHaveBeenCalled();
  });
});
