// The page-wide cores the application root holds once: the search-service
// client, the library service, the search controller and the preferences.
// Built from the host bridge and the page's storage so tests can hand in fakes.

import type { HostBridge } from "../bridge";
import type { KeyValueStorage, RecordEvent } from "../lib/hostTypes";
import { createPreferencesStore, type PreferencesStore } from "../lib/preferences";
import { platformSeparator } from "../lib/scopeHelpers";
import { KeywordAlerts } from "../services/keywordAlerts";
import { LibraryService } from "../services/libraryService";
import { SearchController } from "../services/searchController";
import { createSidecarClient, type FetchFn, type SidecarClient } from "../services/sidecarClient";

export interface AppServices {
  client: SidecarClient;
  library: LibraryService;
  search: SearchController;
  preferences: PreferencesStore;
  storage: KeyValueStorage | null;
}

export interface AppServicesDeps {
  bridge: HostBridge;
  fetch?: FetchFn;
  storage?: KeyValueStorage | null;
  recordEvent?: RecordEvent;
}

export function pageStorage(): KeyValueStorage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function createAppServices(deps: AppServicesDeps): AppServices {
  const storage = deps.storage === undefined ? pageStorage() : deps.storage;
  const client = createSidecarClient({
    invoke: deps.bridge.isInsideHost() ? deps.bridge.invoke : null,
    fetch: deps.fetch ?? ((input, init) => globalThis.fetch(input, init)),
    recordEvent: deps.recordEvent,
  });
  const sep =
    typeof navigator === "undefined" ? "/" : platformSeparator(navigator.platform ?? "", navigator.userAgent ?? "");
  const library = new LibraryService({ client, sep });
  watchIndexDamage(client, library);
  return {
    client,
    library,
    search: new SearchController({ client, storage }),
    preferences: createPreferencesStore(storage),
    storage,
  };
}

/** Damage any reply names makes the library status read at once, so the window shows it. */
export function watchIndexDamage(
  client: Pick<SidecarClient, "onIndexDamaged">,
  library: Pick<LibraryService, "indexDamageMet">,
): () => void {
  return client.onIndexDamaged(() => library.indexDamageMet());
}

/** The keyword-index alerts over the page's cores; their motion follows the reduced-motion setting. */
export function createKeywordAlerts(services: Pick<AppServices, "client" | "library">): KeywordAlerts {
  return new KeywordAlerts({
    client: services.client,
    refresh: () => services.library.refresh(),
    prefersReducedMotion: () => {
      try {
        return globalThis.matchMedia?.("(prefers-reduced-motion: reduce)").matches ?? false;
      } catch {
        return false;
      }
    },
  });
}
