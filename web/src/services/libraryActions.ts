// What the user asks of whole libraries: re-link one whose folder moved,
// refresh its fingerprints after the move, silence or ignore its missing-
// folder prompt, enable or disable it, remove or re-scan it. Afterwards the
// search starts over from the whole library, since the rows it showed may
// have new paths or be gone.

import type { RelocationNotice } from "../lib/libraryBanners";
import { serviceErrorText } from "../lib/serviceErrors";
import { createStore, type Store } from "../lib/store";
import type { ScopeEntry, ScopeRecord, SidecarEnvelope } from "../lib/sidecarTypes";

type Reply<T = unknown> = Promise<SidecarEnvelope<T>>;

export interface LibraryActionsClient {
  remapLibrary(
    oldRoot: string,
    newRoot: string,
    force: boolean,
  ): Reply<{ new_root: string; fingerprint_drift?: { checked?: number; changed: number } | null }>;
  rehashLibrary(path: string): Reply;
  ignoreLibrary(path: string, ignored: boolean): Reply;
  setLibraryEnabled(path: string, enabled: boolean): Reply<{ reaudit_error?: string | null }>;
}

export interface LibraryActionsDeps {
  client: LibraryActionsClient;
  library: {
    refresh(): Promise<void>;
    rescan(force: boolean, paths?: string[]): Promise<void>;
    removeLibrary(path: string): Promise<number>;
  };
  search: {
    getSnapshot(): { excludedScopes: ScopeEntry[] };
    setSelectedScope(scope: ScopeRecord | null): void;
    resetHistory(): void;
    clearSearch(): void;
    setExcludedScopes(list: ScopeEntry[]): void;
    refetchCurrentView(): void;
  };
  /** Reads the favourites again after paths changed. */
  readFavorites(): Promise<unknown>;
  removal: { run(name: string, remove: () => Promise<number>, followUp: () => Promise<unknown>): Promise<void> };
  /** The folder picker; throws when it cannot be shown. */
  pickFolder(): Promise<string | null>;
  /** The page's own text prompt, used when the picker fails. */
  promptText(message: string): string | null;
  libraryName(root: string): string;
  setNotice(message: string): void;
}

export interface LibraryActionsState {
  /** Offline libraries whose prompt was dismissed for this page's life. */
  dismissed: ReadonlySet<string>;
  relocation: RelocationNotice | null;
}

export const RELOCATE_FAILED_TEXT = "Failed to relocate library";
export const ENABLE_FAILED_TEXT = "Could not change this library";
export const PICK_FIRST_TEXT = "Pick a folder first";
export const NEW_FOLDER_PROMPT = "Enter the library's new folder path:";

async function attempt<T>(call: () => Reply<T>): Promise<SidecarEnvelope<T> | null> {
  try {
    return await call();
  } catch {
    return null;
  }
}

export class LibraryActions {
  private readonly deps: LibraryActionsDeps;
  private readonly store = createStore<LibraryActionsState>({ dismissed: new Set(), relocation: null });
  /** The last folder picked for each library being re-linked. */
  private readonly lastPicks = new Map<string, string>();

  constructor(deps: LibraryActionsDeps) {
    this.deps = deps;
  }

  readonly subscribe: Store<LibraryActionsState>["subscribe"] = (l) => this.store.subscribe(l);
  readonly getSnapshot = (): LibraryActionsState => this.store.getSnapshot();

  private set(patch: Partial<LibraryActionsState>): void {
    this.store.setState((s) => ({ ...s, ...patch }));
  }

  private startOver(): void {
    const s = this.deps.search;
    s.setSelectedScope(null);
    s.resetHistory();
    s.clearSearch();
  }

  readonly removeLibrary = (root: string): Promise<void> =>
    this.deps.removal.run(
      this.deps.libraryName(root),
      () => this.deps.library.removeLibrary(root),
      async () => {
        this.startOver();
        await this.deps.readFavorites();
      },
    );

  readonly rescan = async (force: boolean, paths?: string[]): Promise<void> => {
    await this.deps.library.rescan(force, paths);
    this.startOver();
  };

  /** Asks for the library's new folder and re-links it; answers the error text, or null. */
  readonly locate = async (root: string): Promise<string | null> => {
    let folder: string | null;
    try {
      folder = await this.deps.pickFolder();
    } catch {
      folder = this.deps.promptText(NEW_FOLDER_PROMPT) || null;
    }
    if (!folder) return null;
    this.lastPicks.set(root, folder);
    return this.remap(root, folder, false);
  };

  /** Re-links to the last folder picked even though its files do not look like the library's. */
  readonly forceLast = async (root: string): Promise<string | null> => {
    const folder = this.lastPicks.get(root);
    if (!folder) return PICK_FIRST_TEXT;
    return this.remap(root, folder, true);
  };

  private async remap(root: string, folder: string, force: boolean): Promise<string | null> {
    const env = await attempt(() => this.deps.client.remapLibrary(root, folder, force));
    if (!env?.success || !env.data) return serviceErrorText(env?.error) || RELOCATE_FAILED_TEXT;
    this.lastPicks.delete(root);
    const drift = env.data.fingerprint_drift;
    this.set({
      relocation:
        drift && drift.changed > 0
          ? { root: env.data.new_root, checked: drift.checked ?? 0, changed: drift.changed }
          : null,
    });
    this.startOver();
    await this.deps.readFavorites();
    await this.deps.library.refresh();
    return null;
  }

  /** Re-reads the moved files' fingerprints in place. */
  readonly refreshFingerprints = async (): Promise<void> => {
    const notice = this.getSnapshot().relocation;
    if (!notice) return;
    const env = await attempt(() => this.deps.client.rehashLibrary(notice.root));
    if (!env?.success) return;
    if (this.getSnapshot().relocation === notice) this.set({ relocation: null });
    await this.deps.library.refresh();
  };

  readonly dismissRelocation = (): void => this.set({ relocation: null });

  /** Hides a library's missing-folder prompt until the next launch. */
  readonly dismissOffline = (root: string): void => {
    const dismissed = new Set(this.getSnapshot().dismissed);
    dismissed.add(root);
    this.set({ dismissed });
  };

  readonly setIgnored = async (root: string, ignored: boolean): Promise<void> => {
    await attempt(() => this.deps.client.ignoreLibrary(root, ignored));
    if (!ignored && this.getSnapshot().dismissed.has(root)) {
      const dismissed = new Set(this.getSnapshot().dismissed);
      dismissed.delete(root);
      this.set({ dismissed });
    }
    await this.deps.library.refresh();
  };

  /** Enables or disables a library; answers an error or advisory text, or null. */
  readonly setEnabled = async (root: string, enabled: boolean): Promise<string | null> => {
    const env = await attempt(() => this.deps.client.setLibraryEnabled(root, enabled));
    if (!env?.success) {
      await this.deps.library.refresh();
      return serviceErrorText(env?.error) || ENABLE_FAILED_TEXT;
    }
    const search = this.deps.search;
    if (!enabled) {
      // A disabled library's exclusions would only use up the list's room.
      search.setExcludedScopes(search.getSnapshot().excludedScopes.filter((e) => e.library_root !== root));
    }
    await this.deps.library.refresh();
    search.refetchCurrentView();
    return env.data?.reaudit_error ?? null;
  };

  /** The sidebar's re-enable button: any answer becomes the notice. */
  readonly setLibraryEnabled = async (root: string, enabled: boolean): Promise<void> => {
    const text = await this.setEnabled(root, enabled);
    if (text) this.deps.setNotice(text);
  };
}
