import { act, render } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { WaveformView, type WaveformPlayback } from "../components/WaveformView";
import { recordNativeFault, recordNativeRefused } from "./previewEngineRecords";

// The page's logger, as the view reaches it.
const page = vi.hoisted(() => ({ records: [] as unknown[][] }));
vi.mock("../bridge/pageDiagnostics", async (original) => ({
  ...(await original<typeof import("../bridge/pageDiagnostics")>()),
  recordEvent: (...args: unknown[]) => void page.records.push(args),
}));

describe("engine records", () => {
  it.each([
    ["a coded refusal", { code: "decode_failed", message: "bad header" }, { code: "decode_failed", message: "bad header" }],
    ["a plain error", new TypeError("owner gone"), { code: null, message: "owner gone" }],
    ["a bare text", "engine busy", { code: null, message: "engine busy" }],
  ])("a refused load (%s) records its code and message", (_name, error, fields) => {
    const record = vi.fn();
    recordNativeRefused(12, error, record);
    expect(record).toHaveBeenCalledWith("audio.native_refused", "ERROR", { file_id: 12, ...fields });
  });

  it("a fault after adoption records its code and detail", () => {
    const record = vi.fn();
    recordNativeFault(12, "fill_failed", "FLAC lost sync", record);
    expect(record).toHaveBeenCalledWith("audio.native_fault", "ERROR", {
      file_id: 12,
      code: "fill_failed",
      detail: "FLAC lost sync",
    });
  });

  it("a logger that throws does not reach the caller", () => {
    const record = vi.fn(() => {
      throw new Error("queue full");
    });
    expect(() => recordNativeRefused(1, "x", record)).not.toThrow();
    expect(() => recordNativeFault(1, "c", "d", record)).not.toThrow();
  });
});

describe("the waveform view records through the page's logger", () => {
  // The coarse peaks never arrive, so nothing is drawn: only the engine's road runs.
  const noPeaks = () => new Promise<never>(() => {});

  function view(playback: WaveformPlayback) {
    page.records.length = 0;
    return render(<WaveformView fileId={31} initialDuration={2} fetchCoarsePeaks={noPeaks} playback={playback} />);
  }

  it("a refused load", async () => {
    view({
      probeEngine: () => Promise.resolve("present"),
      loadNative: () => Promise.reject({ code: "unsupported_format", message: "not a FLAC file" }),
    });
    await act(async () => {});
    expect(page.records).toEqual([
      ["audio.native_refused", "ERROR", { file_id: 31, code: "unsupported_format", message: "not a FLAC file" }],
    ]);
  });

  it("a fault after the engine took the file", async () => {
    let onFault!: (code: string, detail: string) => void;
    const handle = {
      duration: 2,
      sourceGen: 3,
      isLive: () => true,
      isPlaying: () => false,
      dispose: vi.fn(),
    };
    view({
      probeEngine: () => Promise.resolve("present"),
      loadNative: ((req: { onFault: typeof onFault }) => {
        onFault = req.onFault;
        return Promise.resolve(handle);
      }) as never,
    });
    await act(async () => {});
    expect(page.records).toEqual([]);
    act(() => onFault("fill_failed", "FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC"));
    expect(page.records).toEqual([
      [
        "audio.native_fault",
        "ERROR",
        { file_id: 31, code: "fill_failed", detail: "FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC" },
      ],
    ]);
    expect(handle.dispose).toHaveBeenCalled();
  });
});
