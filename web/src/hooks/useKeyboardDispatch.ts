// The page's shortcuts: each key-down not already handled goes to the
// dispatcher with a context built from the newest render; key-ups end held
// gestures. The listeners are added once and stay for the screen's life.

import { useEffect, useRef } from "react";
import { dispatchKey, type DispatchContext } from "./keyboardDispatcher";

export function useKeyboardDispatch(context: () => DispatchContext, onKeyUp: (e: KeyboardEvent) => void): void {
  const latest = useRef({ context, onKeyUp });
  latest.current = { context, onKeyUp };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented) return;
      if (dispatchKey(e, { ...latest.current.context(), repeat: e.repeat })) e.preventDefault();
    };
    const onUp = (e: KeyboardEvent) => latest.current.onKeyUp(e);
    document.addEventListener("keydown", onKey);
    document.addEventListener("keyup", onUp);
    return () => {
      document.removeEventListener("keydown", onKey);
      document.removeEventListener("keyup", onUp);
    };
  }, []);
}
