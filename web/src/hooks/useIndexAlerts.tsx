// The status line's alerts from the index integrity (drift, paused
// verification, an index from an older version) and from a models heal that
// ended badly, and the repair item, each carrying the banner its detail opens.
// A dismissed banner stays away for the session; repair, cancel and re-scan
// act through the search service, the heal's retry through the host.

import { useState } from "react";
import {
  IndexIntegrityBanner,
  OlderIndexBanner,
  VerificationPausedBanner,
  type IndexBannerActions,
  type IndexIntegrityInfo,
} from "../components/IndexBanners";
import { ModelsFaultBanner } from "../components/ModelsFaultBanner";
import { indexAndModelAlerts, repairItem, type IndexDismissals } from "../lib/appRootRules";
import type { HealSnapshot } from "../lib/healStatus";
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
}

export function useIndexAlerts({ status, client, library, rescan, heal }: IndexAlertInputs) {
  const [dismissed, setDismissed] = useState<IndexDismissals>({ drift: false, verification: false, olderIndex: false });
  const integrity = (status?.index_integrity ?? null) as IndexIntegrityInfo | null;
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
    if (id === "index-drift" || id === "index-repair") {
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
    statusAlerts: alerts.map((a) => ({ ...a, detail: indexBanner(a.id) })),
    repairAlert: repair ? { ...repair, detail: indexBanner(repair.id) } : null,
  };
}
