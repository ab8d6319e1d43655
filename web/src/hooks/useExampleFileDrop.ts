// The host takes desktop file drags away from the page and reports the drop:
// an audio file let go over the drop zone (the search field) becomes the
// example to search by.

import type { RefObject } from "react";
import { HOST_EVENTS, readFileDrop, useHostEvent, type HostBridge } from "../bridge";
import { exampleDropPath } from "../lib/windowFileDrop";

export function useExampleFileDrop(
  bridge: HostBridge,
  dropZoneRef: RefObject<HTMLElement>,
  searchByExample: (path: string) => void,
): void {
  useHostEvent(
    HOST_EVENTS.fileDrop,
    (event) => {
      const drop = readFileDrop(event.payload);
      const zone = dropZoneRef.current?.getBoundingClientRect() ?? null;
      if (!drop || !zone) return;
      const path = exampleDropPath(drop, zone, window.devicePixelRatio);
      if (path) searchByExample(path);
    },
    bridge,
  );
}
