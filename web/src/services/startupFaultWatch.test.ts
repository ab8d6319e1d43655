import { describe, expect, it } from "vitest";
import { createHostBridge } from "../bridge/hostBridge";
import { createFakeIpc } from "../bridge/fakeIpc";
import { createStartupFaultWatch } from "./startupFaultWatch";

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

function world(stored: unknown) {
  let answer: (v: unknown) => void = () => {};
  const ipc = createFakeIpc({
    get_startup_fault: () => (stored === "later" ? new Promise((r) => (answer = r)) : stored),
  });
  const watch = createStartupFaultWatch(createHostBridge(() => ipc));
  return { ipc, watch, answer: (v: unknown) => answer(v) };
}

describe("start-up fault watch", () => {
  it("finds a fault published before the page listened", async () => {
    const { watch, ipc } = world({ kind: "resources_missing", detail: "path#0011" });
    watch.start();
    await flush();
    expect(ipc.calls.map((c) => c.cmd)).toEqual(["get_startup_fault"]);
    expect(watch.getSnapshot()).toEqual({ kind: "resources_missing", detail: "path#0011" });
  });

  it("asks for the stored fault only once the listener is in place", async () => {
    const { watch, ipc } = world(null);
    watch.start();
    expect(ipc.calls).toHaveLength(0);
    await flush();
    expect(ipc.listenerCount("startup:fault")).toBe(1);
    expect(ipc.calls).toHaveLength(1);
  });

  it("a later event with another fault replaces the stored one", async () => {
    const { watch, ipc } = world({ kind: "resources_missing", detail: "" });
    watch.start();
    await flush();
    ipc.__emit("startup:fault", { kind: "sidecar_start_failed", detail: "no port line" });
    expect(watch.getSnapshot()).toEqual({ kind: "sidecar_start_failed", detail: "no port line" });
  });

  it("an event that arrives before the stored answer is not replaced by it", async () => {
    const w = world("later");
    w.watch.start();
    await flush();
    w.ipc.__emit("startup:fault", { kind: "sidecar_start_failed", detail: "" });
    w.answer({ kind: "resources_missing", detail: "" });
    await flush();
    expect(w.watch.getSnapshot()?.kind).toBe("sidecar_start_failed");
  });

  it("ignores payloads without a usable kind and failed queries", async () => {
    const ipc = createFakeIpc({
      get_startup_fault: () => {
        throw "not ready";
      },
    });
    const watch = createStartupFaultWatch(createHostBridge(() => ipc));
    watch.start();
    await flush();
    ipc.__emit("startup:fault", { kind: "" });
    ipc.__emit("startup:fault", "resources_missing");
    expect(watch.getSnapshot()).toBeNull();
  });

  it("a stop before the listener arrives drops it at once", async () => {
    const { watch, ipc } = world(null);
    const stop = watch.start();
    stop();
    await flush();
    expect(ipc.listenerCount("startup:fault")).toBe(0);
    expect(ipc.calls).toHaveLength(0);
  });

  it("outside the host it watches nothing", async () => {
    const watch = createStartupFaultWatch(createHostBridge(() => null));
    watch.start();
    await flush();
    expect(watch.getSnapshot()).toBeNull();
  });
});
