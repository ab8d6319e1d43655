import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, vi } from "vitest";
import { RecoveryContext } from "../hooks/useSessionRecovery";
import { DAMAGED_FILE_TEXT } from "../lib/playbackErrorTable";
import { createFakeIpc } from "../bridge/fakeIpc";
import { createHostBridge } from "../bridge/hostBridge";
import { reloadPreview } from "../services/auditionServices";
import { createNativePlaybackClient } from "../services/nativePlayback";
import { createRecoveryCoordinator } from "../services/recoveryCoordinator";
import { FileUnavailableError } from "../services/sidecarClient";
import { memoryStorage, row } from "./fakeAppServices";
import { longTime } from "../lib/scopeHelpers";
import { PreviewPanel, type PreviewActions, type PreviewPanelProps } from "./PreviewPanel";

import { fakeHandle, fakeWaves } from "./fakeWaveform";

// The waveform library draws on canvases jsdom does not have; a stand-in records what it is asked.
vi.mock("wavesurfer.js", async () => (await import("./fakeWaveform")).waveSurferModule);
vi.mock("wavesurfer.js/dist/plugins/regions.esm.js", async () => (await import("./fakeWaveform")).regionsModule);
vi.mock("wavesurfer.js/dist/plugins/timeline.esm.js", async () => (await import("./fakeWaveform")).timelineModule);

function setup(over: Partial<PreviewPanelProps> = {}, stored: Record<string, string> = {}) {
  const handle = fakeHandle();
  const playback = {
    probeEngine: vi.fn(() => Promise.resolve("present")),
    loadNative: vi.fn(() => Promise.resolve(handle)),
  };
  const storage = memoryStorage(stored);
  const actionsRef = { current: null as PreviewActions | null };
  const fetchCoarsePeaks = vi.fn(() => Promise.resolve({ channels: 1, peaks: [new Float32Array([0.2, 0.6, 0.3])] }));
  const utils = render(
    <PreviewPanel
      file={row(4)}
      storage={storage}
      fetchCoarsePeaks={fetchCoarsePeaks}
      playback={playback}
      actionsRef={actionsRef}
      {...over}
    />,
  );
  return { handle, playback, storage, actionsRef, fetchCoarsePeaks, ...utils };
}

const settle = () => act(async () => {});

describe("preview panel controls drive the playback handle", () => {
  it("loads the file, autoplays it, and play/pause goes to the handle", async () => {
    const { handle, playback } = setup({ autoPlay: true });
    await settle();
    expect(playback.loadNative).toHaveBeenCalledWith(expect.objectContaining({ fileId: 4 }));
    expect(handle.playFromStart).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole("button", { name: "Play" }));
    expect(handle.playPause).toHaveBeenCalledTimes(1);
  });

  it("speed, pitch and volume reach the handle and are stored", async () => {
    const { handle, storage } = setup();
    await settle();
    fireEvent.change(screen.getByRole("slider", { name: "Speed" }), { target: { value: "1.5" } });
    expect(handle.setRate).toHaveBeenLastCalledWith(1.5, true);
    expect(storage.data.get("sonvex-rate")).toBe("1.5");
    expect(screen.getByText("1.50x")).toBeTruthy();

    fireEvent.change(screen.getByRole("slider", { name: "Pitch" }), { target: { value: "3" } });
    expect(handle.setPitch).toHaveBeenLastCalledWith(3);
    expect(storage.data.get("sonvex-pitch-shift")).toBe("3");

    fireEvent.change(screen.getByRole("slider", { name: "Volume" }), { target: { value: "0.5" } });
    expect(handle.setVolume).toHaveBeenLastCalledWith(0.5);
    expect(storage.data.get("sonvex-volume")).toBe("0.5");
  });

  it("linking pitch to rate sends the rate without preserved pitch and pitch 0, and locks the pitch", async () => {
    const { handle, storage, actionsRef, playback } = setup({}, { "sonvex-rate": "2", "sonvex-pitch-shift": "5" });
    await settle();
    expect(playback.loadNative).toHaveBeenCalledWith(
      expect.objectContaining({ initial: { volume: 0.8, rate: 2, preservePitch: true, pitch: 5 } }),
    );
    fireEvent.click(screen.getByRole("checkbox"));
    expect(handle.setRate).toHaveBeenLastCalledWith(2, false);
    expect(handle.setPitch).toHaveBeenLastCalledWith(0);
    expect(storage.data.get("sonvex-preserve-pitch")).toBe("false");
    expect((screen.getByRole("slider", { name: "Pitch" }) as HTMLInputElement).disabled).toBe(true);
    handle.setPitch.mockClear();
    act(() => actionsRef.current!.adjustPitch(1));
    expect(handle.setPitch).not.toHaveBeenCalled();
  });

  it.each([
    [{ "sonvex-rate": "abc" }, "1.00x", "0.00"],
    [{ "sonvex-rate": "20", "sonvex-pitch-shift": "13.456" }, "10.00x", "+12.00"],
    [{ "sonvex-rate": "0.5", "sonvex-pitch-shift": "-3.214" }, "0.50x", "-3.21"],
  ])("stored settings %j start as %s and %s", async (stored, rate, pitch) => {
    setup({}, stored);
    await settle();
    expect(screen.getByText(rate)).toBeTruthy();
    expect(screen.getByText(pitch)).toBeTruthy();
  });

  it("a typed speed must be a positive number and is held to 10", async () => {
    const { handle, container } = setup();
    await settle();
    const edit = (text: string) => {
      fireEvent.doubleClick(container.querySelector(".sonvex-readout")!);
      const field = screen.getByRole("textbox", { name: "Speed value" });
      fireEvent.change(field, { target: { value: text } });
      fireEvent.blur(field);
    };
    edit("0");
    expect(screen.getByText("1.00x")).toBeTruthy();
    edit("x");
    expect(screen.getByText("1.00x")).toBeTruthy();
    edit("12");
    expect(screen.getByText("10.00x")).toBeTruthy();
    expect(handle.setRate).toHaveBeenLastCalledWith(10, true);
  });

  it("the loop button toggles whole-file looping and says so", async () => {
    setup();
    await settle();
    const loop = screen.getByRole("button", { name: "Loop" });
    expect(loop.getAttribute("title")).toBe("Loop whole file (L)");
    fireEvent.click(loop);
    expect(loop.getAttribute("title")).toBe("Looping whole file - click to disable (L)");
  });

  it("a new file starts with looping off, from its very first load", async () => {
    const loads: { fileId: number; loopFile: { current: boolean }; loopRegion: { current: boolean } }[] = [];
    const { playback, rerender, storage, fetchCoarsePeaks, actionsRef } = setup();
    playback.loadNative.mockImplementation(((req: (typeof loads)[number]) => {
      // What the engine would be sent at the moment the load is asked for.
      loads.push({ ...req, loopFile: { current: req.loopFile.current }, loopRegion: { current: req.loopRegion.current } });
      return Promise.resolve(fakeHandle());
    }) as never);
    await settle();
    act(() => actionsRef.current!.toggleLoop());
    expect(screen.getByRole("button", { name: "Loop" }).getAttribute("aria-pressed")).toBe("true");

    rerender(<PreviewPanel file={row(5)} storage={storage} fetchCoarsePeaks={fetchCoarsePeaks} playback={playback} actionsRef={actionsRef} />);
    await settle();
    expect(loads.filter((l) => l.fileId === 5).map((l) => [l.loopFile.current, l.loopRegion.current])).toEqual([[false, false]]);
    const loop = screen.getByRole("button", { name: "Loop" });
    expect(loop.getAttribute("aria-pressed")).toBe("false");
    expect(loop.getAttribute("title")).toBe("Loop whole file (L)");
  });

  it("a damaged file loads and plays, and the page says it is damaged", async () => {
    const onNotify = vi.fn();
    const { handle, playback } = setup({ autoPlay: true, onNotify });
    handle.damaged = "the FLAC data stops after 100 sample frames";
    await settle();
    expect(playback.loadNative).toHaveBeenCalledTimes(1);
    expect(handle.playFromStart).toHaveBeenCalledTimes(1);
    expect(onNotify).toHaveBeenCalledWith(DAMAGED_FILE_TEXT, false);
  });

  it("a whole file says nothing about damage", async () => {
    const onNotify = vi.fn();
    setup({ autoPlay: true, onNotify });
    await settle();
    expect(onNotify).not.toHaveBeenCalled();
  });

  it("a missing file covers the waveform once, and play retries by loading the file again", async () => {
    const onUnavailable = vi.fn();
    const handle = fakeHandle();
    const playback = {
      probeEngine: vi.fn(() => Promise.resolve("present")),
      loadNative: vi.fn((): Promise<unknown> => Promise.reject({ code: "file_missing", message: "gone" })),
    };
    const fetchCoarsePeaks = vi.fn((): Promise<never> => Promise.reject(new FileUnavailableError(4, "missing")));
    render(
      <PreviewPanel
        file={row(4)}
        storage={memoryStorage()}
        fetchCoarsePeaks={fetchCoarsePeaks as never}
        playback={playback as never}
        onUnavailable={onUnavailable}
        sourceUnavailable
      />,
    );
    await settle();
    expect(onUnavailable).toHaveBeenCalledTimes(1);
    expect(onUnavailable).toHaveBeenCalledWith(4, "/lib/sfx", "missing");
    const cover = await screen.findByRole("alert");
    // Lead and body share one run of text, so the space before the dash is kept when it is laid out.
    expect(cover.children).toHaveLength(1);
    expect(cover.children[0].textContent).toMatch(/^File Missing - It is no longer at the indexed location\./);

    playback.loadNative.mockImplementation(() => Promise.resolve(handle));
    fetchCoarsePeaks.mockImplementation(() => Promise.resolve({ channels: 1, peaks: [new Float32Array([0.5])] }) as never);
    fireEvent.click(screen.getByRole("button", { name: "Play" }));
    await settle();
    expect(playback.loadNative).toHaveBeenCalledTimes(2);
    expect(handle.playFromStart).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("the page-wide reload hook loads the file again while the panel is shown, and nothing after", async () => {
    const { playback, unmount } = setup();
    await settle();
    expect(playback.loadNative).toHaveBeenCalledTimes(1);
    let reloaded = false;
    await act(async () => {
      reloaded = reloadPreview();
    });
    expect(reloaded).toBe(true);
    expect(playback.loadNative).toHaveBeenCalledTimes(2);
    unmount();
    expect(reloadPreview()).toBe(false);
  });
});

describe("holding a row", () => {
  it("plays the held row through the engine, then loads the selected file again paused", async () => {
    const main = fakeHandle();
    const peek = fakeHandle();
    const loads: { fileId: number; view: { onPlayChange(p: boolean): void; onTimeUpdate(t: number): void } }[] = [];
    const playback = {
      probeEngine: vi.fn(() => Promise.resolve("present")),
      loadNative: vi.fn((req: (typeof loads)[number]) => {
        loads.push(req);
        return Promise.resolve(req.fileId === 9 ? peek : main);
      }),
    };
    const onPlayingChange = vi.fn();
    const onProgress = vi.fn();
    const props = {
      file: row(4),
      storage: memoryStorage(),
      fetchCoarsePeaks: vi.fn(() => Promise.resolve({ channels: 1, peaks: [new Float32Array([0.2])] })),
      playback: playback as never,
      onPlayingChange,
      onProgress,
    };
    const { rerender } = render(<PreviewPanel {...props} />);
    await settle();
    expect(loads.map((l) => l.fileId)).toEqual([4]);

    rerender(<PreviewPanel {...props} peekFile={row(9)} />);
    await settle();
    expect(main.stop).toHaveBeenCalled();
    expect(loads.map((l) => l.fileId)).toEqual([4, 9]);
    expect(playback.loadNative).toHaveBeenLastCalledWith(
      expect.objectContaining({ initial: expect.objectContaining({ rate: 1, pitch: 0, preservePitch: true }) }),
    );
    expect(peek.playFromStart).toHaveBeenCalledTimes(1);
    // The held row's playing reaches the root, so the row is marked heard.
    act(() => loads[1].view.onPlayChange(true));
    expect(onPlayingChange).toHaveBeenLastCalledWith(true);
    act(() => loads[1].view.onTimeUpdate(0.7));
    expect(onProgress).toHaveBeenLastCalledWith(0.7);
    expect(screen.getByText("Previewing - release to return")).toBeTruthy();

    rerender(<PreviewPanel {...props} peekFile={null} />);
    await settle();
    expect(peek.dispose).toHaveBeenCalled();
    expect(loads.map((l) => l.fileId)).toEqual([4, 9, 4]);
    expect(main.playFromStart).not.toHaveBeenCalled();
  });

  it("holding the file the panel shows plays it; letting go stops it, taking it keeps it playing", async () => {
    const { handle, playback, rerender, storage, fetchCoarsePeaks } = setup({ peekFile: row(4) });
    await settle();
    expect(playback.loadNative).toHaveBeenCalledTimes(1);
    expect(handle.playFromStart).toHaveBeenCalledTimes(1);
    expect(screen.queryByText("Previewing - release to return")).toBeNull();
    const base = { file: row(4), storage, fetchCoarsePeaks, playback: playback as never };
    rerender(<PreviewPanel {...base} peekFile={null} />);
    expect(handle.stop).toHaveBeenCalledTimes(1);

    rerender(<PreviewPanel {...base} peekFile={row(4)} />);
    expect(handle.playPause).toHaveBeenCalledTimes(1);
    rerender(<PreviewPanel {...base} peekFile={null} autoPlay />);
    expect(handle.stop).toHaveBeenCalledTimes(1);
    expect(playback.loadNative).toHaveBeenCalledTimes(1);
  });

  it("a committed hold loads the peeked row once as the new file", async () => {
    const { playback, rerender, storage, fetchCoarsePeaks } = setup();
    await settle();
    const base = { storage, fetchCoarsePeaks, playback: playback as never };
    rerender(<PreviewPanel {...base} file={row(4)} peekFile={row(9)} />);
    await settle();
    rerender(<PreviewPanel {...base} file={row(9)} peekFile={null} autoPlay />);
    await settle();
    const ids = playback.loadNative.mock.calls.map((c) => (c as unknown as [{ fileId: number }])[0].fileId);
    expect(ids).toEqual([4, 9, 9]);
    // No second mount of the new file follows the end of the hold.
    expect(playback.probeEngine).toHaveBeenCalledTimes(3);
  });
});

describe("a restored session", () => {
  const restored = { fileId: 4, seek: 1.25, region: null, loopRegion: false, loopFile: true, volume: 0.35 };

  it("holds the engine until the first play, then plays from the restored place with the restored volume and loop", async () => {
    const { playback, handle } = setup({ restorePreview: restored, restoredSelection: true, autoPlay: false });
    await settle();
    expect(playback.loadNative).not.toHaveBeenCalled();
    expect(screen.getByText("0:01 / 0:02")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Loop" }).getAttribute("aria-pressed")).toBe("true");
    expect((screen.getByRole("slider", { name: "Volume" }) as HTMLInputElement).value).toBe("0.35");

    fireEvent.click(screen.getByRole("button", { name: "Play" }));
    await settle();
    expect(playback.loadNative).toHaveBeenCalledTimes(1);
    expect(playback.loadNative).toHaveBeenCalledWith(expect.objectContaining({ initial: expect.objectContaining({ volume: 0.35 }) }));
    expect(handle.audition).toHaveBeenCalledWith(1.25);
    expect(handle.playFromStart).not.toHaveBeenCalled();
  });

  it("a region drawn before the first play releases the hold: the file loads and plays the region, which stays", async () => {
    fakeWaves.length = 0;
    const { playback, handle } = setup({ restorePreview: restored, restoredSelection: true, autoPlay: false });
    await settle();
    act(() => void fakeWaves[0].regions!.addRegion({ start: 0.5, end: 1.5 }));
    await settle();
    expect(playback.loadNative).toHaveBeenCalledTimes(1);
    expect(handle.audition).toHaveBeenCalledWith(0.5);
    const reloaded = fakeWaves.at(-1)!;
    act(() => reloaded.emit("ready"));
    expect(reloaded.regions!.getRegions().map((r) => [r.start, r.end])).toEqual([[0.5, 1.5]]);
    expect(screen.getByRole("button", { name: "Clear selection" })).toBeTruthy();
  });

  it("a restored region the waveform draws before the panel's own effects run stays shown and known", async () => {
    // As on a busy page: the peaks come back and the waveform is ready (drawing the restored
    // region) before React gets to the panel's passive effects. The panel is shown the way a
    // restore shows it, by a state change in an effect, and outside act, so React schedules the
    // panel's effects as it does in the window.
    const actEnvironment = (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT;
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = false;
    fakeWaves.length = 0;
    // Ready as soon as the view has built its waveform from the peaks: still within microtasks,
    // so before any task React schedules.
    const readyOnceBuilt = (left: number) =>
      queueMicrotask(() => {
        const wave = fakeWaves.at(-1);
        if (wave) wave.emit("ready");
        else if (left > 0) readyOnceBuilt(left - 1);
      });
    const fetchCoarsePeaks = vi.fn(() => {
      readyOnceBuilt(100);
      return Promise.resolve({ channels: 1, peaks: [new Float32Array([0.2, 0.6, 0.3])] });
    });
    function Restoring() {
      const [shown, setShown] = useState(false);
      useEffect(() => setShown(true), []);
      return shown ? (
        <PreviewPanel
          file={row(4)}
          storage={memoryStorage({})}
          fetchCoarsePeaks={fetchCoarsePeaks}
          playback={{ probeEngine: vi.fn(() => Promise.resolve("present")), loadNative: vi.fn() }}
          restorePreview={{ ...restored, region: { start: 0.5, end: 1.5 } }}
          restoredSelection
          autoPlay={false}
        />
      ) : null;
    }
    // jsdom can leave an earlier test's click as the window's current event, which React would
    // take this render for; in the window nothing is being dispatched.
    const eventDescriptor = Object.getOwnPropertyDescriptor(window, "event");
    Object.defineProperty(window, "event", { configurable: true, get: () => undefined });
    const host = document.createElement("div");
    document.body.appendChild(host);
    const root = createRoot(host);
    try {
      root.render(<Restoring />);
      await waitFor(() => expect(fakeWaves.at(-1)?.regions?.getRegions().length).toBe(1));
      await waitFor(() => expect(host.querySelector(".sonvex-region-readout")?.textContent).toBe("0:00.5 – 0:01 (0:01)"));
    } finally {
      root.unmount();
      host.remove();
      (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = actEnvironment;
      if (eventDescriptor) Object.defineProperty(window, "event", eventDescriptor);
      else delete (window as { event?: unknown }).event;
    }
  });

  it("a preview of another file is not applied and nothing is held without a restored selection", async () => {
    const { playback } = setup({ restorePreview: { ...restored, fileId: 99 }, autoPlay: false });
    await settle();
    expect(playback.loadNative).toHaveBeenCalledTimes(1);
    expect(screen.getByText("0:00 / 0:02")).toBeTruthy();
    expect((screen.getByRole("slider", { name: "Volume" }) as HTMLInputElement).value).toBe("0.8");
  });

  it("registers its recovery section while it exists", async () => {
    let stored = "";
    const rc = createRecoveryCoordinator({
      shell: {
        persist: (payload) => ((stored = payload), Promise.resolve(true)),
        peek: () => Promise.resolve(null),
        clear: () => Promise.resolve(true),
      },
    });
    const handle = fakeHandle();
    const view = render(
      <RecoveryContext.Provider value={rc}>
        <PreviewPanel
          file={row(4)}
          storage={memoryStorage()}
          fetchCoarsePeaks={() => new Promise(() => {})}
          playback={{ probeEngine: () => Promise.resolve("present"), loadNative: () => Promise.resolve(handle) } as never}
        />
      </RecoveryContext.Provider>,
    );
    await settle();
    fireEvent.change(screen.getByRole("slider", { name: "Volume" }), { target: { value: "0.4" } });
    fireEvent.click(screen.getByRole("button", { name: "Loop" }));
    await act(async () => {
      await rc.restartWithRecovery({ reason: "r", told: true, relaunch: () => Promise.resolve(null) });
    });
    expect(JSON.parse(stored).sections.preview).toEqual({
      fileId: 4,
      seek: 0,
      region: null,
      loopRegion: false,
      loopFile: true,
      volume: 0.4,
    });
    view.unmount();
    expect(rc.sectionNames()).toEqual([]);
  });
});

describe("after the engine stopped on the file", () => {
  it("a play press loads the file again once the engine answers, and plays it", async () => {
    const first = fakeHandle();
    const second = fakeHandle();
    const loads: { onFault: (code: string, detail: string) => void }[] = [];
    const playback = {
      probeEngine: vi.fn(() => Promise.resolve("present")),
      loadNative: vi.fn((req: { onFault: (code: string, detail: string) => void }) => {
        loads.push(req);
        return Promise.resolve(loads.length === 1 ? first : second);
      }),
    };
    setup({ playback: playback as never });
    await settle();
    // The output went away under the loaded file: the engine ends it for good.
    act(() => loads[0].onFault("stream_open_failed", "no default output device"));
    fireEvent.click(screen.getByRole("button", { name: "Play" }));
    await settle();
    expect(playback.loadNative).toHaveBeenCalledTimes(2);
    expect(second.playFromStart).toHaveBeenCalledTimes(1);
  });

  it("the file loaded again plays on from where the engine stopped it", async () => {
    const first = fakeHandle();
    const second = fakeHandle();
    type Req = { onFault: (code: string, detail: string) => void; view: { onTimeUpdate(t: number): void } };
    const loads: Req[] = [];
    const playback = {
      probeEngine: vi.fn(() => Promise.resolve("present")),
      loadNative: vi.fn((req: Req) => {
        loads.push(req);
        return Promise.resolve(loads.length === 1 ? first : second);
      }),
    };
    setup({ playback: playback as never });
    await settle();
    // Playing at 1.75 s when the sound server went away: the engine parked there, then gave the file up.
    act(() => loads[0].view.onTimeUpdate(1.75));
    act(() => loads[0].onFault("stream_open_failed", "no default output device"));
    expect(screen.getByText("0:01 / 0:02")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Play" }));
    await settle();
    expect(playback.loadNative).toHaveBeenCalledTimes(2);
    expect(second.audition).toHaveBeenCalledWith(1.75);
    expect(second.playFromStart).not.toHaveBeenCalled();
  });
});

describe("the playhead's text", () => {
  it("moves as soon as the cursor's frame reports the time; a stop's time lands with its play state", async () => {
    const loads: { view: { onPlayChange(p: boolean): void; onTimeUpdate(t: number): void } }[] = [];
    const playback = {
      probeEngine: vi.fn(() => Promise.resolve("present")),
      loadNative: vi.fn((req: (typeof loads)[number]) => {
        loads.push(req);
        return Promise.resolve(fakeHandle());
      }),
    };
    const { container } = setup({ playback: playback as never });
    await settle();
    const text = () => container.querySelector(".sonvex-playhead")?.textContent;
    const button = () => screen.getAllByRole("button", { name: /^(Play|Pause)$/ })[0].getAttribute("aria-label");
    act(() => loads[0].view.onPlayChange(true));
    expect(button()).toBe("Pause");
    // From animation frames and engine events, as in the browser: outside any React batch or test scope.
    const scoped = (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT;
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = false;
    try {
      loads[0].view.onTimeUpdate(1.25);
      expect(text()).toBe(longTime(1.25));
      loads[0].view.onTimeUpdate(1.5);
      expect(text()).toBe(longTime(1.5));
      // The engine stops at the end: the button and the time change in one render, never the
      // time alone under a Pause button (which would read as playing on from there).
      loads[0].view.onPlayChange(false);
      loads[0].view.onTimeUpdate(0);
      expect([button(), text()]).not.toEqual(["Pause", longTime(0)]);
      await waitFor(() => expect([button(), text()]).toEqual(["Play", longTime(0)]));
    } finally {
      (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = scoped;
    }
  });
});

describe("the output going away while playing", () => {
  it("says why playback stopped", async () => {
    const onNotify = vi.fn();
    const loads: { view: { onOutputLost?(): void } }[] = [];
    const playback = {
      probeEngine: vi.fn(() => Promise.resolve("present")),
      loadNative: vi.fn((req: { view: { onOutputLost?(): void } }) => {
        loads.push(req);
        return Promise.resolve(fakeHandle());
      }),
    };
    setup({ playback: playback as never, onNotify });
    await settle();
    act(() => loads[0].view.onOutputLost?.());
    expect(onNotify).toHaveBeenCalledWith(
      "Playback stopped because the audio output went away - press Play to go on from here",
      false,
    );
  });
});

describe("the waveform and the window's size", () => {
  let width = 1000;
  let resized: (() => void)[] = [];
  beforeEach(() => {
    width = 1000;
    resized = [];
    vi.stubGlobal(
      "ResizeObserver",
      class {
        constructor(fn: () => void) {
          resized.push(fn);
        }
        observe() {}
        disconnect() {}
      },
    );
    vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockImplementation(function (this: HTMLElement) {
      return this.classList.contains("sonvex-waveform-canvas") ? width : 0;
    });
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  type Wave = (typeof fakeWaves)[number];
  // Each application of a stage is one call of the waveform's zoom; it comes on an animation frame
  // after a pause that follows what the last one cost, so the test waits for the call itself.
  const applied = async (ws: Wave, step: () => void) => {
    const before = ws.zoom.mock.calls.length;
    act(step);
    await waitFor(() => expect(ws.zoom.mock.calls.length, "zoom calls").toBeGreaterThan(before));
  };
  const resize = (ws: Wave, w: number) =>
    applied(ws, () => {
      width = w;
      resized.forEach((fn) => fn());
    });

  it("fits the waveform to its container at any width, and keeps a zoom stage at the new width", async () => {
    fakeWaves.length = 0;
    setup();
    await settle();
    const ws = fakeWaves[0];
    act(() => ws.emit("ready"));
    // Fit is the container's own width, not a fixed scale taken at the first width.
    expect(ws.zoom).toHaveBeenLastCalledWith(0);
    await resize(ws, 600);
    expect(ws.zoom).toHaveBeenLastCalledWith(0);

    await applied(ws, () => fireEvent.click(screen.getByRole("button", { name: "Zoom in" })));
    // 2.5 s across 600 px is 240 px/s; one stage in is 1.2 times that.
    expect(ws.zoom.mock.calls.at(-1)![0]).toBeCloseTo(288, 6);
    await resize(ws, 1000);
    expect(ws.zoom.mock.calls.at(-1)![0]).toBeCloseTo(480, 6);
  });
});

describe("the play button while a file plays", () => {
  // jsdom has no PointerEvent; a MouseEvent carries the button the panel reads.
  beforeEach(() => {
    if (typeof window.PointerEvent === "undefined") {
      (window as unknown as { PointerEvent: typeof MouseEvent }).PointerEvent = class extends MouseEvent {} as never;
    }
  });

  // The real playback client over a host that answers the load and nothing sent after it: what the
  // button sends owes nothing to an answer, a poll or a later event.
  async function playing() {
    const ipc = createFakeIpc({
      native_audio_enabled: () => true,
      native_audio_client_id_base: () => 2 ** 32,
      native_audio_load: () => ({
        gen: 9,
        duration_s: 30,
        source_rate: 48000,
        source_channels: 1,
        device_rate: 48000,
        streamed: false,
        source_layout: "mono",
      }),
      native_audio_fault_state: () => null,
      native_audio_cmd: () => new Promise(() => {}),
      native_audio_clock_now: () => new Promise(() => {}),
    });
    const bridge = createHostBridge(() => ipc);
    const playback = createNativePlaybackClient({
      invoke: bridge.invoke,
      subscribe: (event, handler) => bridge.subscribe(event, (e) => handler(e.payload as never)),
      log: () => {},
    });
    setup({ autoPlay: true, playback });
    await settle();
    act(() =>
      ipc.__emit("native-audio-event", {
        kind: "play_state",
        gen: 9,
        playing: true,
        pos_s: 0,
        mono_us: 0,
        latency_s: 0,
        finish: false,
      }),
    );
    const button = screen.getByRole("button", { name: "Pause" });
    const pauses = () =>
      ipc.calls.filter((c) => c.cmd === "native_audio_cmd" && (c.wire.cmd as { kind: string }).kind === "play_pause")
        .length;
    return { button, pauses };
  }

  // Space acts as its key goes down; the button as it is pressed. The release comes later by the
  // length of the press, and later still while the window draws playback's every frame.
  it.each([
    ["a press sends the pause at once; its release and click send nothing more", "press", [1, 1]],
    ["a click from the keyboard or an assistive tool (no press) sends the pause", "keyboard click", [0, 1]],
    ["a press of another button sends nothing", "secondary press", [0, 0]],
    ["a press let go elsewhere has sent the pause; a keyboard click after it sends one more", "press away", [1, 2]],
  ] as const)("%s", async (_name, gesture, [afterPress, afterAll]) => {
    const { button, pauses } = await playing();
    if (gesture === "press" || gesture === "press away") fireEvent.pointerDown(button, { button: 0, isPrimary: true });
    if (gesture === "secondary press") fireEvent.pointerDown(button, { button: 2, isPrimary: true });
    expect(pauses()).toBe(afterPress);
    if (gesture === "press") {
      fireEvent.pointerUp(button, { button: 0 });
      fireEvent.click(button, { detail: 1 });
    }
    if (gesture === "secondary press") fireEvent.pointerUp(button, { button: 2 });
    if (gesture === "keyboard click" || gesture === "press away") fireEvent.click(button, { detail: 0 });
    expect(pauses()).toBe(afterAll);
  });
});
