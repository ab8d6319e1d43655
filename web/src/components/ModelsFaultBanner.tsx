// The detail of a models heal that ended badly: what went wrong and, when the
// host says another try can help, a button that starts one.

import { modelsFaultError, modelsFaultSummary, type HealSnapshot } from "../lib/healStatus";
import { Banner, useBusy } from "./IndexBanners";

export interface ModelsFaultBannerProps {
  heal: HealSnapshot;
  retry: () => Promise<void>;
}

export function ModelsFaultBanner({ heal, retry }: ModelsFaultBannerProps) {
  const [busy, run] = useBusy();
  const error = modelsFaultError(heal);
  const onRetry = () =>
    void run(async () => {
      try {
        await retry();
      } catch (e) {
        console.error("[models-heal] retry failed:", e);
      }
    });
  return (
    <Banner tone="orange">
      <span className="text-sonvex-orange">{modelsFaultSummary(heal.phase)}:</span>{" "}
      <span className="sonvex-heal-error" title={error}>
        {error}
      </span>
      {heal.canRetry && (
        <button type="button" className="sonvex-text-button" disabled={busy} onClick={onRetry}>
          {busy ? "Working…" : "Retry download"}
        </button>
      )}
    </Banner>
  );
}
