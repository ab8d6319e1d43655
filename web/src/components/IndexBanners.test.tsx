import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { vi } from "vitest";
import { App } from "../App";
import { createHostBridge } from "../bridge";
import { fakeAppServices, memoryStorage, row, timersWithoutStatusPolls } from "./fakeAppServices";
import { DAMAGED_TEXT, driftText, olderIndexText, repairTitle, verificationText } from "./IndexBanners";
import { EMPTY_LIBRARY_TEXT } from "../lib/emptyResults";
import { INDEX_DAMAGED_TEXT } from "../lib/serviceErrors";

describe("index banner texts", () => {
  it.each([
    [
      { recoverable: 1, reembed: 0 },
      "1 file linked to the wrong audio. Repair re-links them from stored signatures - takes a few seconds, no re-scanning needed.",
    ],
    [
      { recoverable: 4, reembed: 2, deferred_disabled: 1 },
      "1 file in disabled libraries were left alone (enable them and repair again to finish those); 4 files can be re-linked instantly; 2 files lost their index entries and will be re-scanned in the background after the re-link (re-scan time grows with that count).",
    ],
  ])("drift %j", (integrity, text) => {
    expect(driftText(integrity)).toBe(text);
  });

  it.each([
    [{ recoverable: 3, reembed: 0 }, false, "Re-link from stored signatures (a few seconds)"],
    [{ recoverable: 3, reembed: 1 }, false, "Re-link 3 files, then re-scan 1 file in the background"],
    [{ recoverable: 3, reembed: 1 }, true, "Waiting for the current scan to finish"],
  ])("repair tooltip %j while indexing %s", (integrity, ingesting, title) => {
    expect(repairTitle(integrity, ingesting)).toBe(title);
  });

  it("names launches and files in the singular and plural", () => {
    expect(verificationText(1)).toContain("crashed on the last launch.");
    expect(verificationText(3)).toContain("crashed on the last 3 launches.");
    expect(olderIndexText(1)).toMatch(/^ 1 file was indexed/);
    expect(olderIndexText(1200)).toMatch(/ files were indexed/);
  });
});

describe("index banners on the main screen", () => {
  const outside = createHostBridge(() => null);

  it("a drift shows its banner and alert; Repair asks the service; dismissing hides both", async () => {
    const fake = fakeAppServices({
      status: { file_count: 1, index_integrity: { status: "drift", recoverable: 2, reembed: 0 } },
      paths: ["/lib/sfx"],
      rows: [row(1)],
    });
    render(<App bridge={outside} services={fake.services} audition={{}} />);
    const alert = await screen.findByTitle("Search index inconsistency - click for details");
    const line = screen.getByRole("status", { name: "Library status" });
    expect(line.querySelector("[data-alert-id]")?.getAttribute("data-alert-id")).toBe("index-drift");
    // The banner lives in the status line's detail popover, not under the header.
    expect(screen.queryByText("Search index inconsistency:")).toBeNull();
    fireEvent.click(alert);
    const detail = screen.getByRole("dialog", { name: "Status detail" });
    expect(within(detail).getByText("Search index inconsistency:")).toBeTruthy();
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Repair" })));
    expect(fake.client.repairIndex).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByText("Search index inconsistency:")).toBeNull();
    expect(within(line).queryByText("Search index inconsistency")).toBeNull();
    // With nothing left to list, the popover has closed.
    expect(screen.queryByRole("dialog", { name: "Status detail" })).toBeNull();
  });

  it("a failed repair keeps the banner and shows the service's error", async () => {
    const fake = fakeAppServices({
      status: { file_count: 1, index_integrity: { status: "drift", recoverable: 2 } },
      paths: ["/lib/sfx"],
      rows: [row(1)],
    });
    fake.client.repairIndex.mockImplementation(
      () =>
        Promise.resolve({
          success: false,
          data: null,
          error: "ingest_running: Indexing is running - try again once it has finished or been stopped.",
        }) as never,
    );
    render(<App bridge={outside} services={fake.services} audition={{}} />);
    fireEvent.click(await screen.findByTitle("Search index inconsistency - click for details"));
    const button = screen.getByRole("button", { name: "Repair" });
    await act(async () => void fireEvent.click(button));
    expect(screen.getByText("Indexing is running - try again once it has finished or been stopped.")).toBeTruthy();
    expect(screen.getByText("Search index inconsistency:")).toBeTruthy();
  });

  it("a damaged index shows its alert, and its banner offers the repair", async () => {
    const fake = fakeAppServices({
      status: { file_count: 1, index_integrity: { status: "damaged", repair_error: null } },
      paths: ["/lib/sfx"],
      rows: [row(1)],
    });
    render(<App bridge={outside} services={fake.services} audition={{}} />);
    const alert = await screen.findByTitle("Search index damaged - click for details");
    const line = screen.getByRole("status", { name: "Library status" });
    expect(line.querySelector("[data-alert-id]")?.getAttribute("data-alert-id")).toBe("index-damaged");
    fireEvent.click(alert);
    const detail = screen.getByRole("dialog", { name: "Status detail" });
    expect(within(detail).getByText("Search index damaged:").parentElement?.textContent).toContain(DAMAGED_TEXT);
    await act(async () => void fireEvent.click(within(detail).getByRole("button", { name: "Repair" })));
    expect(fake.client.repairIndex).toHaveBeenCalledTimes(1);

    // The repair runs, then the index is whole again: the alert goes.
    fake.world.status = { file_count: 1, index_integrity: { status: "repairing" } };
    await act(() => fake.services.library.refresh());
    expect(within(line).queryByText("Search index damaged")).toBeNull();
    fake.world.status = { file_count: 1, index_integrity: { status: "ok" } };
    await act(() => fake.services.library.refresh());
    expect(screen.queryByText("Search index damaged:")).toBeNull();
  });

  it("a repair over before any read saw it under way takes the damage error from the results and reads the favourites again", async () => {
    const damaged = "index_damaged: database disk image is malformed";
    const fake = fakeAppServices(
      {
        status: { file_count: 1, index_integrity: { status: "damaged", repair_error: null } },
        paths: ["/lib/sfx"],
        failing: { browse: damaged },
      },
      memoryStorage(),
      { timers: timersWithoutStatusPolls },
    );
    // The repair has built the index anew by the time the page reads the status after asking for it.
    fake.client.repairIndex.mockImplementation(() => {
      fake.world.failing = {};
      fake.world.rows = [row(1)];
      fake.world.favorites = { paths: [row(1).file_path] };
      fake.world.status = { file_count: 1, index_integrity: { status: "ok", repair_error: null } };
      return Promise.resolve({ success: true, data: null, error: null }) as never;
    });
    render(<App bridge={outside} services={fake.services} audition={{}} />);
    const results = await screen.findByTestId("results-scroll");
    expect((await within(results).findByRole("alert")).textContent).toBe(INDEX_DAMAGED_TEXT);
    fireEvent.click(await screen.findByTitle("Search index damaged - click for details"));
    const favouritesRead = fake.client.getFavorites.mock.calls.length;
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Repair" })));

    expect(await within(results).findByRole("option")).toBeTruthy();
    expect(within(results).queryByRole("alert")).toBeNull();
    expect(screen.queryByText(INDEX_DAMAGED_TEXT)).toBeNull();
    expect(fake.client.getFavorites.mock.calls.length).toBeGreaterThan(favouritesRead);
    expect(await within(results).findByRole("button", { name: "Remove from Favorites (F)" })).toBeTruthy();
  });

  it("an index that cannot be written shows its alert with the reason, until a write succeeds", async () => {
    const fake = fakeAppServices({
      status: {
        file_count: 2,
        index_integrity: { status: "unwritable", write_error: "the disk holding the index is full" },
      },
      paths: ["/lib/sfx"],
      rows: [row(1)],
    });
    render(<App bridge={outside} services={fake.services} audition={{}} />);
    const alert = await screen.findByTitle("Search index cannot be written - click for details");
    const line = screen.getByRole("status", { name: "Library status" });
    expect(line.querySelector("[data-alert-id]")?.getAttribute("data-alert-id")).toBe("index-unwritable");
    fireEvent.click(alert);
    const detail = screen.getByRole("dialog", { name: "Status detail" });
    const banner = within(detail).getByText("Search index cannot be written:").parentElement;
    expect(banner?.textContent).toContain("The disk holding the index is full. Sound files found meanwhile are not indexed");
    expect(within(detail).queryByRole("button", { name: "Repair" })).toBeNull();

    fake.world.status = { file_count: 42, index_integrity: { status: "ok", write_error: null } };
    await act(() => fake.services.library.refresh());
    expect(within(line).queryByText("Search index cannot be written")).toBeNull();
    expect(screen.queryByText("Search index cannot be written:")).toBeNull();
  });

  it("a repair that fails leaves the damaged banner with the service's reason", async () => {
    const fake = fakeAppServices({
      status: {
        file_count: 1,
        index_integrity: { status: "damaged", repair_error: "the damaged index cannot be kept aside: No space left on device" },
      },
      paths: ["/lib/sfx"],
      rows: [row(1)],
    });
    render(<App bridge={outside} services={fake.services} audition={{}} />);
    fireEvent.click(await screen.findByTitle("Search index damaged - click for details"));
    expect(
      screen.getByText("Last repair failed: the damaged index cannot be kept aside: No space left on device"),
    ).toBeTruthy();
    expect(screen.getByRole("button", { name: "Repair" })).toBeTruthy();
  });

  it("a rebuilt index is told once: not again at the next poll, after dismissing, nor after a reload", async () => {
    const setAside =
      "Index set aside: /data/sonvex-index.sqlite3 is damaged (the file holds 4096 of the 8192 bytes its header counts); " +
      "kept as /data/sonvex-index.sqlite3.unreadable. A new index is built; carried over from it: 2 favourites, " +
      "0 favourite folders, 1 collection with 3 items, 0 exclusions";
    const storage = memoryStorage();
    const world = {
      status: { file_count: 1, is_ingesting: true, index_rebuilt: { id: 1700000000123, line: setAside } },
      paths: ["/lib/sfx"],
      rows: [row(1)],
    };
    const first = fakeAppServices(world, storage);
    const page = render(<App bridge={outside} services={first.services} audition={{}} />);
    fireEvent.click(await screen.findByTitle("Search index rebuilt - click for details"));
    const detail = screen.getByRole("dialog", { name: "Status detail" });
    expect(within(detail).getByText("Search index rebuilt:").parentElement?.textContent).toContain(setAside);
    // Polls that name the same rebuild keep the one notice.
    await act(() => first.services.library.refresh());
    expect(screen.getAllByText("Search index rebuilt:")).toHaveLength(1);
    fireEvent.click(within(detail).getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByText("Search index rebuilt")).toBeNull();
    await act(() => first.services.library.refresh());
    expect(screen.queryByText("Search index rebuilt")).toBeNull();
    page.unmount();

    // The page loads again while the service still names that rebuild: nothing to tell.
    const again = fakeAppServices(world, storage);
    render(<App bridge={outside} services={again.services} audition={{}} />);
    await screen.findAllByRole("option");
    await act(() => again.services.library.refresh());
    expect(screen.queryByText("Search index rebuilt")).toBeNull();

    // A repair rebuilds it again: that is news.
    const rebuilt = "Index rebuilt: /data/sonvex-index.sqlite3 is damaged (database disk image is malformed); ...";
    again.world.status = { file_count: 1, index_rebuilt: { id: 1700000999000, line: rebuilt } };
    await act(() => again.services.library.refresh());
    fireEvent.click(screen.getByTitle("Search index rebuilt - click for details"));
    expect(screen.getByText("Search index rebuilt:").parentElement?.textContent).toContain(rebuilt);
  });

  it("a rebuilt index is told in the service's words for the user, not in its log line", async () => {
    const line =
      "Index rebuilt: /data/sonvex-index.sqlite3 is damaged (*** in database main ***; Page 19: btreeInitPage() returns " +
      "error code 11); the damaged file is kept as /data/sonvex-index.sqlite3.unreadable. The libraries are indexed anew; " +
      "carried over from it: 3 favourites, 0 favourite folders, 1 collection with 2 items, 0 exclusions";
    const message =
      "Part of the search index could not be read, so the repair built it anew. Carried over from it: 3 favourites, " +
      "0 favourite folders, 1 collection with 2 items, 0 exclusions. Your libraries are being indexed again; search " +
      "results fill in as that runs. The old index file is kept as /data/sonvex-index.sqlite3.unreadable.";
    const fake = fakeAppServices({
      status: { file_count: 1, index_rebuilt: { id: 1700000000456, line, message } },
      paths: ["/lib/sfx"],
      rows: [row(1)],
    });
    render(<App bridge={outside} services={fake.services} audition={{}} />);
    fireEvent.click(await screen.findByTitle("Search index rebuilt - click for details"));
    const detail = screen.getByRole("dialog", { name: "Status detail" });
    expect(within(detail).getByText("Search index rebuilt:").parentElement?.textContent).toBe(
      "Search index rebuilt: " + message,
    );
  });

  it("a damaged index met at start is said at once where each list shows, and in the status line", async () => {
    const damaged = "index_damaged: database disk image is malformed";
    const fake = fakeAppServices(
      {
        // The files could not be counted either.
        status: { file_count: null, index_integrity: { status: "ok" } },
        paths: ["/lib/sfx"],
        failing: { favorites: damaged, browse: damaged, folders: damaged },
      },
      memoryStorage(),
      // No poll reads the status: only the replies that named the damage can.
      { timers: timersWithoutStatusPolls },
    );
    render(<App bridge={outside} services={fake.services} audition={{}} />);
    const favourites = await screen.findByText("Favorites and collections could not be read. " + INDEX_DAMAGED_TEXT);
    const folders = await screen.findByText("The library folders could not be read. " + INDEX_DAMAGED_TEXT);
    for (const said of [favourites, folders]) expect(said.closest("nav")?.getAttribute("aria-label")).toBe("Libraries");
    const results = screen.getByTestId("results-scroll");
    expect((await within(results).findByRole("alert")).textContent).toBe(INDEX_DAMAGED_TEXT);
    expect(within(results).queryByText(EMPTY_LIBRARY_TEXT)).toBeNull();
    // The status line has it from the reads that met it: no poll is left to bring it.
    expect(await screen.findByTitle("Search index damaged - click for details")).toBeTruthy();
    expect(document.body.textContent).not.toContain("malformed");
    expect(screen.getByRole("button", { name: /Files not counted/ })).toBeTruthy();

    // Read again once a repair made the index whole: the lists show, and nothing says they could not be read.
    fake.world.failing = {};
    fake.world.favorites = { collections: [{ id: 4, name: "Doors" }] };
    fake.world.rows = [row(1)];
    fake.world.folders = [{ path: "/lib/sfx", folders: ["doors/"] }];
    for (const status of [
      { file_count: 7, index_integrity: { status: "repairing" } },
      { file_count: 7, is_ingesting: true, index_integrity: { status: "ok" } },
      { file_count: 7, is_ingesting: false, index_integrity: { status: "ok" } },
    ]) {
      fake.world.status = status;
      await act(() => fake.services.library.refresh());
    }
    expect(await screen.findByText("Doors")).toBeTruthy();
    expect(await screen.findAllByRole("option")).toHaveLength(1);
    expect(await screen.findByText("doors")).toBeTruthy();
    expect(screen.queryByText(/could not be read/)).toBeNull();
    expect(within(results).queryByRole("alert")).toBeNull();
    expect(screen.getByRole("button", { name: /7 files/ })).toBeTruthy();
  });

  it("a repair that finishes clears the search once", async () => {
    const fake = fakeAppServices({
      status: { file_count: 1, index_integrity: { status: "repairing" } },
      paths: ["/lib/sfx"],
      rows: [row(1)],
    });
    render(<App bridge={outside} services={fake.services} audition={{}} />);
    fireEvent.click(await screen.findByRole("button", { name: "Repairing search index" }));
    expect(screen.getByText("Repairing search index…")).toBeTruthy();
    const clear = vi.spyOn(fake.services.search, "clearSearch");
    fake.world.status = { file_count: 1, index_integrity: { status: "ok" } };
    await act(() => fake.services.library.refresh());
    expect(clear).toHaveBeenCalledTimes(1);
    await act(() => fake.services.library.refresh());
    expect(clear).toHaveBeenCalledTimes(1);
    expect(screen.queryByText("Repairing search index…")).toBeNull();
  });
});
