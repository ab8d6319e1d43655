import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { favoritesFromReply, type FavoritesReply } from "../lib/scopeHelpers";
import type { ScopeEntry, ScopeRecord } from "../lib/sidecarTypes";
import { LibrarySidebar, type LibrarySidebarProps } from "./LibrarySidebar";
import type { SidebarActions } from "./sidebarContext";

const L = "/lib/SFX";
const F = "/lib/Field";
const LISTING = [
  { path: L, folders: ["Drums/", "Drums/Kicks/", "Drums/Snares/", "FX/"] },
  { path: F, folders: ["Birds/"] },
];

function actions(): SidebarActions {
  return {
    onSelectScope: vi.fn(),
    onScopeRefused: vi.fn(),
    onToggleFolderFavorite: vi.fn(),
    onRenameFolderFavorite: vi.fn(),
    onCloseFolderFailure: vi.fn(),
    onExcludeFolder: vi.fn(),
    onIncludeFolder: vi.fn(),
    onSetLibraryEnabled: vi.fn(),
    onCreateCollection: vi.fn(async () => 9),
    onRenameCollection: vi.fn(),
    onDeleteCollection: vi.fn(),
    onAddToCollection: vi.fn(),
    onRemoveFromCollection: vi.fn(),
  } as never;
}

async function sidebar(over: Partial<LibrarySidebarProps> = {}, favorites: FavoritesReply = {}) {
  const a = actions();
  const props: LibrarySidebarProps = {
    selectedScope: null,
    sidecarReady: true,
    fileCount: 10,
    libraryPaths: [L, F],
    pathDisplay: { sourcePaths: {}, sep: "/" },
    favorites: favoritesFromReply(favorites),
    excludedScopes: [],
    fetchFolders: vi.fn(async () => LISTING),
    actions: a,
    ...over,
  };
  const view = render(<LibrarySidebar {...props} />);
  await screen.findByText("Drums");
  const rerender = (more: Partial<LibrarySidebarProps>) => view.rerender(<LibrarySidebar {...props} {...more} />);
  return { a, props, rerender };
}

const row = (kind: string, root: string, folder = "") =>
  document.querySelector(`[data-tree-kind="${kind}"][data-tree-root="${root}"][data-tree-folder="${folder}"]`) as HTMLElement;
const label = (el: HTMLElement) => el.querySelector(".sonvex-tree-label") as HTMLElement;
const menu = () => screen.getByRole("menu");

afterEach(() => vi.restoreAllMocks());

describe("trees", () => {
  it("shows each library as a tree, opened the first time it is listed", async () => {
    await sidebar();
    expect(row("library", L)).toBeTruthy();
    expect(row("folder", L, "Drums/")).toBeTruthy();
    expect(row("folder", L, "Drums/Kicks/")).toBeNull();
    fireEvent.click(within(row("folder", L, "Drums/")).getByRole("button", { name: "Expand folder" }));
    expect(row("folder", L, "Drums/Kicks/").title).toBe("Drums/Kicks/");
    expect(row("folder", F, "Birds/")).toBeTruthy();
  });

  it("a disabled library has no tree and a re-enable button; an offline one is tagged", async () => {
    const { a } = await sidebar({ disabledRoots: [F], offlineRoots: [L] });
    const field = row("library", F);
    expect(field.getAttribute("data-disabled")).toBe("true");
    expect(field.title).toBe(`${F} (disabled - its index is kept; the x re-enables it)`);
    expect(row("folder", F, "Birds/")).toBeNull();
    fireEvent.click(within(field).getByRole("button", { name: "Re-enable Field" }));
    expect(a.onSetLibraryEnabled).toHaveBeenCalledWith(F, true);
    expect(row("library", L).textContent).toContain("offline");
  });

  it("while indexing runs the re-enable button waits", async () => {
    await sidebar({ disabledRoots: [F], libraryBusy: true });
    const b = within(row("library", F)).getByRole("button", { name: "Re-enable Field" }) as HTMLButtonElement;
    expect(b.disabled).toBe(true);
    expect(b.title).toBe("Indexing is in progress - wait for it to finish, or stop it, before changing a library");
  });

  it("shows nothing without a library, a banner or an alert", async () => {
    render(
      <LibrarySidebar
        selectedScope={null}
        sidecarReady
        fileCount={0}
        libraryPaths={[]}
        pathDisplay={{ sourcePaths: {}, sep: "/" }}
        favorites={favoritesFromReply({})}
        excludedScopes={[]}
        fetchFolders={async () => []}
        actions={actions()}
      />,
    );
    await act(async () => {});
    expect(screen.getByRole("navigation").childElementCount).toBe(0);
  });
});

describe("choosing", () => {
  it("a click chooses a folder; Control-click adds a second; the show-all row counts them", async () => {
    const { a, rerender } = await sidebar();
    fireEvent.click(label(row("folder", L, "Drums/")));
    expect(a.onSelectScope).toHaveBeenLastCalledWith({ library_root: L, folder_path: "Drums/" });
    rerender({ selectedScope: { library_root: L, folder_path: "Drums/" } });
    const birds = label(row("folder", F, "Birds/"));
    fireEvent.mouseDown(birds, { ctrlKey: true });
    fireEvent.mouseUp(birds, { ctrlKey: true });
    fireEvent.click(birds, { ctrlKey: true });
    expect(a.onSelectScope).toHaveBeenCalledTimes(2);
    const two: ScopeRecord = {
      library_root: L,
      folder_path: "Drums/",
      scopes: [
        { library_root: L, folder_path: "Drums/" },
        { library_root: F, folder_path: "Birds/" },
      ],
    };
    expect(a.onSelectScope).toHaveBeenLastCalledWith(two);
    rerender({ selectedScope: two });
    expect(screen.getByText("← Show all files (2 folders selected)")).toBeTruthy();
    expect(row("folder", F, "Birds/").getAttribute("aria-selected")).toBe("true");
    fireEvent.click(screen.getByText("← Show all files (2 folders selected)"));
    expect(a.onSelectScope).toHaveBeenLastCalledWith(null);
  });

  it("a Control key held (seen only by its key events) makes a plain click add the folder", async () => {
    const { a } = await sidebar({ selectedScope: { library_root: L, folder_path: "Drums/" } });
    fireEvent.keyDown(window, { key: "Control", ctrlKey: true });
    const fx = label(row("folder", L, "FX/"));
    fireEvent.mouseDown(fx);
    fireEvent.mouseUp(fx);
    fireEvent.click(fx);
    expect(a.onSelectScope).toHaveBeenCalledTimes(1);
    expect((vi.mocked(a.onSelectScope).mock.calls[0][0] as ScopeRecord).scopes).toHaveLength(2);
    fireEvent.blur(window);
  });

  it("a folder inside an excluded one is refused with the reason and not chosen", async () => {
    const excluded: ScopeEntry[] = [{ library_root: L, folder_path: "Drums/" }];
    const { a } = await sidebar({ excludedScopes: excluded });
    fireEvent.click(within(row("folder", L, "Drums/")).getByRole("button", { name: "Expand folder" }));
    const kicks = row("folder", L, "Drums/Kicks/");
    expect(kicks.getAttribute("data-excluded")).toBe("true");
    fireEvent.click(label(kicks));
    expect(a.onSelectScope).not.toHaveBeenCalled();
    expect(a.onScopeRefused).toHaveBeenCalledWith(
      { library_root: L, folder_path: "Drums/Kicks/" },
      expect.objectContaining({ message: "Can't scope to an excluded folder. Include Drums again first." }),
    );
  });

  it("the notice line shows the root's notice and the blocked row is marked", async () => {
    await sidebar({ notice: "Can't scope…", blockedKey: JSON.stringify([L, "FX/"]) });
    expect(screen.getByRole("status").textContent).toBe("Can't scope…");
    expect(row("folder", L, "FX/").getAttribute("data-blocked")).toBe("true");
  });
});

describe("menus", () => {
  it("a folder's menu excludes it; an excluded child's menu includes its parent again", async () => {
    const { a, rerender } = await sidebar();
    fireEvent.contextMenu(row("folder", L, "FX/"), { clientX: 50, clientY: 50 });
    fireEvent.click(within(menu()).getByRole("menuitem", { name: "Exclude from search" }));
    expect(a.onExcludeFolder).toHaveBeenCalledWith({ library_root: L, folder_path: "FX/" });
    expect(screen.queryByRole("menu")).toBeNull();
    rerender({ excludedScopes: [{ library_root: L, folder_path: "Drums/" }] });
    fireEvent.click(within(row("folder", L, "Drums/")).getByRole("button", { name: "Expand folder" }));
    fireEvent.contextMenu(row("folder", L, "Drums/Kicks/"));
    fireEvent.click(within(menu()).getByRole("menuitem", { name: "Include Drums again" }));
    expect(a.onIncludeFolder).toHaveBeenCalledWith({ library_root: L, folder_path: "Drums/" });
  });

  it("a disabled library has no menu; Escape and a press outside close an open one", async () => {
    await sidebar({ disabledRoots: [F] });
    fireEvent.contextMenu(row("library", F));
    expect(screen.queryByRole("menu")).toBeNull();
    fireEvent.contextMenu(row("library", L));
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
    fireEvent.contextMenu(row("library", L));
    fireEvent.mouseDown(screen.getByTestId("popup-layer"));
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it("a folder filed from its menu goes to the picked collection", async () => {
    const { a } = await sidebar({}, { collections: [{ id: 3, name: "Kits" }] });
    fireEvent.contextMenu(row("folder", L, "FX/"));
    fireEvent.click(within(menu()).getByRole("menuitem", { name: "Kits" }));
    expect(a.onAddToCollection).toHaveBeenCalledWith(3, { files: [], folders: [{ library_root: L, folder_path: "FX/" }] });
  });
});

describe("favourites and collections", () => {
  const fav: FavoritesReply = {
    folders: [{ library_root: L, folder_path: "Drums/", display_name: "Best drums" }],
    collections: [
      { id: 1, name: "Kits", folders: [{ library_root: F, folder_path: "" }] },
      { id: 2, name: "Snares", parent_id: 1 },
    ],
  };

  it("the star toggles a folder; a favourite folder is listed and chosen as a favourites scope", async () => {
    const { a } = await sidebar({}, fav);
    fireEvent.click(within(row("folder", L, "FX/")).getByRole("button", { name: "Favorite folder" }));
    expect(a.onToggleFolderFavorite).toHaveBeenCalledWith(L, "FX/");
    expect(within(row("folder", L, "Drums/")).getByRole("button", { name: "Unfavorite folder" })).toBeTruthy();
    const best = row("favorite", L, "Drums/");
    expect(best.textContent).toContain("Best drums");
    expect(best.title).toBe("SFX › Drums");
    fireEvent.click(label(best));
    expect(a.onSelectScope).toHaveBeenCalledWith({ library_root: L, folder_path: "Drums/", favorites_only: true });
  });

  it("a folder star the service refused says so beside the star pressed, not its twin; the star keeps what is held", async () => {
    const { a, rerender } = await sidebar({}, fav);
    const key = JSON.stringify([L, "Drums/"]);
    const text = "Couldn't remove from Favorites. The search index is damaged.";
    const note = (el: HTMLElement) => el.querySelector(".sonvex-star-failure");
    // Pressed in the Favorites section; the service refused, and the folder is still a favourite.
    fireEvent.click(within(row("favorite", L, "Drums/")).getByRole("button", { name: "Unfavorite folder" }));
    expect(a.onToggleFolderFavorite).toHaveBeenCalledWith(L, "Drums/");
    rerender({ folderFailure: { key, what: "star", text } });
    const star = within(row("favorite", L, "Drums/")).getByRole("button", { name: "Unfavorite folder" });
    expect(star.getAttribute("aria-pressed")).toBe("true");
    expect(star.className).toContain("is-failed");
    expect(within(row("favorite", L, "Drums/")).getByRole("alert").textContent).toBe(text);
    expect(note(row("folder", L, "Drums/"))).toBeNull();
    // A click on it closes it, and does not choose the folder.
    fireEvent.click(note(row("favorite", L, "Drums/"))!);
    expect(a.onCloseFolderFailure).toHaveBeenCalled();
    expect(a.onSelectScope).not.toHaveBeenCalled();

    // Pressed in the library tree: the note moves there.
    fireEvent.click(within(row("folder", L, "Drums/")).getByRole("button", { name: "Unfavorite folder" }));
    expect(note(row("folder", L, "Drums/"))?.textContent).toBe(text);
    expect(note(row("favorite", L, "Drums/"))).toBeNull();
    // Another folder's failure, or none, says nothing here.
    rerender({ folderFailure: null });
    expect(document.querySelector(".sonvex-star-failure")).toBeNull();
  });

  it("a favourite folder's name the service refused says so on its row", async () => {
    const { rerender } = await sidebar({}, fav);
    const text = "Couldn't rename the favorite folder. Disk I/O error";
    rerender({ folderFailure: { key: JSON.stringify([L, "Drums/"]), what: "name", text } });
    expect(within(row("favorite", L, "Drums/")).getByRole("alert").textContent).toBe(text);
    expect(row("favorite", L, "Drums/").querySelector(".sonvex-tree-star")!.className).not.toContain("is-failed");
  });

  it("the Favorites row switches between all favourites and all files", async () => {
    const { a, rerender } = await sidebar({}, fav);
    const favRow = () => document.querySelector("[data-tree-kind=favorites]") as HTMLElement;
    fireEvent.click(label(favRow()));
    expect(a.onSelectScope).toHaveBeenLastCalledWith({ library_root: "", favorites_only: true });
    rerender({ selectedScope: { library_root: "", favorites_only: true } });
    fireEvent.click(label(favRow()));
    expect(a.onSelectScope).toHaveBeenLastCalledWith(null);
  });

  it("renaming a favourite folder commits on Enter", async () => {
    const { a } = await sidebar({}, fav);
    fireEvent.contextMenu(row("favorite", L, "Drums/"));
    fireEvent.click(within(menu()).getByRole("menuitem", { name: "Rename" }));
    const field = screen.getByRole("textbox", { name: "Favorite folder name" }) as HTMLInputElement;
    expect(field.value).toBe("Best drums");
    expect(field.placeholder).toBe("SFX › Drums");
    fireEvent.change(field, { target: { value: "Kit drums" } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(a.onRenameFolderFavorite).toHaveBeenCalledWith(L, "Drums/", "Kit drums");
  });

  it("collections nest, show their filed folders, and scope to themselves", async () => {
    const { a } = await sidebar({}, fav);
    const kits = document.querySelector("[data-collection-id='1']") as HTMLElement;
    expect(kits.title).toBe("Collection: Kits");
    fireEvent.click(within(kits).getByRole("button", { name: "Expand collection" }));
    const snares = document.querySelector("[data-collection-id='2']") as HTMLElement;
    expect(snares.style.paddingLeft).toBe("32px");
    const filed = document.querySelector("[data-filed-in='1']") as HTMLElement;
    expect(filed.textContent).toBe("Field");
    fireEvent.click(label(kits));
    expect(a.onSelectScope).toHaveBeenCalledWith({ library_root: "", favorites_only: true, collection_id: 1 });
    fireEvent.contextMenu(filed);
    fireEvent.click(within(menu()).getByRole("menuitem", { name: "Remove from collection" }));
    expect(a.onRemoveFromCollection).toHaveBeenCalledWith(1, { files: [], folders: [{ library_root: F, folder_path: "" }] });
  });

  it("a new collection is named in place from the Favorites menu", async () => {
    const { a } = await sidebar({}, fav);
    fireEvent.contextMenu(document.querySelector("[data-tree-kind=favorites]")!);
    fireEvent.click(within(menu()).getByRole("menuitem", { name: "New collection..." }));
    const field = screen.getByPlaceholderText("New collection");
    fireEvent.change(field, { target: { value: "  Loops " } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(a.onCreateCollection).toHaveBeenCalledWith(null, "Loops");
    expect(screen.queryByPlaceholderText("New collection")).toBeNull();
  });

  it("an empty name or Escape creates nothing", async () => {
    const { a } = await sidebar({}, fav);
    fireEvent.contextMenu(document.querySelector("[data-collection-id='1']")!);
    fireEvent.click(within(menu()).getByRole("menuitem", { name: "New sub-collection..." }));
    const field = screen.getByPlaceholderText("New sub-collection");
    fireEvent.change(field, { target: { value: "   " } });
    fireEvent.blur(field);
    fireEvent.contextMenu(document.querySelector("[data-collection-id='1']")!);
    fireEvent.click(within(menu()).getByRole("menuitem", { name: "Rename" }));
    fireEvent.keyDown(screen.getByDisplayValue("Kits"), { key: "Escape" });
    expect(a.onCreateCollection).not.toHaveBeenCalled();
    expect(a.onRenameCollection).not.toHaveBeenCalled();
  });

  it("deleting asks first only when there are sub-collections", async () => {
    const { a } = await sidebar({}, fav);
    fireEvent.click(within(document.querySelector("[data-collection-id='1']") as HTMLElement).getByRole("button", {
      name: "Expand collection",
    }));
    fireEvent.contextMenu(document.querySelector("[data-collection-id='2']")!);
    fireEvent.click(within(menu()).getByRole("menuitem", { name: "Delete" }));
    expect(a.onDeleteCollection).toHaveBeenLastCalledWith(2);
    fireEvent.contextMenu(document.querySelector("[data-collection-id='1']")!);
    fireEvent.click(within(menu()).getByRole("menuitem", { name: "Delete..." }));
    expect(menu().textContent).toContain('Delete "Kits" and its 1 sub-collection?');
    fireEvent.click(within(menu()).getByRole("menuitem", { name: "Delete, move sub-collections up" }));
    expect(a.onDeleteCollection).toHaveBeenLastCalledWith(1, "move_up");
  });

  it("a collection 16 levels deep cannot hold another level", async () => {
    const deep = Array.from({ length: 16 }, (_, i) => ({ id: i + 1, name: `L${i + 1}`, parent_id: i === 0 ? null : i }));
    await sidebar({}, { collections: deep });
    for (let id = 1; id < 16; id++) {
      const toggle = document.querySelector(`[data-collection-id='${id}'] .sonvex-disclosure`) as HTMLElement;
      fireEvent.click(toggle);
    }
    fireEvent.contextMenu(document.querySelector("[data-collection-id='16']")!);
    const item = within(menu()).getByRole("menuitem", { name: "New sub-collection..." });
    expect(item.getAttribute("aria-disabled")).toBe("true");
    // The reason shows as the entry's note (a tooltip would cover the menu), and describes it.
    expect(item.hasAttribute("title")).toBe(false);
    expect(item.querySelector(".sonvex-popup-note")?.textContent).toBe("Collections nest at most 16 levels");
    expect(document.getElementById(item.getAttribute("aria-describedby")!)?.textContent).toBe(
      "Collections nest at most 16 levels",
    );
    fireEvent.keyDown(window, { key: "Escape" });
    fireEvent.contextMenu(document.querySelector("[data-collection-id='15']")!);
    expect(within(menu()).getByRole("menuitem", { name: "New sub-collection..." }).getAttribute("aria-disabled")).toBeNull();
  });

  it("a folder dragged onto a collection row is filed in it", async () => {
    const { a } = await sidebar({}, fav);
    const kits = document.querySelector("[data-collection-id='1']") as HTMLElement;
    document.elementFromPoint = vi.fn(() => kits);
    const fx = label(row("folder", L, "FX/"));
    fireEvent.mouseDown(fx, { button: 0, clientX: 10, clientY: 10 });
    fireEvent.mouseMove(window, { clientX: 13, clientY: 11 });
    expect(document.querySelector(".sonvex-drag-ghost")).toBeNull();
    fireEvent.mouseMove(window, { clientX: 40, clientY: 30 });
    const ghost = document.querySelector(".sonvex-drag-ghost") as HTMLElement;
    expect(ghost.textContent).toBe("FX");
    expect(ghost.style.left).toBe("52px");
    expect(kits.className).toContain("is-drop-target");
    fireEvent.mouseUp(window);
    fireEvent.click(fx);
    expect(a.onAddToCollection).toHaveBeenCalledWith(1, { files: [], folders: [{ library_root: L, folder_path: "FX/" }] });
    expect(a.onSelectScope).not.toHaveBeenCalled();
  });
});
