import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { PreviewActions } from "../components/PreviewPanel";
import { row } from "../components/fakeAppServices";
import { defaultPreferences, type PreferenceValues } from "../lib/preferences";
import type { ResultRow } from "../lib/sidecarTypes";
import { useHeardMarks } from "./useHeardMarks";
import { useRowAudition } from "./useRowAudition";

interface Props {
  results: ResultRow[];
  prefs?: Partial<PreferenceValues>;
}

function panelActions(): PreviewActions & Record<string, ReturnType<typeof vi.fn>> {
  const names = [
    "playPause", "returnToStart", "stop", "copy", "insert", "adjustVolume", "adjustRate", "adjustPitch",
    "togglePreservePitch", "resetPitchRate", "clearRegion", "toggleLoop", "zoomIn", "zoomOut", "zoomFit",
    "toggleNormalizeWave",
  ];
  return Object.fromEntries(names.map((n) => [n, vi.fn()])) as never;
}

/** The hook as the root wires it: with the heard marks, and the panel's progress going to them. */
function audition(initial: Props) {
  const panel = panelActions();
  const hook = renderHook(
    ({ results, prefs }: Props) => {
      const heard = useHeardMarks("", null);
      const rows = useRowAudition({
        results,
        resultsGeneration: 1,
        resultsGenerationPageSize: 100,
        prefs: { ...defaultPreferences(), ...prefs },
        heard,
        scrollRef: { current: null },
        searchFieldRef: { current: null },
        onTransferProgress: () => {},
      });
      rows.panel.current = panel;
      return { rows, heard };
    },
    { initialProps: initial },
  );
  const r = () => hook.result.current.rows;
  const cb = () => r().listCallbacks;
  return {
    ...hook,
    panel,
    r,
    click: (index: number, list = initial.results) => act(() => cb().onPreview(list[index], index)),
    doubleClick: (index: number, list = initial.results) => act(() => cb().onActivate(list[index])),
    playing: (p: boolean) => act(() => r().onPlayingChange(p)),
    progress: (t: number) => act(() => hook.result.current.heard.playbackProgress(t)),
    heardIds: () => [...hook.result.current.heard.heard],
    shown: () => ({ id: r().selectedFile?.id ?? null, autoPlay: r().autoPlay, peek: r().peekFile?.id ?? null }),
  };
}

const rows = [row(1, { duration_seconds: 1 }), row(2, { duration_seconds: 2 }), row(3)];

let clock = 0;
beforeEach(() => {
  clock = 10_000;
  vi.spyOn(performance, "now").mockImplementation(() => clock);
});
afterEach(() => vi.restoreAllMocks());

describe("clicks on rows", () => {
  it("a click shows the row paused; a double click plays it; a double click on the playing file does nothing", () => {
    const a = audition({ results: rows });
    a.click(0);
    expect(a.shown()).toEqual({ id: 1, autoPlay: false, peek: null });
    expect([...a.r().selectedIds]).toEqual([1]);
    a.doubleClick(1);
    expect(a.shown()).toEqual({ id: 2, autoPlay: true, peek: null });
    a.doubleClick(1);
    expect(a.panel.playPause).toHaveBeenCalledTimes(1);
    a.playing(true);
    a.doubleClick(1);
    expect(a.panel.playPause).toHaveBeenCalledTimes(1);
  });

  it("while playback runs a click only moves the focus; once the transport stopped it shows the row", () => {
    const a = audition({ results: rows });
    a.doubleClick(0);
    a.playing(true);
    a.click(1);
    expect(a.shown().id).toBe(1);
    expect(a.r().focusedRow).toBe(1);
    // Paused is not stopped: the transport has not gone idle.
    a.playing(false);
    a.click(2);
    expect(a.shown().id).toBe(1);
    expect(a.r().focusedRow).toBe(2);
    act(() => a.r().onTransportStop());
    a.click(2);
    expect(a.shown()).toEqual({ id: 3, autoPlay: false, peek: null });
    expect(a.r().focusedRow).toBeNull();
  });

  it.each([
    ["a second click at once does nothing", [0, 100], 0],
    ["a second click 500 ms later plays or pauses", [0, 500], 1],
    ["each click counts from the one before it", [0, 600, 900, 1500], 2],
  ])("in fast preview, on the file shown: %s", (_name, times, toggles) => {
    const a = audition({ results: rows, prefs: { fastPreview: true } });
    a.click(0); // another row: shown and played at once
    expect(a.shown()).toEqual({ id: 1, autoPlay: true, peek: null });
    clock += 5000;
    const start = clock;
    for (const t of times) {
      clock = start + t;
      a.click(0);
    }
    // The first of these clicks is 5 s after the one that showed the file.
    expect(a.panel.playPause).toHaveBeenCalledTimes(toggles + 1);
  });
});

describe("heard marks", () => {
  it("outside fast preview a file is heard as soon as it plays", () => {
    const a = audition({ results: rows });
    a.doubleClick(1);
    expect(a.heardIds()).toEqual([]);
    a.playing(true);
    expect(a.heardIds()).toEqual([2]);
  });

  it.each([
    ["a 1 s file is heard after 0.35 s of playing", 0, [0.1, 0.4, 0.45], [1]],
    ["a 2 s file needs 0.6 s", 1, [0.1, 0.6], []],
    ["a 2 s file is heard after 0.6 s", 1, [0.1, 0.7], [2]],
  ])("in fast preview %s", (_name, index, positions, heard) => {
    const a = audition({ results: rows, prefs: { fastPreview: true } });
    a.click(index);
    a.playing(true);
    for (const t of positions) a.progress(t);
    expect(a.heardIds()).toEqual(heard);
  });

  it("in fast preview a file replaced before its threshold is not heard", () => {
    const a = audition({ results: rows, prefs: { fastPreview: true } });
    a.click(1);
    a.playing(true);
    a.progress(0);
    a.progress(0.2);
    a.click(2);
    a.progress(1.5);
    expect(a.heardIds()).toEqual([]);
  });
});

describe("the rows changing", () => {
  it("the focused row stays only while the same file is at its place", () => {
    const a = audition({ results: rows });
    a.doubleClick(0);
    a.playing(true);
    a.click(1);
    expect(a.r().focusedRow).toBe(1);
    a.rerender({ results: [rows[0], rows[1], row(9)] });
    expect(a.r().focusedRow).toBe(1);
    a.rerender({ results: [rows[1], rows[0]] });
    expect(a.r().focusedRow).toBeNull();
  });
});

describe("pitch and speed on a new file", () => {
  it.each([
    [true, 1],
    [false, 0],
  ])("with the reset preference %s, moving between two files resets them %d time(s)", (on, resets) => {
    const a = audition({ results: rows, prefs: { resetPitchRateOnSelect: on } });
    a.doubleClick(0); // the first file: nothing to move away from
    a.doubleClick(0); // the same file again
    expect(a.panel.resetPitchRate).not.toHaveBeenCalled();
    a.doubleClick(1);
    expect(a.panel.resetPitchRate).toHaveBeenCalledTimes(resets);
  });
});

describe("holding a row", () => {
  it("with nothing shown, the held row is shown paused and peeked, so the panel plays it", () => {
    const a = audition({ results: rows });
    act(() => a.r().listCallbacks.onTempPreview(rows[1]));
    expect(a.shown()).toEqual({ id: 2, autoPlay: false, peek: 2 });
    a.playing(true);
    expect(a.heardIds()).toEqual([2]);
    act(() => a.r().listCallbacks.onEndTempPreview());
    expect(a.shown()).toEqual({ id: 2, autoPlay: false, peek: null });
  });

  it("with a file shown, the held row is peeked and the shown file stays", () => {
    const a = audition({ results: rows });
    a.click(0);
    act(() => a.r().listCallbacks.onTempPreview(rows[2]));
    expect(a.shown()).toEqual({ id: 1, autoPlay: false, peek: 3 });
    // Holding the shown file, or the one already peeked, changes nothing.
    act(() => a.r().listCallbacks.onTempPreview(rows[0]));
    expect(a.shown()).toEqual({ id: 1, autoPlay: false, peek: 3 });
  });
});
