// The page's one notice toast: a new notice replaces the shown one and stays
// for its own time (shorter for a success).

import { useCallback, useEffect, useRef, useState } from "react";
import { noticeDuration } from "../lib/appRootRules";
import type { Notice } from "../components/NoticeToast";

export function useNotice() {
  const [notice, setNotice] = useState<Notice | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const showNotice = useCallback((message: string, ok: boolean) => {
    if (timer.current) clearTimeout(timer.current);
    setNotice({ message, ok });
    timer.current = setTimeout(() => setNotice(null), noticeDuration(ok));
  }, []);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  return { notice, showNotice };
}
