import { vi } from "vitest";
import { row } from "../components/fakeAppServices";
import { TransferSupersededError, type DawInsert } from "../lib/regionExportNames";
import { CANCELLED_TEXT, createInsertQueue } from "./insertQueue";

function harness() {
  let counter = 0;
  const pending: { resolve: (inserted: DawInsert) => void; reject: (e: unknown) => void; ids: number[] }[] = [];
  const messages: [number, string, boolean][] = [];
  const deps = {
    newGesture: vi.fn(() => {
      const token = ++counter;
      return { token, isCurrent: () => counter === token };
    }),
    currentGestureToken: () => counter,
    insertItems: vi.fn(
      (items: { file: { id: number }; playback: unknown }[]) =>
        new Promise<DawInsert>((resolve, reject) => pending.push({ resolve, reject, ids: items.map((i) => i.file.id) })),
    ),
    postTransferMessage: (token: number, text: string, ok: boolean) => void messages.push([token, text, ok]),
    currentSettings: () => ({ rate: 1.5, preservePitch: true, pitch: 2 }),
    onProgress: vi.fn(),
  };
  const queue = createInsertQueue(deps);
  const otherGesture = () => ++counter;
  return { queue, deps, pending, messages, otherGesture };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("insert queue", () => {
  it("sends one batch at a time; a file asked for twice while waiting waits once", async () => {
    const h = harness();
    h.queue.submit([row(1)], false);
    expect(h.pending.map((p) => p.ids)).toEqual([[1]]);
    h.queue.submit([row(2)], false);
    h.queue.submit([row(2), row(3)], false);
    expect(h.queue.waitingCount()).toBe(2);
    expect(h.messages.at(-1)?.[1]).toBe("Queued 2 sounds - sending after the current insert");
    h.pending[0].resolve({ daw: "Audacity", placeByClick: false });
    await flush();
    expect(h.messages.some(([, t, ok]) => t === "Sent to Audacity" && ok)).toBe(true);
    expect(h.pending.map((p) => p.ids)).toEqual([[1], [2, 3]]);
    h.pending[1].resolve({ daw: "Qtractor", placeByClick: true });
    await flush();
    expect(h.messages.at(-1)?.slice(1)).toEqual(["Sent 2 sounds to Qtractor - click where the clips should go", true]);
  });

  it("a copy started before the waiting batch begins cancels it", async () => {
    const h = harness();
    h.queue.submit([row(1)], false);
    h.queue.submit([row(2)], false);
    h.otherGesture(); // a newer copy
    h.pending[0].reject(new TransferSupersededError());
    await flush();
    await flush();
    expect(h.pending).toHaveLength(1);
    expect(h.messages.at(-1)?.slice(1)).toEqual([CANCELLED_TEXT, false]);
  });

  it("a single file carries the speed and pitch heard now; a set without the flag goes neutral", () => {
    const h = harness();
    h.queue.submit([row(1)], false);
    expect(h.deps.insertItems.mock.calls[0][0][0].playback).toEqual({ rate: 1.5, preservePitch: true, pitch: 2 });
    const g = harness();
    g.queue.submit([row(1), row(2)], false);
    expect(g.deps.insertItems.mock.calls[0][0][1].playback).toEqual({ rate: 1, preservePitch: true, pitch: 0 });
    const k = harness();
    k.queue.submit([row(1), row(2)], true);
    expect(k.deps.insertItems.mock.calls[0][0][1].playback).toEqual({ rate: 1.5, preservePitch: true, pitch: 2 });
  });

  it("a failed insert says why, and the next waiting batch still goes", async () => {
    const h = harness();
    h.queue.submit([row(1)], false);
    h.queue.submit([row(2)], false);
    h.pending[0].reject(new Error("NO_DAW"));
    await flush();
    expect(h.messages.some(([, t, ok]) => t.startsWith("No open DAW found") && !ok)).toBe(true);
    expect(h.pending.map((p) => p.ids)).toEqual([[1], [2]]);
  });
});
