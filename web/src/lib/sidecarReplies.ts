// Checks every reply of the search service against the shape the page reads,
// before anything is drawn from it: a reply of another shape becomes an error
// of the request, never a crash somewhere in a component. Fields the page
// does not read pass through unchecked.

import type { ResultRow, SidecarEnvelope } from "./sidecarTypes";

/** The service answered, but not in a shape the page can read. */
export class SidecarReplyError extends Error {
  constructor(endpoint: string, problem: string) {
    super(`The search service sent a reply Sonvex cannot read (${endpoint}: ${problem})`);
    this.name = "SidecarReplyError";
  }
}

/** Reads one value found at `at` (a path like "data.files[3].id"), or throws a ShapeError. */
export type Decoder<T> = (value: unknown, at: string) => T;

class ShapeError extends Error {}

function describe(v: unknown): string {
  if (v === null) return "null";
  if (Array.isArray(v)) return "a list";
  if (typeof v === "number" && !Number.isFinite(v)) return String(v);
  return typeof v === "object" ? "an object" : `a ${typeof v}`;
}

function fail(at: string, expected: string, v: unknown): never {
  throw new ShapeError(v === undefined ? `${at} is missing` : `${at} is ${describe(v)}, not ${expected}`);
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

export const num: Decoder<number> = (v, at) => (typeof v === "number" && Number.isFinite(v) ? v : fail(at, "a number", v));
export const str: Decoder<string> = (v, at) => (typeof v === "string" ? v : fail(at, "a text", v));
export const bool: Decoder<boolean> = (v, at) => (typeof v === "boolean" ? v : fail(at, "true or false", v));
/** Anything at all: for replies the page does not read. */
export const anything: Decoder<unknown> = (v) => v;
export const object: Decoder<Record<string, unknown>> = (v, at) => (isObject(v) ? v : fail(at, "an object", v));

export const nullable =
  <T>(d: Decoder<T>): Decoder<T | null> =>
  (v, at) =>
    v === null ? null : d(v, at);

export const list =
  <T>(d: Decoder<T>): Decoder<T[]> =>
  (v, at) =>
    Array.isArray(v) ? v.map((x, i) => d(x, `${at}[${i}]`)) : fail(at, "a list", v);

export const textMap: Decoder<Record<string, string>> = (v, at) => {
  const o = object(v, at);
  for (const [k, x] of Object.entries(o)) str(x, `${at}.${k}`);
  return o as Record<string, string>;
};

type Decoded<S> = { [K in keyof S]: S[K] extends Decoder<infer T> ? T : never };

/**
 * An object with `required` members and `optional` ones (absent is fine, any
 * other value must read); members not named are kept as they came.
 */
export function record<R extends Record<string, Decoder<unknown>>, O extends Record<string, Decoder<unknown>>>(
  required: R,
  optional: O,
): Decoder<Decoded<R> & Partial<Decoded<O>> & Record<string, unknown>> {
  return (v, at) => {
    const o = object(v, at);
    for (const [k, d] of Object.entries(required)) d(o[k], `${at}.${k}`);
    for (const [k, d] of Object.entries(optional)) if (o[k] !== undefined) d(o[k], `${at}.${k}`);
    return o as Decoded<R> & Partial<Decoded<O>> & Record<string, unknown>;
  };
}

// ---------------------------------------------------------------------------
// The replies of the endpoints, as far as the page reads them

export const resultRow: Decoder<ResultRow> = record(
  {
    id: num,
    file_path: str,
    relative_path: str,
    library_root: str,
    duration_seconds: num,
    sample_rate: num,
    channels: num,
  },
  { semantic_score: num, matched_fields: list(str) },
);

export const resultRows = list(resultRow);
export const fileIds = list(num);
export const browseReply = record({ files: resultRows, total: num }, {});

export const librarySetup = record({ paths: list(str) }, { source_paths: textMap, removed_files: num });

const progress = record(
  {},
  {
    stage: str,
    stage_label: str,
    stage_filename: nullable(str),
    current: num,
    total: num,
    eta_seconds: nullable(num),
    files_indexed: num,
    files_skipped: num,
    files_failed: num,
    rate: num,
  },
);

const indexIntegrity = record(
  { status: str },
  {
    recoverable: num,
    reembed: num,
    deferred_disabled: num,
    repair_error: nullable(str),
    attempts: num,
    sig_missing: num,
    pending_swap_unresolved: bool,
  },
);

const unreadableFiles = record({ count: num, files: list(record({ path: str, reason: str }, {})) }, {});

export const libraryStatus = record(
  {},
  {
    is_ingesting: bool,
    // Null when the service could not count them.
    file_count: nullable(num),
    library_roots: list(str),
    offline_roots: list(str),
    ignored_roots: list(str),
    disabled_roots: list(str),
    model_ready: bool,
    progress: nullable(progress),
    log: list(str),
    keyword_index: nullable(object),
    index_integrity: nullable(indexIntegrity),
    index_rebuilt: nullable(record({ id: num, line: str }, { message: str })),
    unreadable: nullable(unreadableFiles),
    set_aside_libraries: list(record({ path: str }, { why: str, removable: bool })),
  },
);

export const libraryEnabled = record({}, { reaudit_error: nullable(str) });
export const libraryRemap = record({ new_root: str }, { fingerprint_drift: nullable(record({ changed: num }, { checked: num })) });
export const keywordUpdate = record({}, { state: str });
export const libraryFolders = record({ libraries: list(object) }, {});

const scopeEntry = record({ library_root: str }, { folder_path: str });
const exclusion = record({ library_root: str, relative_path: str }, {});

export const favorites = record(
  {},
  {
    paths: list(str),
    folders: list(record({ library_root: str }, { folder_path: str, display_name: nullable(str) })),
    exclusions: list(exclusion),
    collections: list(
      record(
        { id: num, name: str },
        { parent_id: nullable(num), files: list(str), folders: list(scopeEntry), excluded: list(exclusion) },
      ),
    ),
  },
);

export const collectionCreated = record({ collection: record({ id: num }, {}) }, {});
export const collectionDeleted = record({}, { renamed: list(record({ from: str, to: str }, {})) });

export const deviceSettings = record(
  { active_device: str, available_devices: list(str) },
  { gpu_name: nullable(str), available_memory_gb: num, batch_size: num, resource_usage: num },
);

/**
 * The envelope of every JSON endpoint: `success` true with the data `decode`
 * reads, or false with an optional error text. Throws SidecarReplyError.
 */
export function decodeEnvelope<T>(raw: unknown, decode: Decoder<T>, endpoint: string): SidecarEnvelope<T> {
  try {
    const env = object(raw, "reply");
    const success = bool(env.success, "reply.success");
    if (!success) {
      const error = env.error === undefined || env.error === null ? undefined : str(env.error, "reply.error");
      return { success, error };
    }
    return { success, data: decode(env.data, "data") };
  } catch (e) {
    if (e instanceof ShapeError) throw new SidecarReplyError(endpoint, e.message);
    throw e;
  }
}
