// The root's library actions on the main screen: favourites from the row, the
// panel and the F key, the row menu, window drops on collections, and the
// root's state kept through a change of screen.

import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { App } from "../App";
import { createHostBridge } from "../bridge";
import { createFakeIpc } from "../bridge/fakeIpc";
import { INDEX_DAMAGED_TEXT } from "../lib/serviceErrors";
import { fakeAppServices, row } from "./fakeAppServices";

const outside = createHostBridge(() => null);
const LIB = { status: { file_count: 2, is_ingesting: false }, paths: ["/lib/sfx"], rows: [row(1), row(2)] };

async function mainScreen(world: Parameters<typeof fakeAppServices>[0] = {}, bridge = outside) {
  const fake = fakeAppServices({ ...LIB, ...world });
  render(<App bridge={bridge} services={fake.services} audition={{}} />);
  await screen.findAllByRole("option");
  // The favourites load once the service answers.
  await act(async () => {});
  return fake;
}

const star = (id: number) =>
  document.querySelector(`[data-file-id='${id}'] .sonvex-row-star`) as HTMLButtonElement;

describe("favourites on the main screen", () => {
  it("a row's star and the F key star sounds, and the panel shows it", async () => {
    const fake = await mainScreen();
    await act(async () => fireEvent.click(star(1)));
    expect(fake.client.addFavorite).toHaveBeenCalledWith(row(1).file_path);
    expect(star(1).getAttribute("aria-pressed")).toBe("true");

    await act(async () => fireEvent.click(document.querySelector("[data-file-id='2'] .sonvex-row-play")!));
    await act(async () => fireEvent.keyDown(document.body, { key: "f", code: "KeyF" }));
    expect(fake.client.addFavorite).toHaveBeenLastCalledWith(row(2).file_path);
    const panelStar = within(document.querySelector(".sonvex-preview") as HTMLElement).getByRole("button", {
      name: "Remove from Favorites (F)",
    });
    expect(panelStar.getAttribute("aria-pressed")).toBe("true");
  });

  it("F stars the highlighted row, not the file still in the panel, and its star says so", async () => {
    const fake = await mainScreen();
    await act(async () => fireEvent.click(document.querySelector("[data-file-id='1'] .sonvex-row-play")!));
    // The keys move the highlight to the second row; the first stays in the panel.
    await act(async () => fireEvent.keyDown(document.body, { key: "ArrowDown", code: "ArrowDown" }));
    expect(document.querySelector("[data-file-id='2']")?.hasAttribute("data-focused")).toBe(true);
    expect(document.querySelector("[data-file-id='1']")?.hasAttribute("data-active")).toBe(true);
    await act(async () => fireEvent.keyDown(document.body, { key: "f", code: "KeyF" }));
    expect(fake.client.addFavorite).toHaveBeenCalledWith(row(2).file_path);
    expect(star(2).title).toBe("Remove from Favorites (F)");
    expect(star(1).title).toBe("Add to Favorites (F)");
  });

  it("a refused unstar in the Favorites view puts the row back where it was", async () => {
    const fake = await mainScreen({ favorites: { paths: [row(1).file_path, row(2).file_path] } });
    await act(async () => fireEvent.click(document.querySelector("[data-tree-kind=favorites] .sonvex-tree-label")!));
    fake.client.removeFavorite.mockImplementationOnce(() => Promise.resolve({ success: false, error: "busy" } as never));
    await act(async () => fireEvent.click(star(1)));
    const ids = Array.from(document.querySelectorAll("[role=listbox] [data-file-id]")).map((e) => e.getAttribute("data-file-id"));
    expect(ids).toEqual(["1", "2"]);
    expect(star(1).getAttribute("aria-pressed")).toBe("true");
  });
});

describe("a star that cannot be saved", () => {
  const damaged = "index_damaged: database disk image is malformed";
  const notSaved = "Couldn't add to Favorites. " + INDEX_DAMAGED_TEXT;

  it.each([
    ["in a row", (id: number) => star(id)],
    [
      "in the preview",
      () => within(document.querySelector(".sonvex-preview") as HTMLElement).getByRole("button", { name: /Favorites \(F\)$/ }),
    ],
  ])("%s says so at the star, and why, until a repair made the index whole", async (_where, theStar) => {
    const fake = await mainScreen({ failing: { star: damaged } });
    await act(async () => fireEvent.click(document.querySelector("[data-file-id='1'] .sonvex-row-play")!));
    await act(async () => fireEvent.click(theStar(1)));
    expect(fake.client.addFavorite).toHaveBeenCalledWith(row(1).file_path);

    const button = theStar(1);
    expect(button.getAttribute("aria-pressed")).toBe("false");
    const said = within(button.parentElement!).getByRole("alert");
    expect(said.textContent).toBe(notSaved);
    expect(document.body.textContent).not.toContain("malformed");
    // Said at that sound's star alone.
    expect(within(document.querySelector("[data-file-id='2']") as HTMLElement).queryByRole("alert")).toBeNull();

    // Repaired between two reads of the status: the damage it named is gone, so is what it said.
    fake.world.failing = {};
    fake.world.status = { ...LIB.status, index_integrity: { status: "ok" } };
    await act(() => fake.services.library.refresh());
    expect(screen.queryAllByText(notSaved)).toHaveLength(0);
    await act(async () => fireEvent.click(theStar(1)));
    expect(theStar(1).getAttribute("aria-pressed")).toBe("true");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("what it said goes at a click on it, and at the next star change", async () => {
    const fake = await mainScreen({ failing: { star: "storage_failure: disk I/O error" } });
    await act(async () => fireEvent.click(star(1)));
    const said = within(star(1).parentElement!).getByRole("alert");
    expect(said.textContent).toBe("Couldn't add to Favorites. Disk I/O error");
    await act(async () => fireEvent.click(said));
    expect(screen.queryByRole("alert")).toBeNull();
    // The click on the note reaches no row: nothing was selected by it.
    expect(document.querySelector(".sonvex-preview")).toBeNull();

    await act(async () => fireEvent.click(star(2)));
    expect(within(star(2).parentElement!).getByRole("alert")).toBeTruthy();
    fake.world.failing = {};
    await act(async () => fireEvent.click(star(1)));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(star(1).getAttribute("aria-pressed")).toBe("true");
  });
});

describe("a folder's star that cannot be saved", () => {
  it("says so beside the star pressed in the sidebar, and why, until a repair made the index whole", async () => {
    const fake = await mainScreen({
      folders: [{ path: "/lib/sfx", folders: ["doors/"] }],
      failing: { star: "index_damaged: database disk image is malformed" },
    });
    const folderRow = () => document.querySelector('[data-tree-kind=folder][data-tree-folder="doors/"]') as HTMLElement;
    const folderStar = () => folderRow().querySelector(".sonvex-tree-star") as HTMLButtonElement;
    await screen.findByText("doors");
    await act(async () => fireEvent.click(folderStar()));
    expect(fake.client.addFavoriteFolder).toHaveBeenCalledWith("/lib/sfx", "doors/");
    expect(folderStar().getAttribute("aria-pressed")).toBe("false");
    expect(within(folderRow()).getByRole("alert").textContent).toBe(
      "Couldn't add to Favorites. " + INDEX_DAMAGED_TEXT,
    );

    fake.world.failing = {};
    fake.world.status = { ...LIB.status, index_integrity: { status: "ok" } };
    await act(() => fake.services.library.refresh());
    expect(within(folderRow()).queryByRole("alert")).toBeNull();
    await act(async () => fireEvent.click(folderStar()));
    expect(folderStar().getAttribute("aria-pressed")).toBe("true");
    expect(within(folderRow()).queryByRole("alert")).toBeNull();
  });
});

describe("the row menu", () => {
  it("right-clicking a row opens the page's menu, which files the sound in a collection", async () => {
    const fake = await mainScreen({ favorites: { collections: [{ id: 5, name: "Kits" }] } });
    const rowEl = document.querySelector("[role=listbox] [data-file-id='2']")!;
    const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 30, clientY: 40 });
    await act(async () => rowEl.dispatchEvent(event));
    expect(event.defaultPrevented).toBe(true);
    const menu = document.querySelector(".sonvex-row-menu") as HTMLElement;
    expect(menu.style.width).toBe("240px");
    await act(async () => fireEvent.click(within(menu).getByRole("menuitem", { name: "Kits" })));
    expect(fake.client.addCollectionItems).toHaveBeenCalledWith(5, [row(2).file_path], []);
    expect(await screen.findByText("Added 1 sound to Kits")).toBeTruthy();
    expect(document.querySelector(".sonvex-row-menu")).toBeNull();
  });

  it("with the collections unread, its list says so rather than show none", async () => {
    await mainScreen({
      favorites: { collections: [{ id: 5, name: "Kits" }] },
      failing: { favorites: "index_damaged: database disk image is malformed" },
    });
    await act(async () => fireEvent.contextMenu(document.querySelector("[role=listbox] [data-file-id='2']")!));
    const menu = document.querySelector(".sonvex-row-menu") as HTMLElement;
    expect(within(menu).getByRole("alert").textContent).toBe(`The collections could not be read. ${INDEX_DAMAGED_TEXT}`);
    expect(within(menu).queryByRole("menuitem", { name: "Kits" })).toBeNull();
  });

  it("a right-click on one of several selected rows acts on all of them", async () => {
    const fake = await mainScreen({ favorites: { collections: [{ id: 5, name: "Kits" }] } });
    const rows = () => document.querySelectorAll("[role=listbox] [data-file-id]");
    fireEvent.keyDown(document.body, { key: "ArrowDown", code: "ArrowDown" });
    fireEvent.keyDown(document.body, { key: "ArrowDown", code: "ArrowDown", shiftKey: true });
    expect(document.querySelectorAll("[role=listbox] [data-selected]")).toHaveLength(2);
    await act(async () => fireEvent.contextMenu(rows()[1]));
    await act(async () => fireEvent.click(screen.getByRole("menuitem", { name: "Kits" })));
    expect(fake.client.addCollectionItems).toHaveBeenCalledWith(5, [row(1).file_path, row(2).file_path], []);
  });
});

describe("drops on the window", () => {
  it("an audio file from the desktop dropped on a collection adds nothing", async () => {
    const ipc = createFakeIpc();
    const fake = await mainScreen({ favorites: { collections: [{ id: 5, name: "Kits" }] } }, createHostBridge(() => ipc));
    // jsdom lays nothing out: every row's box, and the drop zone's, is the point (0, 0).
    await act(async () => {
      ipc.__emit("window:file-drop", { type: "drop", paths: ["/desk/take.wav"], position: { x: 0, y: 0 } });
    });
    expect(fake.client.addCollectionItems).not.toHaveBeenCalled();
    expect(fake.client.searchAudioPath).not.toHaveBeenCalled();
  });
});

describe("the missing-folder prompt", () => {
  it("a library under a mount point the host reports unmounted reads Not mounted:", async () => {
    const ipc = createFakeIpc({ unmounted_mount_points: () => ["/srv/nas/sfx"] });
    const status = { file_count: 2, is_ingesting: false, offline_roots: ["/srv/nas/sfx/Doors", "/home/me/Foley"] };
    await mainScreen({ status, paths: ["/lib/sfx", "/srv/nas/sfx/Doors", "/home/me/Foley"] }, createHostBridge(() => ipc));
    await act(async () => {});
    const heads = screen.getAllByTestId("missing-folder-prompt").map((b) => b.querySelector(".sonvex-banner-head")?.textContent);
    expect(heads).toEqual(["Not mounted:Doors", "Not found:Foley"]);
    expect(ipc.calls.filter((c) => c.cmd === "unmounted_mount_points")).toHaveLength(1);
  });

  it("an unmounted library's alert waits for the host's answer and is announced once, as Not mounted:", async () => {
    let answer: (points: string[]) => void = () => {};
    const ipc = createFakeIpc({ unmounted_mount_points: () => new Promise<string[]>((r) => (answer = r)) });
    const status = { file_count: 2, is_ingesting: false, offline_roots: ["/srv/nas/sfx/Doors"] };
    // Every alert as it enters the page, with the heading it enters with.
    const announced: string[] = [];
    const watch = new MutationObserver((changes) => {
      for (const c of changes)
        for (const n of Array.from(c.addedNodes))
          if (n instanceof HTMLElement)
            for (const a of [n, ...Array.from(n.querySelectorAll("*"))])
              if (a.getAttribute("data-testid") === "missing-folder-prompt")
                announced.push(a.querySelector(".sonvex-banner-head")?.textContent ?? "");
    });
    watch.observe(document.body, { childList: true, subtree: true });
    try {
      await mainScreen({ status, paths: ["/lib/sfx", "/srv/nas/sfx/Doors"] }, createHostBridge(() => ipc));
      await act(async () => {});
      expect(ipc.calls.filter((c) => c.cmd === "unmounted_mount_points")).toHaveLength(1);
      expect(screen.queryAllByRole("alert").filter((a) => a.textContent?.includes("Doors"))).toEqual([]);
      await act(async () => answer(["/srv/nas/sfx"]));
      await act(async () => {});
      expect(screen.getByTestId("missing-folder-prompt").querySelector(".sonvex-banner-head")?.textContent).toBe(
        "Not mounted:Doors",
      );
      expect(announced).toEqual(["Not mounted:Doors"]);
    } finally {
      watch.disconnect();
    }
  });
});

describe("the root's state through a change of screen", () => {
  it("the open dialog and the previewed sound are still there when the main screen returns", async () => {
    const fake = await mainScreen();
    await act(async () => fireEvent.click(document.querySelector("[data-file-id='2'] .sonvex-row-play")!));
    fireEvent.keyDown(document.body, { key: "?" });
    expect(screen.getByRole("dialog")).toBeTruthy();

    // The library goes away: the first-run screen shows.
    fake.world.paths = [];
    fake.world.status = { file_count: 0, is_ingesting: false };
    await act(async () => fake.services.library.refresh());
    expect(screen.getByTestId("setup-screen")).toBeTruthy();
    expect(screen.queryByRole("dialog")).toBeNull();

    fake.world.paths = ["/lib/sfx"];
    fake.world.status = { file_count: 2, is_ingesting: false };
    await act(async () => fake.services.library.refresh());
    expect(screen.getByRole("dialog")).toBeTruthy();
    expect(document.querySelector(".sonvex-preview-name")?.textContent).toBe("door_2.wav");
  });
});

describe("the exclude shortcut", () => {
  const exclude = () => fireEvent.keyDown(document.body, { key: "E", code: "KeyE", ctrlKey: true, shiftKey: true });

  it("excludes the chosen folder and shows all files; on a refused folder it includes the blocker again", async () => {
    const fake = await mainScreen({ folders: [{ path: "/lib/sfx", folders: ["doors/", "doors/old/"] }] });
    const folder = (path: string) =>
      document.querySelector(`[data-tree-kind=folder][data-tree-folder='${path}'] .sonvex-tree-label`) as HTMLElement;
    await act(async () => fireEvent.click(await screen.findByText("doors")));
    expect(fake.services.search.getSnapshot().selectedScope).toEqual({ library_root: "/lib/sfx", folder_path: "doors/" });
    await act(async () => exclude());
    const s = fake.services.search.getSnapshot();
    expect(s.selectedScope).toBeNull();
    expect(s.excludedScopes).toEqual([{ library_root: "/lib/sfx", folder_path: "doors/" }]);

    fireEvent.click(screen.getByRole("button", { name: "Expand folder" }));
    await act(async () => fireEvent.click(folder("doors/old/")));
    expect(screen.getByText("Can't scope to an excluded folder. Include doors again first.")).toBeTruthy();
    await act(async () => exclude());
    expect(fake.services.search.getSnapshot().excludedScopes).toEqual([]);
    expect(screen.queryByText("Can't scope to an excluded folder. Include doors again first.")).toBeNull();
  });
});

describe("the status line on the main screen", () => {
  it("tells the files the service could not read, from its library status", async () => {
    const files = [
      { path: "/lib/sfx/a.wav", reason: "WAV header: unsupported PCM bit depth 8" },
      { path: "/lib/sfx/b.wav", reason: "not a RIFF/WAVE file" },
    ];
    await mainScreen({ status: { ...LIB.status, unreadable: { count: 2, files } } });
    const notice = screen.getByTestId("unreadable-files");
    expect(notice.textContent).toBe("2 files could not be read");
    fireEvent.click(notice);
    const detail = screen.getByRole("dialog", { name: "Status detail" });
    for (const f of files) {
      expect(within(detail).getByText(f.path)).toBeTruthy();
      expect(within(detail).getByText(f.reason)).toBeTruthy();
    }
  });
});
