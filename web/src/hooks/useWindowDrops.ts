// Files dropped on the window. The page never lets the web view act on a
// drop itself (it would open the file in place of the page). The host
// reports drops from other programs: a collection row under the point takes
// the sounds our own drag-out carried there (anything else dropped on it adds
// nothing); otherwise an audio file let go over the search field becomes the
// example to search by: a library file by its path, any other file by its
// sound, its bytes read through the host and searched as an upload.

import { useEffect, useRef, type RefObject } from "react";
import { HOST_EVENTS, readDroppedFile, readFileDrop, useHostEvent, type HostBridge } from "../bridge";
import { insideLibrary, routeWindowDrop, type CollectionTarget } from "../lib/windowFileDrop";
import type { TransferService } from "../services/transferService";

export interface WindowDropInputs {
  bridge: HostBridge;
  dropZoneRef: RefObject<HTMLElement>;
  /** The library folders: their files are searched by path. */
  libraryRoots: readonly string[];
  searchByLibraryFile(path: string): void;
  searchByFile(file: File): void;
  /** The file paths of our own drag-out, when these paths are what it carried. */
  ownDraggedFiles(paths: string[]): string[] | null;
  addToCollection(id: number, files: string[]): void;
}

function collectionTargets(): CollectionTarget[] {
  return Array.from(document.querySelectorAll("[data-collection-id]")).map((el) => {
    const r = el.getBoundingClientRect();
    return {
      id: Number(el.getAttribute("data-collection-id")),
      rect: { left: r.left, top: r.top, right: r.right, bottom: r.bottom },
    };
  });
}

export function useWindowDrops({
  bridge,
  dropZoneRef,
  libraryRoots,
  searchByLibraryFile,
  searchByFile,
  ownDraggedFiles,
  addToCollection,
}: WindowDropInputs) {
  useEffect(() => {
    const refuse = (e: DragEvent) => e.preventDefault();
    document.addEventListener("dragover", refuse);
    document.addEventListener("drop", refuse);
    return () => {
      document.removeEventListener("dragover", refuse);
      document.removeEventListener("drop", refuse);
    };
  }, []);

  // Only the newest drop's file is searched, however long an earlier one takes to read.
  const drops = useRef(0);
  useHostEvent(
    HOST_EVENTS.fileDrop,
    (event) => {
      const drop = readFileDrop(event.payload);
      if (!drop) return;
      const zone = dropZoneRef.current?.getBoundingClientRect() ?? null;
      const route = routeWindowDrop(drop, collectionTargets(), zone, window.devicePixelRatio);
      if (route?.kind === "collection") {
        const files = ownDraggedFiles(drop.paths);
        if (files) addToCollection(route.id, files);
      } else if (route?.kind === "search") {
        const n = ++drops.current;
        if (insideLibrary(route.path, libraryRoots)) {
          searchByLibraryFile(route.path);
          return;
        }
        readDroppedFile(bridge.invoke, route.path).then(
          (file) => {
            if (n === drops.current) searchByFile(file);
          },
          // Unreadable (gone, or too large to search by): nothing to search, as with a failed row fetch.
          (error) => console.warn("[sonvex-search] the dropped file could not be read", error),
        );
      }
    },
    bridge,
  );
}

/** Follows whether sounds are being dragged out of the results list. */
export function useDragActivity(
  transfers: Pick<TransferService, "onDragActivity"> | null | undefined,
  onChange: (active: boolean) => void,
): void {
  useEffect(() => transfers?.onDragActivity(onChange), [transfers, onChange]);
}
