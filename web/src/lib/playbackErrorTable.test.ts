import { describe, expect, it } from "vitest";
import {
  classText,
  faultClass,
  loadFailureClass,
  loadFailureRecord,
  retryLoad,
  unavailableBadge,
  unavailableBanner,
  unavailableReason,
  type RetryClock,
} from "./playbackErrorTable";
import { FileUnavailableError } from "../services/sidecarClient";

function fakeClock(): RetryClock & { t: number; sleeps: number[] } {
  const c = {
    t: 0,
    sleeps: [] as number[],
    now: () => c.t,
    sleep: async (ms: number) => {
      c.sleeps.push(ms);
      c.t += ms;
    },
  };
  return c;
}

describe("retryLoad", () => {
  it("retries open failures with shrinking budgets and pauses 50 then 150", async () => {
    const clock = fakeClock();
    const budgets: number[] = [];
    const result = await retryLoad(async (i, remaining) => {
      budgets.push(remaining);
      if (i < 2) throw { code: "stream_not_open", message: "x" };
      return "loaded";
    }, clock);
    expect(result).toBe("loaded");
    expect(budgets).toEqual([1500, 1450, 1300]);
    expect(clock.sleeps).toEqual([50, 150]);
  });

  it.each(["output_device_busy", "output_format_refused", "file_missing", undefined])(
    "passes %s on after one attempt",
    async (code) => {
      const clock = fakeClock();
      let attempts = 0;
      const failure = code ? { code, message: "no" } : new Error("plain");
      await expect(
        retryLoad(async () => {
          attempts++;
          throw failure;
        }, clock),
      ).rejects.toBe(failure);
      expect(attempts).toBe(1);
    },
  );

  it("stops when the next pause would reach the budget and passes on the last failure", async () => {
    const clock = fakeClock();
    let attempts = 0;
    const err = await retryLoad(async () => {
      attempts++;
      clock.t += 500; // each attempt waits long in the host
      throw { code: "output_device_gone", message: `try ${attempts}` };
    }, clock).catch((e) => e);
    // 500 + 50 -> sleep; 1050 + 150 -> sleep; 1700 spent after the third: no pause fits.
    expect(attempts).toBe(3);
    expect(err.message).toBe("try 3");
  });

  it("runs four attempts at most and gives up when stopped during a pause", async () => {
    const clock = fakeClock();
    let attempts = 0;
    await expect(
      retryLoad(async () => {
        attempts++;
        throw { code: "output_open_failed", message: "o" };
      }, clock),
    ).rejects.toMatchObject({ code: "output_open_failed" });
    expect(attempts).toBe(4); // pauses of 50, 150 and 400 ms, then no pause is left
    let stopped = false;
    attempts = 0;
    const clock2 = fakeClock();
    clock2.sleep = async (ms) => {
      clock2.t += ms;
      stopped = true;
    };
    await expect(
      retryLoad(async () => {
        attempts++;
        throw { code: "stream_not_open", message: "s" };
      }, clock2, undefined, () => stopped),
    ).rejects.toMatchObject({ code: "stream_not_open" });
    expect(attempts).toBe(1);
  });
});

describe("error table", () => {
  it.each([
    [{ code: "file_unavailable", message: "" }, "unavailable"],
    [{ code: "file_missing", message: "" }, "missing"],
    [{ code: "load_failed", message: "" }, "format"],
    [{ code: "source_fetch_failed", message: "" }, "read"],
    [{ code: "output_device_busy", message: "" }, "other"],
    ["plain text", "other"],
    [new FileUnavailableError(1, "missing"), "missing"],
    [new FileUnavailableError(1, "unreachable"), "unavailable"],
  ])("load failure %# is %s", (error, cls) => {
    expect(loadFailureClass(error)).toBe(cls);
  });

  it.each([
    ["fill_failed", "decode"],
    ["stream_open_failed", "output"],
    ["stream_start_failed", "output"],
    ["device_lost", "other"],
  ])("fault %s is %s", (code, cls) => {
    expect(faultClass(code)).toBe(cls);
  });

  it("has texts for format, read and decode only", () => {
    expect(classText("format")).toBe("Sonvex can't play this file's audio format");
    expect(classText("read")).toBe(
      "Sonvex couldn't read this file from its library just now - try playing it again",
    );
    expect(classText("decode")).toBe("Sonvex couldn't decode this file's audio, so playback stopped");
    expect(classText("other")).toBeNull();
    expect(classText("missing")).toBeNull();
  });

  it("treats every reason but missing as unreachable", () => {
    expect(unavailableReason("missing")).toBe("missing");
    expect(unavailableReason("offline")).toBe("unreachable");
    expect(unavailableReason(null)).toBe("unreachable");
    expect(unavailableBanner("missing").lead).toBe("File Missing");
    expect(unavailableBanner("weird")).toEqual({
      lead: "File unavailable",
      body: " - source location couldn't be read. Check that the library is connected, then press play to try again.",
    });
    expect(unavailableBadge("missing").label).toBe("missing");
    expect(unavailableBadge(undefined)).toEqual({
      label: "unavailable",
      title: "This file's source (drive, network share, or cloud sync) couldn't be read this session.",
    });
  });

  it("records coded and plain failures", () => {
    expect(loadFailureRecord(4, { code: "load_failed", message: "bad header" })).toEqual({
      fileId: 4,
      code: "load_failed",
      message: "bad header",
    });
    expect(loadFailureRecord(4, "owner gone")).toEqual({ fileId: 4, code: null, message: "owner gone" });
    expect(loadFailureRecord(4, new TypeError("boom"))).toEqual({ fileId: 4, code: null, message: "boom" });
  });
});
