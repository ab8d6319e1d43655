import { fireEvent, render, screen } from "@testing-library/react";
import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import { StartupFaultScreen } from "./StartupFaultScreen";

function show(kind: string, detail: string, relaunch = vi.fn(() => Promise.resolve(null))) {
  const recordEvent = vi.fn();
  const view = render(
    <StartupFaultScreen fault={{ kind, detail }} appName="Sonvex Ornit" relaunch={relaunch} recordEvent={recordEvent} />,
  );
  return { recordEvent, relaunch, ...view };
}

describe("start-up fault screen", () => {
  it("shows the texts of its kind with the detail line and records what it showed", () => {
    const { recordEvent } = show("resources_missing", "Resources not found under path#00aa");
    expect(screen.getByRole("heading").textContent).toBe("Sonvex cannot find its own program files");
    expect(screen.getByText(/could not locate the files it installs/)).toBeTruthy();
    expect(screen.getByText(/reinstall Sonvex Ornit - the installed copy is damaged\./)).toBeTruthy();
    const detail = screen.getByTestId("startup-fault-detail");
    expect(detail.textContent).toBe("Resources not found under path#00aa");
    expect(detail.getAttribute("title")).toBe("Resources not found under path#00aa");
    expect(recordEvent).toHaveBeenCalledWith("startup_fault.rendered", "INFO", {
      kind: "resources_missing",
      action: "restart_sonvex",
    });
  });

  it("an empty detail shows no detail line; an unknown kind shows the generic texts and records unknown", () => {
    const { recordEvent } = show("odd_kind", "");
    expect(screen.queryByTestId("startup-fault-detail")).toBeNull();
    expect(screen.getByRole("heading").textContent).toBe("Sonvex could not finish starting");
    expect(recordEvent).toHaveBeenCalledWith("startup_fault.rendered", "INFO", { kind: "unknown", action: "restart_sonvex" });
  });

  it("records again when the kind changes, not for a new detail", () => {
    const { recordEvent, rerender, relaunch } = show("resources_missing", "a");
    rerender(<StartupFaultScreen fault={{ kind: "resources_missing", detail: "b" }} appName="Sonvex Ornit" relaunch={relaunch} recordEvent={recordEvent} />);
    rerender(<StartupFaultScreen fault={{ kind: "sidecar_start_failed", detail: "b" }} appName="Sonvex Ornit" relaunch={relaunch} recordEvent={recordEvent} />);
    expect(recordEvent.mock.calls.map((c) => (c[2] as { kind: string }).kind)).toEqual(["resources_missing", "sidecar_start_failed"]);
  });

  it("a search engine stopped by its data folder: the folder and its problem, no reinstall", () => {
    const detail =
      "sidecar exited before reporting its port after 31 ms (ExitStatus(unix_wait_status(512))): " +
      "data folder unusable: path#0123456789abcdef: this user cannot write in it (Permission denied, mode 0555)";
    render(
      <StartupFaultScreen
        fault={{ kind: "sidecar_start_failed", detail, dataFolder: "/home/u/.local/share/sonvex" }}
        appName="Sonvex Ornit"
        relaunch={vi.fn(() => Promise.resolve(null))}
      />,
    );
    expect(screen.getByRole("heading").textContent).toBe("Sonvex cannot use its data folder");
    expect(screen.getByText(/in the folder \/home\/u\/\.local\/share\/sonvex, but this user cannot write in it/)).toBeTruthy();
    expect(screen.queryByText(/reinstall Sonvex Ornit/)).toBeNull();
    expect(screen.getByTestId("startup-fault-detail").textContent).toBe(detail);
  });

  it("a full disk whose detail redaction dropped: the folder, the full disk and the engine's words; no placeholder", () => {
    const reason =
      "data folder unusable: /mnt/full/sonvex: the disk holding it is full, so its index cannot be opened; free some space on it";
    render(
      <StartupFaultScreen
        fault={{ kind: "sidecar_start_failed", detail: "<unredacted-text-omitted>", dataFolder: "/mnt/full/sonvex", reason }}
        appName="Sonvex Ornit"
        relaunch={vi.fn(() => Promise.resolve(null))}
      />,
    );
    expect(screen.getByRole("heading").textContent).toBe("The disk holding Sonvex's data folder is full");
    expect(screen.getByText(/in the folder \/mnt\/full\/sonvex, but the disk holding it is full/)).toBeTruthy();
    expect(screen.getByText(/^Free some space on that disk/)).toBeTruthy();
    expect(screen.getByTestId("startup-fault-detail").textContent).toBe(reason);
    const shown = screen.getByTestId("startup-fault-screen").textContent ?? "";
    expect(shown).not.toMatch(/unredacted|reinstall /i);
  });

  it("two clicks send one relaunch; the button turns into a disabled Restarting…", () => {
    const { relaunch } = show("sidecar_start_failed", "");
    const button = screen.getByRole("button", { name: "Restart Sonvex" });
    fireEvent.click(button);
    fireEvent.click(button);
    expect(relaunch).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("button", { name: "Restarting…" }).hasAttribute("disabled")).toBe(true);
  });

  it("a failed relaunch leaves the button disabled", async () => {
    show("sidecar_start_failed", "", vi.fn(() => Promise.reject("could not spawn relaunch helper: EAGAIN")));
    fireEvent.click(screen.getByRole("button", { name: "Restart Sonvex" }));
    await act(async () => {});
    expect(screen.getByRole("button", { name: "Restarting…" }).hasAttribute("disabled")).toBe(true);
  });
});
