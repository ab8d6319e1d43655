// Files whose source the preview could not reach, with the reason shown on
// their rows and in the panel, until they play again.

import { useCallback, useState } from "react";

export function useUnavailableSources() {
  const [unavailable, setUnavailable] = useState<ReadonlyMap<number, string>>(() => new Map());
  const markUnavailable = useCallback(
    (id: number, _root: string | null, reason: string) => setUnavailable((m) => new Map(m).set(id, reason)),
    [],
  );
  const markAvailable = useCallback(
    (id: number) =>
      setUnavailable((m) => {
        if (!m.has(id)) return m;
        const next = new Map(m);
        next.delete(id);
        return next;
      }),
    [],
  );
  return { unavailable, markUnavailable, markAvailable };
}
