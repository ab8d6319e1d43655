// Region renderings made by the host: named, asked for, cached (least
// recently used, 24 at most) and checked on disk before a cached one is
// handed out again. At most one render per identity key is in flight; a
// second request for the same key shares it.

import { errorClass } from "../bridge/webDiagnostics";
import { hostErrorMessage, isCodedHostError } from "../bridge/hostErrors";
import { noRecord, type HostInvoke, type RecordEvent } from "../lib/hostTypes";
import {
  exportFileName,
  isExportCode,
  regionKey,
  RegionExportError,
  showsRenderUnsupported,
} from "../lib/regionExportNames";

export const RENDER_CACHE_SIZE = 24;

export interface RegionExporterDeps {
  invoke: HostInvoke;
  recordEvent?: RecordEvent;
  log?: (text: string, detail?: unknown) => void;
}

export interface RenderRequest {
  fileId: number;
  startMs: number;
  endMs: number;
  rate: number;
  preservePitch: boolean;
  pitch: number;
  sourcePath: string;
}

export function createRegionExporter(deps: RegionExporterDeps) {
  const invoke = deps.invoke;
  const record = deps.recordEvent ?? noRecord;
  const log = deps.log ?? ((text: string, detail?: unknown) => console.warn(text, detail ?? ""));

  const cache = new Map<string, string>();
  const renders = new Map<string, Promise<string>>();
  const validations = new Map<string, Promise<string>>();
  let nativeRefused = false;
  let firstPathLogged = false;

  function remember(key: string, path: string): void {
    cache.delete(key);
    cache.set(key, path);
    while (cache.size > RENDER_CACHE_SIZE) cache.delete(cache.keys().next().value as string);
  }

  async function fileExists(path: string): Promise<boolean> {
    try {
      const answer = await invoke<unknown>("missing_source_paths", { paths: [path] });
      if (!Array.isArray(answer) || !answer.every((p) => typeof p === "string")) return false;
      return !answer.includes(path);
    } catch {
      return false;
    }
  }

  const refusal = (r: RenderRequest) =>
    new RegionExportError(
      "unsupported",
      `the audio engine could not export this region (file ${r.fileId}, ${r.startMs}-${r.endMs} ms)`,
    );

  async function renderNow(key: string, r: RenderRequest): Promise<string> {
    try {
      if (nativeRefused) throw refusal(r);
      const name = exportFileName(r.sourcePath, r.startMs, r.endMs, r.rate, r.pitch, key);
      let answer: unknown;
      try {
        answer = await invoke<unknown>("render_region_wav_native", {
          fileId: r.fileId,
          startMs: r.startMs,
          endMs: r.endMs,
          rate: r.rate,
          preservePitch: r.preservePitch,
          pitchSemitones: r.pitch,
          name,
          key,
        });
      } catch (failure) {
        if (showsRenderUnsupported(failure)) {
          nativeRefused = true;
          throw refusal(r);
        }
        const code = isCodedHostError(failure) ? failure.code : null;
        log("[sonvex-export] native render failed - this export will not happen", failure);
        record("export.native_failed", "ERROR", {
          error_class: isExportCode(code) ? "NativeExportError" : errorClass(failure),
          error_code: code ?? "untyped",
        });
        throw new RegionExportError(code, "native export failed: " + hostErrorMessage(failure));
      }
      if (typeof answer !== "string" || answer === "") {
        nativeRefused = true;
        throw refusal(r);
      }
      if (!firstPathLogged) {
        firstPathLogged = true;
        log("[sonvex-export] region exports are rendered by the host's audio engine");
      }
      remember(key, answer);
      return answer;
    } catch (error) {
      log("[sonvex-export] render failed", error);
      record("export.failed", "ERROR", { error_class: errorClass(error) });
      throw error;
    }
  }

  function sharedRender(key: string, r: RenderRequest): Promise<string> {
    const running = renders.get(key);
    if (running) return running;
    const p = renderNow(key, r).finally(() => {
      if (renders.get(key) === p) renders.delete(key);
    });
    renders.set(key, p);
    return p;
  }

  async function validate(key: string, path: string, r: RenderRequest): Promise<string> {
    if (await fileExists(path)) {
      if (cache.get(key) === path) remember(key, path);
      return path;
    }
    const now = cache.get(key);
    if (now !== undefined && now !== path) return validate(key, now, r);
    cache.delete(key);
    log("[sonvex-export] a cached region render is no longer on disk - rendering it again");
    return sharedRender(key, r);
  }

  function getRegionRender(r: RenderRequest): Promise<string> {
    const key = regionKey(r.fileId, r.startMs, r.endMs, r.rate, r.preservePitch, r.pitch);
    const cached = cache.get(key);
    if (cached === undefined) return sharedRender(key, r);
    const running = validations.get(key);
    if (running) return running;
    const p = validate(key, cached, r).finally(() => {
      if (validations.get(key) === p) validations.delete(key);
    });
    validations.set(key, p);
    return p;
  }

  /** Starts a render in the background when nothing is cached for it and nothing renders at all. */
  function warmRegionRender(r: RenderRequest): void {
    const key = regionKey(r.fileId, r.startMs, r.endMs, r.rate, r.preservePitch, r.pitch);
    if (cache.has(key) || renders.size > 0) return;
    getRegionRender(r).catch(() => {});
  }

  return {
    getRegionRender,
    warmRegionRender,
    fileExists,
    isNativeRefused: () => nativeRefused,
    /** Keys of the cache, least recently used first. */
    cachedKeys: () => [...cache.keys()],
  };
}

export type RegionExporter = ReturnType<typeof createRegionExporter>;
