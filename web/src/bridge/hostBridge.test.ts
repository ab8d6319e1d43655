import { createFakeIpc } from "./fakeIpc";
import type { FakeHandler } from "./fakeIpc";
import { createHostBridge, isNoBridgeError, NoBridgeError } from "./hostBridge";
import { hostErrorMessage, isCodedHostError } from "./hostErrors";
import { BRIDGE_GLOBAL, readInjectedBridge } from "./ipc";
import type { HostEvent, UnlistenFn } from "./ipc";
import {
  openExternal,
  pickFolder,
  pickSavePath,
  resolveResource,
  startDrag,
  windowInnerSize,
  windowScaleFactor,
} from "./pluginCommands";

async function settle(): Promise<void> {
  for (let i = 0; i < 10; i += 1) await Promise.resolve();
}

describe("invoke", () => {
  const bytes = new Uint8Array([1, 2, 3, 250]).buffer;
  const coded = { code: "decode_failed", message: "the file could not be decoded" };

  type Row = [string, FakeHandler, { resolves: unknown } | { rejects: unknown }];
  const rows: Row[] = [
    ["a JSON value", () => ({ port: 48123, token: "t" }), { resolves: { port: 48123, token: "t" } }],
    ["null", () => null, { resolves: null }],
    ["raw bytes", () => bytes, { resolves: bytes }],
    ["a text error", () => { throw "sidecar not ready"; }, { rejects: "sidecar not ready" }],
    ["a {code, message} error", () => { throw coded; }, { rejects: coded }],
  ];

  it.each(rows)("passes %s through unchanged", async (_label, handler, outcome) => {
    const bridge = createHostBridge(() => createFakeIpc({ some_command: handler }));
    const answer = bridge.invoke<unknown>("some_command", { fileId: 7 });
    if ("resolves" in outcome) await expect(answer).resolves.toEqual(outcome.resolves);
    else await expect(answer).rejects.toEqual(outcome.rejects);
  });

  it("keeps raw bytes as an ArrayBuffer", async () => {
    const bridge = createHostBridge(() => createFakeIpc({ peaks: () => bytes }));
    const answer = await bridge.invoke<ArrayBuffer>("peaks");
    expect(answer).toBeInstanceOf(ArrayBuffer);
    expect([...new Uint8Array(answer)]).toEqual([1, 2, 3, 250]);
  });

  it("sends an empty argument object when a command takes none, and the given one otherwise", async () => {
    const ipc = createFakeIpc({ get_exe_path: () => "/opt/app", missing_source_paths: () => [] });
    const bridge = createHostBridge(() => ipc);
    await bridge.invoke("get_exe_path");
    await bridge.invoke("missing_source_paths", { paths: ["/a.wav"] });
    expect(ipc.calls.map((call) => [call.cmd, call.wire])).toEqual([
      ["get_exe_path", {}],
      ["missing_source_paths", { paths: ["/a.wav"] }],
    ]);
  });

  it("turns a bridge that throws synchronously into a rejection", async () => {
    const ipc = createFakeIpc();
    ipc.invoke = () => {
      throw new TypeError("body not serialisable");
    };
    const answer = createHostBridge(() => ipc).invoke("diag_ingest", { records: [] });
    await expect(answer).rejects.toThrow("body not serialisable");
  });
});

describe("outside the host", () => {
  const bridge = createHostBridge(() => null);

  it("sends no command and rejects with NoBridgeError naming it", async () => {
    const failure = await bridge.invoke("native_audio_enabled").catch((error: unknown) => error);
    expect(isNoBridgeError(failure)).toBe(true);
    expect((failure as NoBridgeError).command).toBe("native_audio_enabled");
    expect(hostErrorMessage(failure)).toContain("native_audio_enabled");
  });

  it("subscribes to nothing and makes no channel", async () => {
    const handler = vi.fn();
    expect(bridge.isInsideHost()).toBe(false);
    await expect(bridge.listen("startup:fault", handler)).resolves.toBeNull();
    expect(() => bridge.subscribe("startup:fault", handler)()).not.toThrow();
    expect(bridge.createChannel(handler)).toBeNull();
  });

  it("a plug-in call rejects without reaching anything", async () => {
    await expect(pickFolder(bridge.invoke)).rejects.toBeInstanceOf(NoBridgeError);
    await expect(startDrag(bridge, { item: ["/a.wav"], image: "/i.png" }, vi.fn())).rejects.toBeInstanceOf(
      NoBridgeError,
    );
  });
});

describe("readInjectedBridge", () => {
  const full = createFakeIpc();
  it.each([
    ["no bridge global", {}, null],
    ["a null global", { [BRIDGE_GLOBAL]: null }, null],
    ["an object without invoke", { [BRIDGE_GLOBAL]: { listen: () => {} } }, null],
    ["an object without listen", { [BRIDGE_GLOBAL]: { invoke: () => {} } }, null],
    ["the host's object", { [BRIDGE_GLOBAL]: full }, full],
  ])("finds %s", (_label, scope, expected) => {
    expect(readInjectedBridge(scope)).toBe(expected);
  });

  it("reads the page's global by default, so a default wrapper follows it", async () => {
    const bridge = createHostBridge();
    expect(bridge.isInsideHost()).toBe(false);
    window.__SONVEX_IPC__ = createFakeIpc({ ping: () => "pong" });
    try {
      expect(bridge.isInsideHost()).toBe(true);
      await expect(bridge.invoke("ping")).resolves.toBe("pong");
    } finally {
      delete window.__SONVEX_IPC__;
    }
  });
});

describe("subscriptions", () => {
  it("deliver every event in emission order with its payload", async () => {
    const ipc = createFakeIpc();
    const bridge = createHostBridge(() => ipc);
    const seen: HostEvent<{ revision: number }>[] = [];
    const unlisten = await bridge.listen<{ revision: number }>("native-audio-analysis", (e) => seen.push(e));
    ipc.__emit("native-audio-analysis", { revision: 1 });
    ipc.__emit("native-audio-stream", { state: "open" });
    ipc.__emit("native-audio-analysis", { revision: 2 });
    unlisten?.();
    ipc.__emit("native-audio-analysis", { revision: 3 });
    expect(seen).toEqual([
      { event: "native-audio-analysis", payload: { revision: 1 } },
      { event: "native-audio-analysis", payload: { revision: 2 } },
    ]);
  });

  it("a teardown before the host confirmed ends the subscription when it arrives", async () => {
    const ipc = createFakeIpc();
    let confirm: (fn: UnlistenFn) => void = () => {};
    const realListen = ipc.listen.bind(ipc);
    ipc.listen = (event, handler) =>
      new Promise((resolve) => {
        confirm = resolve;
        void realListen(event, handler);
      });
    const handler = vi.fn();
    const teardown = createHostBridge(() => ipc).subscribe("models-heal:state", handler);
    teardown();
    // Already registered on the host's side but not yet confirmed: not delivered.
    ipc.__emit("models-heal:state", { phase: "healing" });
    const unlisten = vi.fn();
    confirm(unlisten);
    await settle();
    expect(unlisten).toHaveBeenCalledTimes(1);
    expect(handler).not.toHaveBeenCalled();
  });

  it("a teardown after confirmation unlistens once", async () => {
    const ipc = createFakeIpc();
    const handler = vi.fn();
    const teardown = createHostBridge(() => ipc).subscribe("startup:fault", handler);
    await settle();
    ipc.__emit("startup:fault", { kind: "unknown" });
    teardown();
    teardown();
    ipc.__emit("startup:fault", { kind: "unknown" });
    expect(handler).toHaveBeenCalledTimes(1);
    expect(ipc.listenerCount("startup:fault")).toBe(0);
  });

  it("reports a refused subscription to its owner", async () => {
    const ipc = createFakeIpc();
    ipc.listen = () => Promise.reject("event listen refused");
    const onFailed = vi.fn();
    createHostBridge(() => ipc).subscribe("startup:fault", vi.fn(), onFailed);
    await settle();
    expect(onFailed).toHaveBeenCalledWith("event listen refused");
  });
});

describe("plug-in commands", () => {
  const dialogOptions = {
    title: "Export diagnostics",
    defaultPath: "sonvex-diagnostics.zip",
    filters: [{ name: "ZIP archive", extensions: ["zip"] }],
  };

  it.each([
    ["folder picker", pickFolder, "plugin:dialog|open", { options: { directory: true, multiple: false } }],
    [
      "save dialog",
      (invoke: Parameters<typeof pickFolder>[0]) => pickSavePath(invoke, dialogOptions),
      "plugin:dialog|save",
      { options: dialogOptions },
    ],
    [
      "resource path",
      (invoke: Parameters<typeof pickFolder>[0]) => resolveResource(invoke, "icons/32x32.png"),
      "plugin:path|resolve_directory",
      { directory: "resource", path: "icons/32x32.png" },
    ],
    ["inner size", windowInnerSize, "plugin:window|inner_size", {}],
    ["scale factor", windowScaleFactor, "plugin:window|scale_factor", {}],
    [
      "open in browser",
      (invoke: Parameters<typeof pickFolder>[0]) => openExternal(invoke, "https://example.org/eula"),
      "plugin:shell|open",
      { path: "https://example.org/eula" },
    ],
  ] as const)("%s sends %s", async (_label, call, cmd, wire) => {
    const ipc = createFakeIpc({ [cmd]: () => "answer" });
    await expect(call(createHostBridge(() => ipc).invoke)).resolves.toBe("answer");
    expect(ipc.calls.map((c) => [c.cmd, c.wire])).toEqual([[cmd, wire]]);
  });

  it("a native drag passes a channel that carries the host's progress", async () => {
    const ipc = createFakeIpc({
      "plugin:drag|start_drag": (args) => {
        const channel = args.onEvent as { onmessage: (m: unknown) => void };
        channel.onmessage({ result: "Dropped" });
        return null;
      },
    });
    const messages: unknown[] = [];
    const bridge = createHostBridge(() => ipc);
    await startDrag(bridge, { item: ["/lib/a.wav", "/lib/b.wav"], image: "/res/icons/32x32.png" }, (m) =>
      messages.push(m),
    );
    expect(messages).toEqual([{ result: "Dropped" }]);
    expect(ipc.calls[0].wire).toEqual({
      item: ["/lib/a.wav", "/lib/b.wav"],
      image: "/res/icons/32x32.png",
      options: {},
      onEvent: ipc.channels[0].toJSON(),
    });
  });
});

describe("host error values", () => {
  it.each([
    ["plain text", "sidecar not ready", false, "sidecar not ready"],
    ["coded error", { code: "busy", message: "device busy" }, true, "device busy"],
    ["object with a numeric code", { code: 5, message: "x" }, false, '{"code":5,"message":"x"}'],
    ["page-side error", new Error("fetch failed"), false, "fetch failed"],
    ["undefined", undefined, false, "undefined"],
  ])("%s", (_label, value, coded, message) => {
    expect(isCodedHostError(value)).toBe(coded);
    expect(hostErrorMessage(value)).toBe(message);
  });
});
