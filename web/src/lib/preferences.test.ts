import { describe, expect, it, vi } from "vitest";
import {
  createPreferencesStore,
  defaultPreferences,
  preferenceCheckboxName,
  preferencesByGroup,
  PREFERENCE_ENTRIES,
  readPreferences,
} from "./preferences";

function memory(initial: Record<string, string> = {}) {
  const data = { ...initial };
  return {
    data,
    getItem: (k: string) => data[k] ?? null,
    setItem: (k: string, v: string) => {
      data[k] = v;
    },
  };
}

describe("preferences", () => {
  it("reads true and false and gives the default for anything else", () => {
    const values = readPreferences(
      memory({
        "sonvex-scope-in-history": "false",
        "sonvex-fast-preview": "true",
        "sonvex-surround-monitoring": "yes",
        "sonvex-multi-transfer-pitch-rate": "FALSE",
      }),
    );
    expect(values).toEqual({
      scopeInHistory: false,
      resultsScrollToTop: true,
      surroundMonitoring: true,
      fastPreview: true,
      resetPitchRateOnSelect: false,
      multiTransferPitchRate: true,
    });
  });

  it("uses every default when storage cannot be read", () => {
    const broken = {
      getItem: () => {
        throw new DOMException("denied");
      },
      setItem: () => {},
    };
    expect(readPreferences(broken)).toEqual(defaultPreferences());
    expect(readPreferences(null)).toEqual(defaultPreferences());
  });

  it("writes every change and notifies subscribers", () => {
    const storage = memory();
    const store = createPreferencesStore(storage);
    const listener = vi.fn();
    store.subscribe(listener);
    store.togglePreference("fastPreview");
    expect(store.getSnapshot().fastPreview).toBe(true);
    expect(storage.data["sonvex-fast-preview"]).toBe("true");
    store.setPreference("scopeInHistory", false);
    expect(storage.data["sonvex-scope-in-history"]).toBe("false");
    expect(listener).toHaveBeenCalledTimes(2);
  });

  it("keeps the new value in memory when writing fails", () => {
    const store = createPreferencesStore({
      getItem: () => null,
      setItem: () => {
        throw new DOMException("quota");
      },
    });
    store.togglePreference("resetPitchRateOnSelect");
    expect(store.getSnapshot().resetPitchRateOnSelect).toBe(true);
  });

  it("groups entries for the dialog and names the checkboxes", () => {
    expect(preferencesByGroup().map((g) => [g.group, g.entries.map((e) => e.key)])).toEqual([
      ["Search", ["scopeInHistory"]],
      ["Results", ["resultsScrollToTop"]],
      ["Playback", ["surroundMonitoring", "fastPreview", "resetPitchRateOnSelect", "multiTransferPitchRate"]],
    ]);
    const fast = PREFERENCE_ENTRIES.find((e) => e.key === "fastPreview")!;
    expect(fast.action).toBe("toggleFastPreview");
    expect(preferenceCheckboxName(fast, false)).toBe("Fast preview mode (currently off)");
  });
});
