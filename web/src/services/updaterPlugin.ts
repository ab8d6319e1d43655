// The page's face of the host's updater plug-in: a check answers an offer
// (or nothing newer), an offer downloads with progress on a callback channel,
// installs the bytes it downloaded, and is released when the page is done
// with it. The commands and their argument shapes are the plug-in's.

import type { HostBridge } from "../bridge/hostBridge";
import { PLUGIN_COMMANDS } from "../bridge/pluginCommands";

/** Progress of a download as the host reports it on the offer's channel. */
export type DownloadEvent =
  | { event: "Started"; data: { contentLength: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

/** What the host's check answers for a newer release. */
export interface OfferMetadata {
  rid: number;
  version: string;
  currentVersion: string;
  date: string | null;
  body: string;
  /** The feed as the host read it. */
  rawJson: unknown;
  /** The application's folder cannot be replaced (read-only, or its parent not writable). */
  installBlocked: boolean;
}

export interface UpdateOffer extends Omit<OfferMetadata, "rid"> {
  download(onEvent: (event: DownloadEvent) => void): Promise<void>;
  install(): Promise<void>;
  close(): Promise<void>;
}

export interface UpdaterPlugin {
  /** The offer of a newer release, or null when the feed offers nothing newer. */
  check(timeoutMs: number): Promise<UpdateOffer | null>;
}

export const INSTALL_BEFORE_DOWNLOAD = "Update.install called before Update.download";

class HostOffer implements UpdateOffer {
  readonly version: string;
  readonly currentVersion: string;
  readonly date: string | null;
  readonly body: string;
  readonly rawJson: unknown;
  readonly installBlocked: boolean;
  private readonly rid: number;
  private bytesRid: number | null = null;

  constructor(
    private readonly bridge: Pick<HostBridge, "invoke" | "createChannel">,
    meta: OfferMetadata,
  ) {
    this.rid = meta.rid;
    this.version = meta.version;
    this.currentVersion = meta.currentVersion;
    this.date = meta.date ?? null;
    this.body = meta.body ?? "";
    this.rawJson = meta.rawJson;
    this.installBlocked = meta.installBlocked === true;
  }

  async download(onEvent: (event: DownloadEvent) => void): Promise<void> {
    const channel = this.bridge.createChannel<DownloadEvent>(onEvent);
    this.bytesRid = await this.bridge.invoke<number>(PLUGIN_COMMANDS.updaterDownload, {
      onEvent: channel,
      rid: this.rid,
    });
  }

  async install(): Promise<void> {
    if (this.bytesRid === null) throw new Error(INSTALL_BEFORE_DOWNLOAD);
    await this.bridge.invoke<void>(PLUGIN_COMMANDS.updaterInstall, {
      updateRid: this.rid,
      bytesRid: this.bytesRid,
    });
    this.bytesRid = null;
  }

  async close(): Promise<void> {
    await this.bridge.invoke<void>(PLUGIN_COMMANDS.resourcesClose, { rid: this.rid });
  }
}

export function createUpdaterPlugin(bridge: Pick<HostBridge, "invoke" | "createChannel">): UpdaterPlugin {
  return {
    async check(timeoutMs) {
      const meta = await bridge.invoke<OfferMetadata | null>(PLUGIN_COMMANDS.updaterCheck, { timeout: timeoutMs });
      return meta ? new HostOffer(bridge, meta) : null;
    },
  };
}
