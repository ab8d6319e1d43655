// The only thing the window shows once the host could not finish starting:
// what went wrong, what to do, the technical detail, and a button that
// starts the program again.

import { useEffect, useState } from "react";
import type { RecordEvent } from "../lib/hostTypes";
import { renderedFaultKind, startupFaultCopy, startupFaultDetailLine, type StartupFault } from "../lib/startupFault";

export interface StartupFaultScreenProps {
  fault: StartupFault;
  appName: string;
  /** Sends `relaunch_app`. */
  relaunch: () => Promise<unknown>;
  recordEvent?: RecordEvent;
}

export function StartupFaultScreen({ fault, appName, relaunch, recordEvent }: StartupFaultScreenProps) {
  const copy = startupFaultCopy(fault.kind, appName, fault.detail, fault.dataFolder, fault.reason);
  const detail = startupFaultDetailLine(fault);
  const [restarting, setRestarting] = useState(false);

  useEffect(() => {
    recordEvent?.("startup_fault.rendered", "INFO", { kind: renderedFaultKind(fault.kind), action: copy.action });
    // Recorded when first drawn and again when the kind changes, not on every detail.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [fault.kind]);

  const restart = () => {
    if (restarting) return;
    setRestarting(true);
    // A failed relaunch leaves the button disabled: quitting and opening again is the advice.
    relaunch().catch(() => {});
  };

  return (
    <main className="sonvex-fault" data-testid="startup-fault-screen" data-fault-kind={fault.kind}>
      <div className="sonvex-fault-card" role="alert">
        <h1 className="sonvex-fault-title">
          <span className="sonvex-fault-dot" aria-hidden="true" />
          {copy.summary}
        </h1>
        <p className="sonvex-fault-explanation">{copy.explanation}</p>
        <p className="sonvex-fault-advice">{copy.advice}</p>
        {detail !== "" && (
          <p className="sonvex-fault-detail font-mono" title={detail} data-testid="startup-fault-detail">
            {detail}
          </p>
        )}
        <button type="button" className="sonvex-primary-button sonvex-fault-button" disabled={restarting} onClick={restart}>
          {restarting ? "Restarting…" : copy.button}
        </button>
      </div>
    </main>
  );
}
