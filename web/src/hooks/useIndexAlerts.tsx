// The status line's alerts from the index integrity (drift, damage, an index
// that cannot be written, paused verification, an index from an older
// version), from a rebuild of the index the page has not told yet and from a
// models heal that ended badly, and the repair item, each carrying the banner
// its detail opens. A dismissed banner stays away for the session; repair,
// cancel and re-scan act through the search service, the heal's retry through
// the host.

import { useEffect, useRef, useState } from "react";
import {
  IndexIntegrityBanner,
  IndexRebuiltBanner,
  OlderIndexBanner,
  VerificationPausedBanner,
  type IndexBannerActions,
  type IndexIntegrityInfo,
} from "../components/IndexBanners";
import { ModelsFaultBanner } from "../components/ModelsFaultBanner";
import { AlertPriority, indexAndModelAlerts, repairItem, type IndexDismissals, type StatusAlert } from "../lib/appRootRules";
import type { HealSnapshot } from "../lib/healStatus";
import { readStored, writeStored, type KeyValueStorage } from "../lib/hostTypes";
import { REBUILD_TOLD_KEY, rebuildText, untoldRebuild, type IndexRebuilt } from "../lib/indexRebuilt";
import { serviceErrorText } from "../lib/serviceErrors";
import type { LibraryService, LibraryStatus } from "../services/libraryService";
import type { SidecarClient } from "../services/sidecarClient";

export interface IndexAlertInputs {
  status: LibraryStatus | null;
  client: SidecarClient;
  library: LibraryService;
  /** The root's re-scan, which also starts the search over. */
  rescan: (force: boolean) => Promise<void>;
  /** The models heal, and its retry for the fault banner. */
  heal: { snapshot: HealSnapshot; retry: () => Promise<void> };
  /** Where the page remembers the last index rebuild it told. */
  storage: KeyValueStorage | null;
}

const REBUILT_ID = "index-rebuilt";

/** The index rebuild to tell, from the moment the status first names it until it is dismissed. */
function useRebuildNotice(rebuilt: IndexRebuilt | null | undefined, storage: KeyValueStorage | null) {
  const told = useRef<string | null | undefined>(undefined);
  const [shown, setShown] = useState<IndexRebuilt | null>(null);
  useEffect(() => {
    if (told.current === undefined) told.current = readStored(storage, REBUILD_TOLD_KEY);
    const fresh = untoldRebuild(rebuilt, told.current);
    if (!fresh) return;
    // Told from now on: neither the next poll nor a reload brings it back.
    told.current = String(fresh.id);
    writeStored(storage, REBUILD_TOLD_KEY, told.current);
    setShown(fresh);
  }, [rebuilt, storage]);
  const alert: StatusAlert<React.ReactNode> | null = shown
    ? {
        id: REBUILT_ID,
        summary: "Search index rebuilt",
        priority: AlertPriority.indexRebuilt,
        detail: <IndexRebuiltBanner text={rebuildText(shown)} onDismiss={() => setShown(null)} />,
      }
    : null;
  return alert;
}

export function useIndexAlerts({ status, client, library, rescan, heal, storage }: IndexAlertInputs) {
  const [dismissed, setDismissed] = useState<IndexDismissals>({ drift: false, verification: false, olderIndex: false });
  const integrity = (status?.index_integrity ?? null) as IndexIntegrityInfo | null;
  const rebuilt = useRebuildNotice(status?.index_rebuilt, storage);
  const alerts = indexAndModelAlerts(integrity, dismissed, heal.snapshot.phase);
  const repair = repairItem(integrity, dismissed);
  const bannerActions: IndexBannerActions = {
    repair: async () => {
      try {
        const env = await client.repairIndex();
        if (!env.success) return serviceErrorText(env.error) || "Failed to start repair";
        await library.refresh();
        return null;
      } catch {
        return "Failed to start repair";
      }
    },
    cancel: async () => {
      try {
        const env = await client.stopIndexing();
        if (!env.success) return serviceErrorText(env.error) || "Failed to cancel repair";
        await library.refresh();
        return null;
      } catch {
        return "Failed to cancel repair";
      }
    },
    rescan,
  };
  const ingestingNow = status?.is_ingesting === true;
  const indexBanner = (id: string): React.ReactNode => {
    if (id === "models-heal-fault") return <ModelsFaultBanner heal={heal.snapshot} retry={heal.retry} />;
    if (!integrity) return undefined;
    if (id === "index-drift" || id === "index-damaged" || id === "index-unwritable" || id === "index-repair") {
      return (
        <IndexIntegrityBanner
          integrity={integrity}
          ingesting={ingestingNow}
          actions={bannerActions}
          onDismiss={() => setDismissed((d) => ({ ...d, drift: true }))}
        />
      );
    }
    if (id === "index-degraded") {
      return (
        <VerificationPausedBanner
          integrity={integrity}
          ingesting={ingestingNow}
          actions={bannerActions}
          onDismiss={() => setDismissed((d) => ({ ...d, verification: true }))}
        />
      );
    }
    if (id === "index-sig-missing") {
      return (
        <OlderIndexBanner
          integrity={integrity}
          ingesting={ingestingNow}
          actions={bannerActions}
          onDismiss={() => setDismissed((d) => ({ ...d, olderIndex: true }))}
        />
      );
    }
    return undefined;
  };
  return {
    statusAlerts: [...alerts.map((a) => ({ ...a, detail: indexBanner(a.id) })), ...(rebuilt ? [rebuilt] : [])],
    repairAlert: repair ? { ...repair, detail: indexBanner(repair.id) } : null,
  };
}
