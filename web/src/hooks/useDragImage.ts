// The icon shown under the pointer while rows are dragged out to other
// programs; only the host can resolve it.

import { useEffect, useState } from "react";
import type { HostBridge } from "../bridge";

export function useDragImage(bridge: HostBridge): string {
  const [dragImage, setDragImage] = useState("");
  useEffect(() => {
    if (!bridge.isInsideHost()) return;
    bridge.invoke<string>("plugin:path|resolve_directory", { directory: "resource", path: "icons/32x32.png" }).then(
      setDragImage,
      () => {},
    );
  }, [bridge]);
  return dragImage;
}
