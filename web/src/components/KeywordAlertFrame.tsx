// The sidebar's keyword-index alert: "out of date" with Update and Ignore,
// then "updated", which fades and collapses. Both layers are laid on top of
// each other so the box keeps the height of the larger.

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import type { AlertLayer, ExitPhase, KeywordOutcome } from "../services/keywordAlerts";
import { IgnoreMenu, IgnoreMenuButton, useBannerMenuCloser } from "./BannerControls";
import { Check, Warning } from "./icons";

export interface KeywordAlertFrameProps {
  layer: AlertLayer;
  exit: Exclude<ExitPhase, "gone"> | null;
  busy: boolean;
  updateDisabled: boolean;
  outcome: KeywordOutcome | null;
  ignoring: boolean;
  onUpdate: () => void;
  onIgnoreSession: () => void;
  onIgnorePermanent: () => void;
}

export function KeywordAlertFrame(p: KeywordAlertFrameProps) {
  const [menu, setMenu] = useState(false);
  const outer = useRef<HTMLDivElement>(null);
  const alertRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (p.layer === "done") setMenu(false);
  }, [p.layer]);
  useBannerMenuCloser(alertRef, menu, () => setMenu(false));

  // Collapsing: fix the measured height first, then go to 0 on the next frame.
  useLayoutEffect(() => {
    const el = outer.current;
    if (!el || p.exit !== "closing") return;
    el.style.height = `${el.getBoundingClientRect().height}px`;
    const frame = requestAnimationFrame(() => {
      el.style.height = "0px";
      el.style.overflow = "hidden";
    });
    return () => cancelAnimationFrame(frame);
  }, [p.exit]);

  const hidden = p.exit === "fading" || p.exit === "closing";
  const notice = p.layer === "notice";
  return (
    <div
      ref={outer}
      className="sonvex-keyword-frame"
      data-testid="keyword-alert-frame"
      data-exit={p.exit ?? undefined}
      style={{ opacity: hidden ? 0 : 1 }}
    >
      <div
        className={"sonvex-keyword-alert" + (notice ? " is-notice" : "")}
        data-testid="keyword-index-alert"
        data-state={p.layer}
        role={notice ? "alert" : "status"}
        ref={alertRef}
      >
        <div className="sonvex-keyword-layer" data-layer="notice" style={{ visibility: notice ? "visible" : "hidden" }}>
          <div className="sonvex-keyword-title text-sonvex-orange">
            <Warning size={13} /> Keyword database out of date
          </div>
          {p.outcome ? (
            <div className="sonvex-keyword-outcome" data-testid="keyword-alert-outcome" title={p.outcome.line}>
              {p.outcome.line}
            </div>
          ) : (
            <div className="sonvex-keyword-note text-sonvex-muted" data-testid="keyword-alert-note">
              (this is a quick update)
            </div>
          )}
          <div className="sonvex-keyword-buttons">
            <button
              type="button"
              className="sonvex-text-button sonvex-keyword-update"
              data-testid="keyword-alert-update"
              disabled={p.updateDisabled || !notice}
              onClick={p.onUpdate}
            >
              {p.busy ? "Updating..." : "Update"}
            </button>
            <IgnoreMenuButton open={menu} onOpenChange={setMenu} />
          </div>
        </div>
        <div className="sonvex-keyword-layer" data-layer="done" style={{ visibility: notice ? "hidden" : "visible" }}>
          <div className="sonvex-keyword-title">
            <Check size={13} className="sonvex-keyword-check" /> The keyword index is updated.
          </div>
        </div>
        <IgnoreMenu
          open={menu}
          onOpenChange={setMenu}
          menuLabel="Ignore keyword update"
          entries={[
            { label: "For this session", line: "Warns again next launch", onChoose: p.onIgnoreSession },
            { label: "Permanently", line: "Undo via the library menu", disabled: p.ignoring, onChoose: p.onIgnorePermanent },
          ]}
        />
      </div>
    </div>
  );
}
