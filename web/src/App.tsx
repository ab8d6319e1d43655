import { hostBridge, type HostBridge } from "./bridge";
import { useLaunchContext } from "./shell/launchContext";

export interface AppProps {
  /** The host bridge; tests hand in their own. */
  bridge?: HostBridge;
}

export function App({ bridge = hostBridge }: AppProps) {
  const launch = useLaunchContext(bridge);
  return (
    <main className="app-shell">
      <h1 className="app-title">Sonvex Ornit</h1>
      <p className="app-tagline">semantic sound design tool</p>
      {launch.status === "ready" && (
        <p className="app-build" data-testid="app-build">
          {`version ${launch.context.app_version} · ${launch.context.variant}`}
        </p>
      )}
      {launch.status === "failed" && (
        <p className="app-build" data-testid="app-build-error" role="alert">
          {`the host did not answer: ${launch.error}`}
        </p>
      )}
    </main>
  );
}
