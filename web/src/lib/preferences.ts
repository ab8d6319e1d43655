// The six on/off preferences, kept in local storage as "true" and "false".

import { readStored, writeStored, type KeyValueStorage } from "./hostTypes";
import { createStore, type Store } from "./store";

export type PreferenceKey =
  | "scopeInHistory"
  | "resultsScrollToTop"
  | "surroundMonitoring"
  | "fastPreview"
  | "resetPitchRateOnSelect"
  | "multiTransferPitchRate";

export type PreferenceGroup = "Search" | "Results" | "Playback";

export interface PreferenceEntry {
  key: PreferenceKey;
  group: PreferenceGroup;
  storageKey: string;
  label: string;
  description: string;
  defaultValue: boolean;
  /** A keyboard-map action whose chord the dialog shows. */
  action?: string;
}

export const PREFERENCE_GROUPS: readonly PreferenceGroup[] = ["Search", "Results", "Playback"];

export const PREFERENCE_ENTRIES: readonly PreferenceEntry[] = [
  {
    key: "scopeInHistory",
    group: "Search",
    storageKey: "sonvex-scope-in-history",
    label: "Remember folder selection in Back/Forward",
    description:
      "Back and Forward step through your folder scope and exclusions along with your searches. When off, scoping selections persist.",
    defaultValue: true,
  },
  {
    key: "resultsScrollToTop",
    group: "Results",
    storageKey: "sonvex-results-scroll-to-top",
    label: "Return to the top on a new result set",
    description:
      "A new set of results resets the window to the top. Loading more results from the same set still keeps the list in place.",
    defaultValue: true,
  },
  {
    key: "surroundMonitoring",
    group: "Playback",
    storageKey: "sonvex-surround-monitoring",
    label: "Play surround files on surround speakers",
    description:
      "A surround file plays each channel on the speaker your system's setup assigns it. When off, or when no surround speaker setup is configured, files fold down to your system's stereo output pair.",
    defaultValue: true,
  },
  {
    key: "fastPreview",
    group: "Playback",
    storageKey: "sonvex-fast-preview",
    label: "Fast preview mode",
    description: "While enabled, clicking a result plays it immediately and arrow presses audition the rows they land on.",
    defaultValue: false,
    action: "toggleFastPreview",
  },
  {
    key: "resetPitchRateOnSelect",
    group: "Playback",
    storageKey: "sonvex-reset-pitch-rate-on-select",
    label: "Reset pitch and speed on a new file",
    description:
      "Pitch and speed return to 0 st and 1.00x every time you select a different sound. Volume is left alone.",
    defaultValue: false,
  },
  {
    key: "multiTransferPitchRate",
    group: "Playback",
    storageKey: "sonvex-multi-transfer-pitch-rate",
    label: "Apply pitch and speed to every sound in a multi-file transfer",
    description:
      "Sending several sounds at once bakes the current pitch and speed into all of them. Sending a single sound always uses what you hear.",
    defaultValue: true,
  },
];

export type PreferenceValues = Readonly<Record<PreferenceKey, boolean>>;

export function defaultPreferences(): PreferenceValues {
  return Object.fromEntries(PREFERENCE_ENTRIES.map((e) => [e.key, e.defaultValue])) as PreferenceValues;
}

/** "true" and "false" count; anything else, or unreadable storage, gives the default. */
export function readPreferences(storage: KeyValueStorage | null): PreferenceValues {
  const values: Record<string, boolean> = {};
  for (const e of PREFERENCE_ENTRIES) {
    const raw = readStored(storage, e.storageKey);
    values[e.key] = raw === "true" ? true : raw === "false" ? false : e.defaultValue;
  }
  return values as PreferenceValues;
}

/** The accessible name of a preference's checkbox. */
export function preferenceCheckboxName(entry: PreferenceEntry, on: boolean): string {
  return `${entry.label} (currently ${on ? "on" : "off"})`;
}

export function preferencesByGroup(): { group: PreferenceGroup; entries: PreferenceEntry[] }[] {
  return PREFERENCE_GROUPS.map((group) => ({ group, entries: PREFERENCE_ENTRIES.filter((e) => e.group === group) }));
}

export interface PreferencesStore extends Store<PreferenceValues> {
  setPreference(key: PreferenceKey, value: boolean): void;
  togglePreference(key: PreferenceKey): void;
}

const storageKeyOf = (key: PreferenceKey) => PREFERENCE_ENTRIES.find((e) => e.key === key)!.storageKey;

/** Read once at creation; every change is written (write failures leave the in-memory value changed). */
export function createPreferencesStore(storage: KeyValueStorage | null): PreferencesStore {
  const store = createStore<PreferenceValues>(readPreferences(storage));
  const set = (key: PreferenceKey, value: boolean) => {
    store.setState((prev) => (prev[key] === value ? prev : { ...prev, [key]: value }));
    writeStored(storage, storageKeyOf(key), value ? "true" : "false");
  };
  return {
    getSnapshot: store.getSnapshot,
    subscribe: store.subscribe,
    setPreference: set,
    togglePreference: (key) => set(key, !store.getSnapshot()[key]),
  };
}
