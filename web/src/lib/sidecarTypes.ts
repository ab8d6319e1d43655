// Records exchanged with the search service, shared by the client, the helpers
// and the controller.

/** A folder, library, favourites or collection scope of a request. */
export interface ScopeRecord {
  library_root: string;
  folder_path?: string;
  favorites_only?: boolean;
  collection_id?: number;
  scopes?: ScopeEntry[];
}

/** One folder (or, without folder_path, a whole library). */
export interface ScopeEntry {
  library_root: string;
  folder_path?: string;
}

export const ALL_FAVORITES_SCOPE: Readonly<ScopeRecord> = Object.freeze({
  library_root: "",
  favorites_only: true,
});

/** Identity of a scope entry everywhere in the page: JSON of [root, folder or ""]. */
export function scopeEntryKey(e: ScopeEntry): string {
  return JSON.stringify([e.library_root, e.folder_path ?? ""]);
}

/** One file of a browse or search reply. */
export interface ResultRow {
  id: number;
  file_path: string;
  relative_path: string;
  library_root: string;
  duration_seconds: number;
  sample_rate: number;
  channels: number;
  semantic_score?: number;
  matched_fields?: string[];
  /** Browse rows carry score 0; search rows keep what the service sent. */
  score?: number;
}

/** The JSON reply of every search-service endpoint. */
export interface SidecarEnvelope<T = unknown> {
  success: boolean;
  data?: T;
  error?: string;
}

export interface SidecarEndpoint {
  port: number;
  token: string;
}

export interface CoarsePeaks {
  channels: number;
  peaks: Float32Array[];
}

export type ReadabilityVerdict = "readable" | "missing" | "unavailable" | "unknown";

export interface Readiness {
  reachable: boolean;
  modelReady: boolean;
}
