import { vi } from "vitest";
import { row } from "../components/fakeAppServices";
import { TransferSupersededError, type DawInsert } from "../lib/regionExportNames";
import { selectOnly, toggleSelected, type Selection } from "../lib/resultRows";
import type { ResultRow } from "../lib/sidecarTypes";
import { createSelectionTransfers, STALE_COPY_TEXT, STALE_INSERT_TEXT } from "./selectionTransfers";

const flush = () => new Promise((r) => setTimeout(r, 0));
const HEARD = { rate: 1.5, preservePitch: false, pitch: 0 };

function harness(selection: Selection, results: ResultRow[], applyPitchRateToSet = false) {
  let counter = 0;
  const messages: [string, boolean][] = [];
  let copy: { resolve: (v: string[]) => void; reject: (e: unknown) => void } | null = null;
  const transfers = {
    newGesture: vi.fn(() => {
      const token = ++counter;
      return { token, isCurrent: () => counter === token };
    }),
    currentGestureToken: () => counter,
    copyRows: vi.fn((...args: [ResultRow[], object]) => {
      void args;
      return new Promise<string[]>((resolve, reject) => (copy = { resolve, reject }));
    }),
    copyRowWithStoredSettings: vi.fn(async (...args: [ResultRow, object]) => void args),
    insertItems: vi.fn(async (...args: [object[], object]): Promise<DawInsert> => {
      void args;
      return { daw: "Ardour", placeByClick: false };
    }),
    postTransferMessage: (_token: number, text: string, ok: boolean) => void messages.push([text, ok]),
    postFailure: (text: string) => void messages.push([text, false]),
  };
  const deps = {
    transfers,
    live: () => ({ selection, results, applyPitchRateToSet }),
    currentSettings: () => HEARD,
    onProgress: vi.fn(),
    showNotice: vi.fn(),
  };
  const t = createSelectionTransfers(deps);
  return { t, transfers, deps, messages, copy: () => copy!, newer: () => ++counter };
}

const rows = [row(1), row(2), row(3)];
/** Rows 3 and 1 picked, in that order. */
const twoPicked = toggleSelected(selectOnly(3), 1);

describe("multi-file copy", () => {
  it("a single selected row is not a set", () => {
    const h = harness(selectOnly(2), rows);
    expect(h.t.multiCopy()).toBe(false);
    expect(h.t.multiInsert()).toBe(false);
  });

  it("copies the selected rows in list order, reports the count and clears the progress", async () => {
    const h = harness(twoPicked, rows, true);
    expect(h.t.multiCopy()).toBe(true);
    const [sent, options] = h.transfers.copyRows.mock.calls[0];
    expect(sent.map((r) => r.id)).toEqual([1, 3]);
    expect(options).toMatchObject({ applyPitchRateToSet: true, onProgress: h.deps.onProgress });
    h.copy().resolve(["/c/a.wav", "/c/b.wav"]);
    await flush();
    expect(h.messages).toEqual([["Copied 2 sounds", true]]);
    expect(h.deps.onProgress).toHaveBeenLastCalledWith(null);
  });

  it("a selection with a row no longer listed copies nothing", () => {
    const h = harness(twoPicked, [row(1), row(2)]);
    expect(h.t.multiCopy()).toBe(true);
    expect(h.transfers.copyRows).not.toHaveBeenCalled();
    expect(h.messages).toEqual([[STALE_COPY_TEXT, false]]);
  });

  it("a failure says what went wrong; one superseded by a newer gesture stays silent and leaves the progress", async () => {
    const failed = harness(twoPicked, rows);
    failed.t.multiCopy();
    failed.copy().reject({ code: "file_unavailable", message: "gone" });
    await flush();
    expect(failed.messages[0][0]).toMatch(/ - nothing was copied$/);
    expect(failed.messages[0][1]).toBe(false);

    const overtaken = harness(twoPicked, rows);
    overtaken.t.multiCopy();
    overtaken.newer();
    overtaken.copy().reject(new TransferSupersededError());
    await flush();
    expect(overtaken.messages).toEqual([]);
    expect(overtaken.deps.onProgress).not.toHaveBeenCalledWith(null);
  });

  it("one focused row copies with what is heard; a failure shows a notice", async () => {
    const h = harness(selectOnly(1), rows);
    expect(h.t.copyRow(null)).toBe(false);
    h.transfers.copyRowWithStoredSettings.mockRejectedValueOnce({ code: "stream_fetch_failed", message: "down" });
    expect(h.t.copyRow(rows[1])).toBe(true);
    expect(h.transfers.copyRowWithStoredSettings).toHaveBeenCalledWith(rows[1], expect.objectContaining({ token: 1 }));
    await flush();
    expect(h.deps.showNotice).toHaveBeenCalledWith(expect.stringMatching(/ - nothing was copied$/), false);
  });
});

describe("multi-file insert", () => {
  it("queues the set in list order with neutral settings unless the preference applies them", async () => {
    const h = harness(twoPicked, rows, false);
    expect(h.t.multiInsert()).toBe(true);
    await flush();
    const [items] = h.transfers.insertItems.mock.calls[0] as unknown as [{ file: ResultRow; playback: object }[]];
    expect(items.map((i) => i.file.id)).toEqual([1, 3]);
    expect(items[0].playback).toEqual({ rate: 1, preservePitch: true, pitch: 0 });
    expect(h.messages.at(-1)).toEqual(["Sent 2 sounds to Ardour", true]);

    const applied = harness(twoPicked, rows, true);
    applied.t.multiInsert();
    await flush();
    const [setItems] = applied.transfers.insertItems.mock.calls[0] as unknown as [{ playback: object }[]];
    expect(setItems[1].playback).toEqual(HEARD);
  });

  it("a stale selection sends nothing; one row goes with what is heard", async () => {
    const stale = harness(twoPicked, [row(3)]);
    expect(stale.t.multiInsert()).toBe(true);
    expect(stale.messages).toEqual([[STALE_INSERT_TEXT, false]]);
    expect(stale.transfers.insertItems).not.toHaveBeenCalled();

    const one = harness(selectOnly(1), rows);
    expect(one.t.insertRow(rows[2])).toBe(true);
    await flush();
    const [items] = one.transfers.insertItems.mock.calls[0] as unknown as [{ playback: object }[]];
    expect(items[0].playback).toEqual(HEARD);
  });
});
