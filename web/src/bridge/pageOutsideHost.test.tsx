import { act, render, screen } from "@testing-library/react";
import { useEffect, useState } from "react";
import { createFakeIpc } from "./fakeIpc";
import type { FakeIpc } from "./fakeIpc";
import { hostBridge, hostInvoke, isInsideHost } from "./pageBridge";
import { startWebDiagnostics } from "./pageDiagnostics";
import { useHostEvent } from "./useHostEvent";
import { createWebDiagnosticsLogger } from "./webDiagnostics";
import type { WebDiagnosticsRecord } from "./webDiagnostics";

// A screen built the way the application's modules are: it subscribes to a
// host event and asks the host for something when it mounts.
function FaultLine() {
  const [fault, setFault] = useState("none");
  const [exe, setExe] = useState("unknown");
  useHostEvent<{ kind: string }>("startup:fault", (event) => setFault(event.payload.kind));
  useEffect(() => {
    if (!isInsideHost()) return;
    hostInvoke<string>("get_exe_path").then(setExe, () => setExe("failed"));
  }, []);
  return (
    <p>
      fault {fault}, program {exe}
    </p>
  );
}

function freshLogger() {
  return createWebDiagnosticsLogger({
    bridge: hostBridge,
    clock: { wallNow: () => Date.now(), monoNow: () => 0 },
    timers: globalThis,
    monoOrigin: 0,
  });
}

async function settle(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 10; i += 1) await Promise.resolve();
  });
}

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  delete window.__SONVEX_IPC__;
  vi.useRealTimers();
});

describe("the page outside the host", () => {
  it("renders, sends nothing and leaves no timer or failure behind", async () => {
    const unhandled = vi.fn();
    window.addEventListener("unhandledrejection", unhandled);
    try {
      startWebDiagnostics(freshLogger(), new EventTarget());
      const { unmount } = render(<FaultLine />);
      await settle();
      expect(screen.getByText("fault none, program unknown")).toBeTruthy();
      expect(vi.getTimerCount()).toBe(0);
      unmount();
      expect(unhandled).not.toHaveBeenCalled();
    } finally {
      window.removeEventListener("unhandledrejection", unhandled);
    }
  });
});

describe("the same page inside the host", () => {
  let ipc: FakeIpc;

  beforeEach(() => {
    ipc = createFakeIpc({
      get_exe_path: () => "/opt/sonvex-ornit/bin/sonvex-ornit",
      diag_launch_context: () => ({ launch_id: "l", app_version: "1.0.2", variant: "ornit" }),
      diag_ingest: () => null,
    });
    window.__SONVEX_IPC__ = ipc;
  });

  it("records app.mount, answers commands, follows events and unsubscribes on unmount", async () => {
    startWebDiagnostics(freshLogger(), new EventTarget());
    const { unmount } = render(<FaultLine />);
    await settle();
    expect(screen.getByText("fault none, program /opt/sonvex-ornit/bin/sonvex-ornit")).toBeTruthy();

    act(() => ipc.__emit("startup:fault", { kind: "resources_missing" }));
    expect(screen.getByText(/fault resources_missing/)).toBeTruthy();

    vi.advanceTimersByTime(1000);
    const sent = ipc.calls.filter((call) => call.cmd === "diag_ingest");
    expect(sent).toHaveLength(1);
    const [mount] = sent[0].wire.records as WebDiagnosticsRecord[];
    expect([mount.event, mount.level, mount.seq, mount.fields]).toEqual([
      "app.mount",
      "INFO",
      0,
      { variant: "ornit", app_version: null },
    ]);

    unmount();
    expect(ipc.listenerCount("startup:fault")).toBe(0);
  });
});
