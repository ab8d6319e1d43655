// The three audio-health watches of the page (blocked output, stalled source,
// engine health), started with the root, and the status alerts they give the
// status line, each with its banner.

import { useEffect, useState, type ReactNode } from "react";
import type { HostBridge } from "../bridge/hostBridge";
import { EnginePromptBanner, OutputBlockedBanner, SourceStalledBanner } from "../components/HealthBanners";
import { AlertPriority, type StatusAlert } from "../lib/appRootRules";
import { activeEngineIssues, ENGINE_ISSUE_COPY, engineAlertId, engineIssuePrompt } from "../lib/engineIssues";
import type { RecordEvent } from "../lib/hostTypes";
import { outputBlockCopy, STALL_SUMMARY } from "../lib/outputHealth";
import { createEngineHealthWatch, engineConditions, type EnginePresence } from "../services/engineHealthWatch";
import { createOutputBlockWatch, type WatchHost } from "../services/outputBlockWatch";
import type { RecoveryCoordinator } from "../services/recoveryCoordinator";
import { createSourceStallWatch } from "../services/sourceStallWatch";
import { useStore } from "./useStore";

/** What the watches use of the engine client: its presence and the output-device listener. */
export interface HealthEngineClient extends EnginePresence {
  watchOutputDevice(): void;
}

export interface HealthWatchInputs {
  bridge: Pick<HostBridge, "isInsideHost" | "invoke" | "subscribe">;
  engine: HealthEngineClient | null;
  recovery: RecoveryCoordinator;
  /** Asks the host to start the program again. */
  relaunch: () => Promise<unknown>;
  reloadPreview: () => boolean;
  recordEvent?: RecordEvent;
}

export function createHealthWatches(i: HealthWatchInputs) {
  const host: WatchHost = {
    insideHost: i.bridge.isInsideHost(),
    invoke: i.bridge.invoke,
    subscribe: (event, handler) => i.bridge.subscribe(event, (e) => handler(e.payload as never)),
  };
  return {
    output: createOutputBlockWatch(host, { watchOutputDevice: i.engine ? () => i.engine!.watchOutputDevice() : undefined }),
    stall: createSourceStallWatch(host),
    engine: createEngineHealthWatch({
      host,
      presence: i.engine,
      restart: (reason, told, beforeRelaunch) =>
        i.recovery.restartWithRecovery({ reason, told, relaunch: i.relaunch, beforeRelaunch }),
      reloadPreview: i.reloadPreview,
      recordEvent: i.recordEvent,
    }),
  };
}

export type HealthWatches = ReturnType<typeof createHealthWatches>;

/** Builds the watches once and runs them while the caller is mounted. */
export function useHealthWatches(inputs: HealthWatchInputs): HealthWatches {
  const [watches] = useState(() => createHealthWatches(inputs));
  useEffect(() => {
    const stops = [watches.output.start(), watches.stall.start(), watches.engine.start()];
    return () => stops.forEach((stop) => stop());
  }, [watches]);
  return watches;
}

/** The status alerts of the watches, in the root's list order, with their banners. */
export function useHealthAlerts(watches: HealthWatches): StatusAlert<ReactNode>[] {
  const output = useStore(watches.output);
  const stall = useStore(watches.stall);
  const engine = useStore(watches.engine);
  const alerts: StatusAlert<ReactNode>[] = [];
  if (output.kind !== null) {
    alerts.push({
      id: "output-device-blocked",
      summary: outputBlockCopy(output.kind, output.holders).summary,
      priority: AlertPriority.outputBusy,
      detail: (
        <OutputBlockedBanner
          kind={output.kind}
          error={output.error}
          holders={output.holders}
          onRetry={watches.output.retry}
          onSoundSettings={watches.output.openSoundSettings}
        />
      ),
    });
  }
  for (const issue of activeEngineIssues(engineConditions(engine))) {
    const prompt = engineIssuePrompt(issue, engine.retries[issue], engine.now, engine.sessionSave);
    alerts.push({
      id: engineAlertId(issue),
      summary: prompt.summary,
      priority: ENGINE_ISSUE_COPY[issue].priority,
      detail: (
        <EnginePromptBanner
          issue={issue}
          prompt={prompt}
          busy={engine.restarting && ENGINE_ISSUE_COPY[issue].action === "restart_sonvex"}
          onAct={() => void watches.engine.act(issue)}
        />
      ),
    });
  }
  if (stall.stalled) {
    alerts.push({
      id: "source-stalled",
      summary: STALL_SUMMARY,
      priority: AlertPriority.sourceStalled,
      detail: <SourceStalledBanner since={stall.since} error={stall.error} onRetry={watches.stall.retry} />,
    });
  }
  return alerts;
}
