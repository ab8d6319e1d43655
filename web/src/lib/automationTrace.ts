// Under WebDriver (navigator.webdriver is true only for a page driven by automation), the
// waveform view leaves a short record of what it drew on window.__sonvexWaveformTrace, so an
// end-to-end run can tell the coarse peaks from the engine's dense analysis without reading
// canvas pixels; and the results list names all its rows on window.__sonvexResultRows, as it
// draws only those in view; and the search bar leaves the search state it shows on
// window.__sonvexSearchState, so a run can wait for the search it typed to be answered rather
// than for the rows or buttons that an earlier search also shows. In a user's window nothing
// is recorded.

export interface WaveformTraceEntry {
  fileId: number;
  source: "peaks" | "native";
  buckets: number;
  channels: number;
  trueMinMax: boolean;
  covered: number;
  /** Whether the coarse peaks had arrived when this was drawn. */
  coarse: boolean;
  /** performance.now() at the drawing. */
  at: number;
}

export const WAVEFORM_TRACE_LIMIT = 200;

/** What the search bar shows of the search controller. */
export interface SearchTraceState {
  query: string;
  viewMode: string;
  loading: boolean;
  resultsGeneration: number;
}

interface TraceWindow {
  __sonvexWaveformTrace?: WaveformTraceEntry[];
  __sonvexResultRows?: string[];
  __sonvexSearchState?: SearchTraceState;
}

export function traceWaveform(
  entry: WaveformTraceEntry,
  env: { webdriver: boolean; target: TraceWindow } | null = defaultEnv(),
): void {
  if (!env || !env.webdriver) return;
  const list = (env.target.__sonvexWaveformTrace ??= []);
  list.push(entry);
  // Dense analysis arrives in many snapshots; only the latest ones matter to a reader.
  if (list.length > WAVEFORM_TRACE_LIMIT) list.splice(0, list.length - WAVEFORM_TRACE_LIMIT);
}

/** The names of every row of the results list, in order; `names` runs only under WebDriver. */
export function traceResultRows(
  names: () => string[],
  env: { webdriver: boolean; target: TraceWindow } | null = defaultEnv(),
): void {
  if (!env || !env.webdriver) return;
  env.target.__sonvexResultRows = names();
}

export function traceSearchState(
  state: SearchTraceState,
  env: { webdriver: boolean; target: TraceWindow } | null = defaultEnv(),
): void {
  if (!env || !env.webdriver) return;
  env.target.__sonvexSearchState = state;
}

function defaultEnv(): { webdriver: boolean; target: TraceWindow } | null {
  if (typeof window === "undefined" || typeof navigator === "undefined") return null;
  return { webdriver: navigator.webdriver === true, target: window as unknown as TraceWindow };
}
