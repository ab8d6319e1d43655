// The status line's left end: the root's alerts plus the two the line adds
// itself (a running models heal, else the sound model still loading), most
// urgent first.

import { AlertPriority, orderAlerts, type StatusAlert } from "./appRootRules";
import { healText, isHealRunning, type HealSnapshot } from "./healStatus";

export const HEAL_PROGRESS_ID = "models-heal-progress";
export const CLAP_WARMUP_ID = "clap-warmup";
export const CLAP_WARMUP_TEXT =
  "Loading AI model. Sonic and hybrid search will be ready when initial load is finished. Keyword search works now.";

export interface LineState {
  heal: HealSnapshot | null;
  sidecarReady: boolean;
  modelReady: boolean;
}

/** Every alert of the left end in the order shown; the first one is drawn. */
export function statusLineAlerts<D>(rootAlerts: StatusAlert<D>[], line: LineState): StatusAlert<D>[] {
  const list = [...rootAlerts];
  if (line.heal && isHealRunning(line.heal)) {
    list.push({ id: HEAL_PROGRESS_ID, summary: healText(line.heal.phase), priority: AlertPriority.modelsHealProgress });
  } else if (line.sidecarReady && !line.modelReady) {
    list.push({ id: CLAP_WARMUP_ID, summary: CLAP_WARMUP_TEXT, priority: AlertPriority.clapWarmup });
  }
  return orderAlerts(list);
}
