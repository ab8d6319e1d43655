import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { createHostBridge } from "../bridge";
import { createFakeIpc, type FakeHandler } from "../bridge/fakeIpc";
import { AppRoot } from "./AppRoot";
import { fakeAppServices, memoryStorage, row } from "./fakeAppServices";

const library = { status: { file_count: 3, is_ingesting: false }, paths: ["/lib/sfx"], rows: [row(1), row(2), row(3)] };

function inHost(handlers: Record<string, FakeHandler> = {}, world = {}, storage = memoryStorage()) {
  const ipc = createFakeIpc({
    get_startup_fault: () => null,
    peek_recovery_file_snapshot: () => null,
    discard_recovery_file_snapshot: () => true,
    persist_recovery_snapshot: () => true,
    relaunch_app: () => null,
    native_audio_engine_gone: () => false,
    native_audio_engine_unresponsive_state: () => null,
    native_audio_table_refusal_state: () => null,
    native_audio_delivery_state: () => null,
    native_audio_output_holders: () => [],
    native_audio_device_changed: () => null,
    open_sound_settings: () => null,
    ...handlers,
  });
  const fake = fakeAppServices({ ...library, ...world }, storage);
  // The waveform stays empty: only which file the panel shows matters here.
  fake.client.fetchCoarsePeaks.mockImplementation(() => new Promise(() => {}));
  const recordEvent = vi.fn();
  // Flushing is seen as a marker among the host calls, so its order against the relaunch shows.
  const flushEvents = vi.fn(() => void ipc.calls.push({ cmd: "(flush)", wire: {}, args: {} }));
  const view = render(
    <AppRoot
      bridge={createHostBridge(() => ipc)}
      services={fake.services}
      audition={{}}
      recordEvent={recordEvent}
      flushEvents={flushEvents}
    />,
  );
  const cmds = (name: string) => ipc.calls.filter((c) => c.cmd === name);
  const order = () => ipc.calls.map((c) => c.cmd).filter((c) => c === "(flush)" || c === "relaunch_app");
  return { ipc, fake, recordEvent, flushEvents, view, cmds, order };
}

/** The result rows, whatever role the list gives them. */
const rowEls = () => [...document.querySelectorAll<HTMLElement>("[data-file-id]")];
const rowsShown = () => waitFor(() => expect(rowEls().length).toBeGreaterThan(0));

async function openStatusDetail(summary: string) {
  fireEvent.click(await screen.findByTitle(new RegExp("^" + summary.replace(/[()]/g, "\\$&"))));
  return screen.findByRole("dialog", { name: "Status detail" });
}

describe("start-up fault at the root", () => {
  it("a fault that arrives while the main screen shows replaces it, and its button relaunches once", async () => {
    const { ipc, cmds, order } = inHost();
    await rowsShown();
    await act(async () => {
      ipc.__emit("startup:fault", { kind: "sidecar_start_failed", detail: "the search service exited (code 127)" });
    });
    expect(rowEls()).toHaveLength(0);
    expect(screen.getByRole("heading").textContent).toBe("Sonvex's search engine did not start");
    fireEvent.click(screen.getByRole("button", { name: "Restart Sonvex" }));
    fireEvent.click(screen.getByRole("button", { name: "Restarting…" }));
    expect(cmds("relaunch_app")).toHaveLength(1);
    // What the page recorded leaves before the window closes.
    expect(order()).toEqual(["(flush)", "relaunch_app"]);
  });

  it("a fault published before the page listened shows instead of the starting screen", async () => {
    inHost({ get_startup_fault: () => ({ kind: "resources_missing", detail: "" }) }, { readiness: { reachable: false, modelReady: false } });
    expect((await screen.findByTestId("startup-fault-screen")).getAttribute("data-fault-kind")).toBe("resources_missing");
    expect(screen.queryByTestId("starting-screen")).toBeNull();
  });
});

describe("health prompts in the status line", () => {
  it("a busy output names the prompt and its Retry asks the host to reconnect", async () => {
    const { ipc, cmds } = inHost();
    await rowsShown();
    await act(async () => {
      ipc.__emit("native-audio-stream", { state: "error", code: "device_busy", error: "Device or resource busy", retry_in_ms: 1000 });
    });
    const dialog = await openStatusDetail("Audio output is in use by another application");
    expect(within(dialog).getByTestId("output-blocked-banner").textContent).toContain(
      "Another application has taken control of your audio output. Sonvex cannot play any audio until the output opens.",
    );
    fireEvent.click(within(dialog).getByRole("button", { name: "Retry" }));
    fireEvent.click(within(dialog).getByRole("button", { name: "Sound settings" }));
    expect(cmds("native_audio_device_changed")).toHaveLength(1);
    expect(cmds("open_sound_settings")).toHaveLength(1);
  });

  it("a stopped engine outranks a blocked output; Restart Sonvex saves the session and relaunches", async () => {
    const { ipc, cmds, recordEvent, flushEvents, order } = inHost();
    await rowsShown();
    fireEvent.click(rowEls()[1].querySelector(".sonvex-row-play")!);
    await act(async () => {
      ipc.__emit("native-audio-stream", { state: "error", code: "device_gone", error: "no sink" });
      ipc.__emit("native-audio-engine-gone", null);
    });
    const dialog = await openStatusDetail("Sonvex's audio engine has stopped");
    const prompt = within(dialog).getByTestId("engine-prompt");
    expect(prompt.textContent).toContain("Restart Sonvex to play audio again.");
    await act(async () => {
      fireEvent.click(within(prompt).getByRole("button", { name: "Restart Sonvex" }));
    });
    const persisted = cmds("persist_recovery_snapshot");
    expect(persisted).toHaveLength(1);
    const snap = JSON.parse(persisted[0].wire.payload as string);
    expect(snap.reason).toBe("restart-sonvex.engine_gone");
    expect(Object.keys(snap.sections).sort()).toEqual(["app", "preview", "search"]);
    expect(snap.sections.app.selectedFile.id).toBe(2);
    expect(snap.sections.preview.fileId).toBe(2);
    expect(cmds("relaunch_app")).toHaveLength(1);
    expect(recordEvent).toHaveBeenCalledWith("app.recovery_capture", "INFO", expect.objectContaining({ snapshot_via: "file-only" }));
    expect(order()).toEqual(["(flush)", "relaunch_app"]);
    // The capture is recorded before that flush, so it goes out with it.
    const captured = recordEvent.mock.calls.findIndex((c) => c[0] === "app.recovery_capture");
    expect(recordEvent.mock.invocationCallOrder[captured]).toBeLessThan(flushEvents.mock.invocationCallOrder[0]);
  });

  it("a stall shows its banner with Retry now", async () => {
    const { ipc, cmds } = inHost({ native_audio_fill_poke: () => null });
    await rowsShown();
    await act(async () => {
      ipc.__emit("native-audio-event", { kind: "stall", gen: 1, stalled: true, elapsed_ms: 2500, streak: 1, error: "range fetch failed" });
    });
    const dialog = await openStatusDetail("Source not responding - retrying");
    const banner = within(dialog).getByTestId("source-stalled-banner");
    expect(banner.textContent).toContain("This file's source is not responding (2s).");
    fireEvent.click(within(banner).getByRole("button", { name: "Retry now" }));
    expect(cmds("native_audio_fill_poke")).toHaveLength(1);
  });
});

describe("session restore at the root", () => {
  const snapshot = (over: Record<string, unknown> = {}) =>
    JSON.stringify({
      ts: Date.now() - 60_000,
      reason: "restart-sonvex.engine_gone",
      sections: {
        search: {
          viewMode: "text",
          query: "door",
          alpha: 0.6,
          scope: null,
          excludedScopes: [],
          lockStack: [],
          randomize: false,
          randomSeed: 0,
          resultLimit: 50,
          filters: null,
          audioFileName: null,
          audioPath: null,
          ...over,
        },
        app: { selectedFile: row(2), auditionedIds: [1, 2], mode: "ornit", resultsScrollTop: 0 },
        preview: { fileId: 2, seek: 1.25, region: { start: 0.5, end: 2 }, loopRegion: true, loopFile: false, volume: 0.5 },
      },
    });

  it("brings back the query, the selected file and the heard rows once, and removes the stored file", async () => {
    const { fake, cmds, recordEvent } = inHost(
      { peek_recovery_file_snapshot: () => snapshot() },
      { searchRows: [row(1), row(2), row(3)] },
    );
    expect(await screen.findByText("Your session was restored")).toBeTruthy();
    expect(fake.client.searchText).toHaveBeenCalledWith(expect.objectContaining({ query: "door" }));
    expect((screen.getByRole("textbox", { name: "Search" }) as HTMLInputElement).value).toBe("door");
    expect(document.querySelector(".sonvex-preview-name")?.textContent).toBe("door_2.wav");
    // The restored time is where the panel stands, and the held engine does not play.
    // (The time read-out follows the panel's restored seek a render later on a busy machine.)
    await waitFor(() => expect(document.querySelector(".sonvex-time")?.textContent).toBe("0:01 / 0:02"));
    await rowsShown();
    expect(screen.getByText("Clear 2 heard")).toBeTruthy();
    expect(cmds("discard_recovery_file_snapshot").map((c) => c.wire.gen)).toEqual([0]);
    expect(recordEvent).toHaveBeenCalledWith(
      "app.recovery_restore",
      "INFO",
      expect.objectContaining({ search_applied: true, file_ok: true, preview_file_match: true, restore_lost: null }),
    );
  });

  it("a search with parts outside the page's limits is not half-restored: the user is told it could not come back", async () => {
    const { fake, recordEvent } = inHost(
      { peek_recovery_file_snapshot: () => snapshot({ alpha: 7, resultLimit: 75, excludedScopes: "all" }) },
      { searchRows: [row(2)] },
    );
    expect(await screen.findByText("Your session was restored, but your search could not be brought back")).toBeTruthy();
    expect(fake.client.searchText).not.toHaveBeenCalled();
    expect(recordEvent).toHaveBeenCalledWith(
      "app.recovery_restore",
      "INFO",
      expect.objectContaining({
        search_applied: false,
        restore_lost: "search",
        restore_dropped: "search.alpha,search.resultLimit,search.excludedScopes",
      }),
    );
  });

  it("an unparsable stored text is no snapshot: it is reaped and nothing is restored", async () => {
    const { cmds, recordEvent, fake } = inHost({ peek_recovery_file_snapshot: () => '{"ts": 12, "sections": ' });
    await rowsShown();
    expect(recordEvent).toHaveBeenCalledWith("app.recovery_reap", "INFO", { reason: "corrupt" });
    expect(cmds("discard_recovery_file_snapshot").map((c) => c.wire.gen)).toEqual([0]);
    expect(fake.client.searchText).not.toHaveBeenCalled();
    expect(screen.queryByText(/Your session was restored/)).toBeNull();
  });
});
