import { createHostBridge } from "./hostBridge";
import { createFakeIpc } from "./fakeIpc";
import type { FakeIpc } from "./fakeIpc";
import {
  createWebDiagnosticsLogger,
  errorClass,
  type DiagnosticsClock,
  type WebDiagnosticsRecord,
} from "./webDiagnostics";

const WALL_START = Date.UTC(2024, 4, 17, 9, 30, 15, 250);
const LAUNCH = { launch_id: "5b2f0c1e-6a3d-4f7e-9b1a-2c3d4e5f6a7b", app_version: "1.0.2", variant: "ornit" };

async function settle(): Promise<void> {
  for (let i = 0; i < 10; i += 1) await Promise.resolve();
}

interface Harness {
  ipc: FakeIpc;
  logger: ReturnType<typeof createWebDiagnosticsLogger>;
  clock: DiagnosticsClock & { advance(ms: number): void; mono: number; wall: number };
  batches(): WebDiagnosticsRecord[][];
}

/**
 * A logger over a fake bridge, with fake timers and a clock that moves with
 * them. The launch context never answers unless a test says otherwise, so
 * its arrival happens exactly where a test wants it.
 */
function harness(options: { inside?: boolean; monoOrigin?: number } = {}): Harness {
  const ipc = createFakeIpc({
    diag_ingest: () => null,
    diag_launch_context: () => new Promise(() => {}),
  });
  const inside = options.inside ?? true;
  const clock = {
    mono: 1000.4,
    wall: WALL_START,
    wallNow: () => clock.wall,
    monoNow: () => clock.mono,
    advance(ms: number) {
      clock.mono += ms;
      clock.wall += ms;
      vi.advanceTimersByTime(ms);
    },
  };
  const bridge = createHostBridge(() => (inside ? ipc : null));
  const logger = createWebDiagnosticsLogger({
    bridge,
    clock,
    timers: globalThis,
    monoOrigin: options.monoOrigin ?? 1000.4,
  });
  const batches = () =>
    ipc.calls
      .filter((call) => call.cmd === "diag_ingest")
      .map((call) => call.wire.records as WebDiagnosticsRecord[]);
  return { ipc, logger, clock, batches };
}

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

describe("web diagnostics batching", () => {
  it("sends ordinary records made within a second as one batch when the timer fires", () => {
    const { logger, clock, batches } = harness();
    logger.recordEvent("app.mount", "INFO", { variant: "ornit", app_version: null });
    clock.advance(400.3);
    logger.recordEvent("sidecar.port_resolved", "DEBUG", { port: 48123 });
    clock.advance(300);
    logger.recordEvent("updater.phase", "INFO");
    clock.advance(299);
    expect(batches()).toEqual([]);
    clock.advance(1);
    expect(batches()).toHaveLength(1);

    const [first, second, third] = batches()[0];
    expect(first).toEqual({
      ts: "2024-05-17T09:30:15.250Z",
      mono_ms: 0,
      launch_id: "",
      proc: "web",
      seq: 0,
      level: "INFO",
      event: "app.mount",
      msg: "app.mount",
      fields: { variant: "ornit", app_version: null },
    });
    // The page's clock runs in fractions of a millisecond; the host refuses a
    // whole batch over one fractional mono_ms.
    expect(second.mono_ms).toBe(400);
    expect(third.mono_ms).toBe(700);
    expect([second.seq, third.seq]).toEqual([1, 2]);
    expect(third.fields).toEqual({});
    expect(third.ts).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  });

  it("rounds mono_ms to a whole number of milliseconds since the script started", () => {
    const { logger, clock, batches } = harness({ monoOrigin: 10.25 });
    clock.mono = 10.25 + 1234.5678;
    logger.recordEvent("error.uncaught", "ERROR");
    expect(batches()[0][0].mono_ms).toBe(1235);
  });

  it.each(["ERROR", "FATAL"] as const)(
    "an %s record sends the queue with itself at once and cancels the timer",
    (level) => {
      const { logger, clock, batches } = harness();
      logger.recordEvent("app.mount", "INFO");
      clock.advance(200);
      logger.recordEvent("sidecar.retry", "WARN", { endpoint: "/search", attempt: 2 });
      logger.recordEvent("request.failed", level, { endpoint: "/search", status: 500 });
      expect(batches().map((batch) => batch.map((record) => record.seq))).toEqual([[0, 1, 2]]);
      clock.advance(5000);
      expect(batches()).toHaveLength(1);
    },
  );

  it("the 50th queued record sends at once whatever its level", () => {
    const { logger, batches, clock } = harness();
    for (let i = 0; i < 49; i += 1) logger.recordEvent("sidecar.retry", "TRACE", { attempt: i });
    expect(batches()).toEqual([]);
    logger.recordEvent("sidecar.retry", "TRACE", { attempt: 49 });
    expect(batches()).toHaveLength(1);
    expect(batches()[0].map((record) => record.seq)).toEqual([...Array(50).keys()]);
    clock.advance(1000);
    expect(batches()).toHaveLength(1);
  });

  it("keeps only the newest 500 records while the host has not answered", async () => {
    const { ipc, logger, batches } = harness();
    let answer: (value: null) => void = () => {};
    ipc.handlers.diag_ingest = () => new Promise((resolve) => (answer = resolve));
    for (let i = 0; i < 650; i += 1) logger.recordEvent("sidecar.retry", "INFO");
    // The first 50 went out; the host holds that request, so the rest wait.
    expect(batches().map((batch) => batch.length)).toEqual([50]);
    ipc.handlers.diag_ingest = () => null;
    answer(null);
    await settle();
    expect(batches()).toHaveLength(2);
    const held = batches()[1];
    expect(held).toHaveLength(500);
    expect(held[0].seq).toBe(150);
    expect(held[499].seq).toBe(649);
  });

  it("sends records made while a batch is in flight in a later batch", async () => {
    const { ipc, logger, clock, batches } = harness();
    let answer: (value: null) => void = () => {};
    ipc.handlers.diag_ingest = () => new Promise((resolve) => (answer = resolve));
    logger.recordEvent("request.failed", "ERROR", { status: 502 });
    logger.recordEvent("app.mount", "INFO");
    logger.recordEvent("export.failed", "ERROR", { error_class: "TypeError" });
    expect(batches()).toHaveLength(1);
    ipc.handlers.diag_ingest = () => null;
    answer(null);
    await settle();
    expect(batches().map((batch) => batch.map((record) => record.seq))).toEqual([[0], [1, 2]]);
    clock.advance(2000);
    expect(batches()).toHaveLength(2);
  });

  it("loses the batch of a failed send and goes on with the next records", async () => {
    const { ipc, logger, clock, batches } = harness();
    ipc.handlers.diag_ingest = () => {
      throw "invalid args `records` for command `diag_ingest`: bad record";
    };
    logger.recordEvent("request.failed", "ERROR");
    await settle();
    ipc.handlers.diag_ingest = () => null;
    logger.recordEvent("app.mount", "INFO");
    clock.advance(1000);
    expect(batches().map((batch) => batch.map((record) => record.seq))).toEqual([[0], [1]]);
  });

  it("flushEvents sends what is queued and leaves nothing for the timer", () => {
    const { logger, clock, batches } = harness();
    logger.flushEvents();
    expect(batches()).toEqual([]);
    logger.recordEvent("app.mount", "INFO");
    logger.flushEvents();
    expect(batches()).toHaveLength(1);
    clock.advance(1000);
    expect(batches()).toHaveLength(1);
  });

  it("sends only fields that survive JSON as what they are", () => {
    const { logger, batches } = harness();
    const fields = {
      port: Number.NaN,
      uptime_ms: Number.POSITIVE_INFINITY,
      status: 404,
      where: "window",
      has_app: false,
      kind: null,
      big: 10n,
      gone: undefined,
      nested: { a: 1 },
    } as unknown as Record<string, number>;
    logger.recordEvent("request.failed", "ERROR", fields);
    expect(batches()[0][0].fields).toEqual({
      port: null,
      uptime_ms: null,
      status: 404,
      where: "window",
      has_app: false,
      kind: null,
    });
  });
});

describe("launch context", () => {
  it("is asked once, and stamps records made after it arrived", async () => {
    const { ipc, logger, batches } = harness();
    ipc.handlers.diag_launch_context = () => LAUNCH;
    logger.recordEvent("app.mount", "ERROR");
    await settle();
    logger.recordEvent("updater.phase", "ERROR");
    await settle();
    logger.recordEvent("updater.phase", "ERROR");
    expect(batches().flat().map((record) => record.launch_id)).toEqual(["", LAUNCH.launch_id, LAUNCH.launch_id]);
    expect(ipc.calls.filter((call) => call.cmd === "diag_launch_context")).toHaveLength(1);
    expect(logger.launchContext()).toEqual(LAUNCH);
  });

  it.each([
    ["a failed request", () => Promise.reject("no such command")],
    ["an answer of the wrong shape", () => ({ launch_id: 7 })],
  ])("stays empty for good after %s", async (_label, answer) => {
    const { ipc, logger, batches } = harness();
    ipc.handlers.diag_launch_context = answer;
    logger.recordEvent("app.mount", "ERROR");
    await settle();
    logger.recordEvent("app.mount", "ERROR");
    expect(batches().map((batch) => batch[0].launch_id)).toEqual(["", ""]);
    expect(ipc.calls.filter((call) => call.cmd === "diag_launch_context")).toHaveLength(1);
    expect(logger.launchContext()).toBeNull();
  });
});

describe("outside the host", () => {
  it("records nothing, sends nothing and starts no timer", () => {
    const { ipc, logger, clock } = harness({ inside: false });
    const target = new EventTarget();
    logger.installErrorHooks(target);
    logger.recordEvent("app.mount", "INFO");
    logger.recordEvent("request.failed", "ERROR");
    target.dispatchEvent(Object.assign(new Event("error"), { error: new Error("x") }));
    logger.flushEvents();
    expect(vi.getTimerCount()).toBe(0);
    clock.advance(5000);
    expect(ipc.calls).toEqual([]);
  });
});

describe("failures stay inside the logger", () => {
  it("a bridge that throws while sending does not reach the caller or stop later sends", () => {
    const ipc = createFakeIpc({ diag_ingest: () => null, diag_launch_context: () => LAUNCH });
    let broken = true;
    const logger = createWebDiagnosticsLogger({
      bridge: {
        isInsideHost: () => true,
        invoke: <T>(cmd: string, args?: Record<string, unknown>) => {
          if (broken) throw new Error("transport gone");
          return ipc.invoke(cmd, args) as Promise<T>;
        },
      },
      clock: { wallNow: () => WALL_START, monoNow: () => 0 },
      timers: globalThis,
    });
    expect(() => logger.recordEvent("request.failed", "ERROR")).not.toThrow();
    broken = false;
    logger.recordEvent("request.failed", "ERROR");
    return settle().then(() => {
      expect(ipc.calls.filter((call) => call.cmd === "diag_ingest")).toHaveLength(1);
    });
  });

  it("a clock that throws loses only that record", () => {
    const { logger, clock, batches } = harness();
    const wallNow = clock.wallNow;
    clock.wallNow = () => {
      throw new RangeError("clock");
    };
    expect(() => logger.recordEvent("app.mount", "ERROR")).not.toThrow();
    clock.wallNow = wallNow;
    logger.recordEvent("app.mount", "ERROR");
    expect(batches().map((batch) => batch.map((record) => record.seq))).toEqual([[0]]);
  });
});

describe("error hooks", () => {
  function fire(target: EventTarget, type: string, extra: Record<string, unknown>): void {
    target.dispatchEvent(Object.assign(new Event(type), extra));
  }

  it("record uncaught errors and rejections at once, and flush on unload", async () => {
    const { ipc, logger, batches } = harness();
    const target = new EventTarget();
    logger.installErrorHooks(target);
    logger.installErrorHooks(target);
    expect(ipc.calls.map((call) => call.cmd)).toEqual(["diag_launch_context"]);

    fire(target, "error", { error: new TypeError("boom") });
    await settle();
    fire(target, "unhandledrejection", { reason: "plain text" });
    await settle();
    logger.recordEvent("app.mount", "INFO");
    fire(target, "beforeunload", {});

    expect(batches().map((batch) => batch.map((record) => [record.event, record.level, record.fields]))).toEqual([
      [["error.uncaught", "ERROR", { error_class: "TypeError", where: "window" }]],
      [["error.uncaught", "ERROR", { error_class: "string", where: "unhandledrejection" }]],
      [["app.mount", "INFO", {}]],
    ]);
  });

  it("unload sends the queue even while an earlier batch is unanswered", () => {
    const { ipc, logger, batches } = harness();
    ipc.handlers.diag_ingest = () => new Promise(() => {});
    const target = new EventTarget();
    logger.installErrorHooks(target);
    logger.recordEvent("request.failed", "ERROR");
    logger.recordEvent("app.mount", "INFO");
    fire(target, "beforeunload", {});
    expect(batches().map((batch) => batch.map((record) => record.seq))).toEqual([[0], [1]]);
  });
});

describe("errorClass", () => {
  class CustomFailure extends Error {
    constructor() {
      super("custom");
      this.name = "CustomFailure";
    }
  }
  const nameless = new Error("x");
  nameless.name = "";

  it.each([
    [new Error("x"), "Error"],
    [new TypeError("x"), "TypeError"],
    [new CustomFailure(), "CustomFailure"],
    [nameless, "Error"],
    ["text", "string"],
    [42, "number"],
    [undefined, "undefined"],
    [null, "object"],
    [{ name: "LooksLikeAnError" }, "object"],
    [Symbol("s"), "symbol"],
  ])("of %s is %s", (value, expected) => {
    expect(errorClass(value)).toBe(expected);
  });
});
