import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { KeywordAlerts, keywordErrorLine, type KeywordIndex, type KeywordStatus } from "./keywordAlerts";

const status = (k: KeywordIndex | null, roots = ["/L"]): KeywordStatus => ({ library_roots: roots, keyword_index: k });
const legacy: KeywordIndex = { layout: "legacy", dead: false, ignored: false, updating: false, last_end: null };
const keyed: KeywordIndex = { layout: "keyed", dead: false, ignored: false, updating: false, last_end: null };

function setup(reply: unknown = { success: true, data: { state: "started" } }, reducedMotion = false) {
  const client = {
    keywordUpdate: vi.fn(async () => reply as never),
    ignoreKeywordUpdate: vi.fn(async () => ({ success: true }) as never),
  };
  const refresh = vi.fn(async () => undefined);
  const a = new KeywordAlerts({ client, refresh, prefersReducedMotion: () => reducedMotion });
  return { a, client, refresh, s: () => a.getSnapshot() };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("keyword alert", () => {
  it("holds the list until the status settles", () => {
    const { a, s } = setup();
    expect(s()).toMatchObject({ listHeld: true, alert: null, update: null });
    a.setStatus(status(legacy), true);
    expect(s()).toMatchObject({ listHeld: false, alert: "notice", update: { offered: true, busy: false, done: false } });
  });

  it("never shows on a page that started with an up-to-date index", () => {
    const { a, s } = setup();
    a.setStatus(status(keyed), true);
    a.setStatus(status({ ...keyed, dead: true }), true);
    expect(s().alert).toBeNull();
    expect(s().update).toMatchObject({ offered: true });
  });

  it.each([
    [false, ["shown", 6000, "fading", 300, "closing", 350, null]],
    [true, ["shown", 6000, null]],
  ] as const)("after an update shows done for 6 s, then leaves (reduced motion %s)", async (reduced, steps) => {
    const { a, client, refresh, s } = setup({ success: true, data: { state: "keyed" } }, reduced);
    a.setStatus(status(legacy), true);
    await a.startUpdate();
    expect(client.keywordUpdate).toHaveBeenCalledTimes(1);
    expect(refresh).toHaveBeenCalledTimes(1);
    a.setStatus(status(keyed), true);
    expect(s().alert).toBe("done");
    for (let i = 0; i < steps.length; i++) {
      const step = steps[i];
      if (typeof step === "number") {
        await vi.advanceTimersByTimeAsync(step - 1);
        expect(s().alertExit).toBe(steps[i - 1]);
        await vi.advanceTimersByTimeAsync(1);
      } else {
        expect(s().alertExit).toBe(step);
      }
    }
    expect(s().alert).toBeNull();
  });

  it("stays busy until the status shows the update running or a new ending", async () => {
    const { a, s } = setup();
    a.setStatus(status({ ...legacy, last_end: { id: 1, outcome: "failed", line: "old", age_s: 100 } }), true);
    await a.startUpdate();
    expect(s().update).toMatchObject({ busy: true, outcome: null });
    a.setStatus(status({ ...legacy, last_end: { id: 1, outcome: "failed", line: "old", age_s: 102 } }), true);
    expect(s().update?.busy).toBe(true);
    a.setStatus(status({ ...legacy, last_end: { id: 2, outcome: "cancelled", line: "Update cancelled", age_s: 0 } }), true);
    expect(s().update).toMatchObject({ busy: false, outcome: { line: "Update cancelled", tone: "cancelled" } });
  });

  it.each([
    ["ingest_running", null],
    ["ingest_running: Indexing is running - try again once it has finished or been stopped.", null],
    ["keyword_table_unusable", null],
    ["timeout.", "timeout"],
    ["not_recorded", "Sonvex could not record it"],
    [" ... ", "the request failed"],
    [undefined, "the request failed"],
  ])("error text %j gives reason %j", (text, reason) => {
    expect(keywordErrorLine(text)).toBe(
      reason === null
        ? null
        : `ERROR: The keyword index update stopped: ${reason}. Search is not affected. Run the update again to finish it.`,
    );
  });

  it("shows a refused update's error line until the update runs", async () => {
    const { a, s } = setup({ success: false, error: "timeout." });
    a.setStatus(status(legacy), true);
    await a.startUpdate();
    expect(s().update?.outcome).toEqual({ line: keywordErrorLine("timeout"), tone: "failed" });
    a.setStatus(status({ ...legacy, updating: true }), true);
    expect(s().update).toMatchObject({ busy: true, outcome: null });
  });

  it("hides for the session, or moves to the library panel when ignored permanently", async () => {
    const one = setup();
    one.a.setStatus(status(legacy), true);
    one.a.ignoreForSession();
    expect(one.s().alert).toBeNull();
    expect(one.s().menu?.show).toBe(false);

    const two = setup();
    two.a.setStatus(status(legacy), true);
    const p = two.a.ignorePermanently();
    expect(two.s().ignoring).toBe(true);
    await p;
    expect(two.client.ignoreKeywordUpdate).toHaveBeenCalledWith(true);
    expect(two.s()).toMatchObject({ alert: null, ignoring: false, menu: { show: true } });
  });

  it("gives the ending line for what is left of its 6 s", async () => {
    const { a, s } = setup();
    a.setStatus(status({ ...keyed, last_end: { id: 9, outcome: "done", line: "Keyword index updated", age_s: 2 } }), true);
    expect(s().laneEnding).toEqual({ id: 9, line: "Keyword index updated", tone: "done", remainingMs: 4000 });
    await vi.advanceTimersByTimeAsync(4000);
    expect(s().laneEnding).toBeNull();
    a.setStatus(status({ ...keyed, last_end: { id: 10, outcome: "done", line: "x", age_s: 7 } }), true);
    expect(s().laneEnding).toBeNull();
  });
});
