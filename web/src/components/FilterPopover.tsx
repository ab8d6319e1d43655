// The "Filters" button of the search bar and its popover, where the user
// narrows browsing and searches to chosen sample rates, channel counts and
// durations. The record itself lives in the search controller; the popover
// keeps only its field texts and one error line.

import { useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import {
  applyChannelCount,
  applyDurationFields,
  applyRateFields,
  durationFields,
  extraChannelCounts,
  rateField,
  toggleChannel,
  toggleMultichannel,
  toggleRate,
  type DurationFields,
  type FieldResult,
} from "../lib/filterForm";
import {
  countFilterGroups,
  hasActiveFilters,
  khzText,
  MULTICHANNEL_THRESHOLD,
  PRESET_SAMPLE_RATES,
  type PropertyFilters,
} from "../lib/propertyFilters";
import { Funnel } from "./icons";
import { triggerTitle } from "../lib/tooltips";

export const FILTERS_BUTTON_TITLE = "Filter by sample rate, channels, and duration - narrows browsing and searches alike";

export interface FilterPopoverProps {
  filters: PropertyFilters | null;
  /** The new record, or null once it no longer filters anything. */
  onChange: (filters: PropertyFilters | null) => void;
  /** Hides the button's text (a narrow search bar). */
  compact?: boolean;
}

interface Fields {
  rateMin: string;
  rateMax: string;
  durMin: DurationFields;
  durMax: DurationFields;
  channels: string;
}

function fieldsFrom(f: PropertyFilters | null): Fields {
  return {
    rateMin: rateField(f?.sampleRateMin),
    rateMax: rateField(f?.sampleRateMax),
    durMin: durationFields(f?.durationMin),
    durMax: durationFields(f?.durationMax),
    channels: "",
  };
}

export function FilterPopover({ filters, onChange, compact = false }: FilterPopoverProps) {
  const [open, setOpen] = useState(false);
  const [fields, setFields] = useState<Fields>(() => fieldsFrom(filters));
  const [error, setError] = useState<string | null>(null);
  const rootRef = useRef<HTMLDivElement>(null);
  const buttonRef = useRef<HTMLButtonElement>(null);
  const groups = countFilterGroups(filters);
  const current: PropertyFilters = filters ?? {};

  const close = (refocus: boolean) => {
    setOpen(false);
    if (refocus) buttonRef.current?.focus();
  };

  useEffect(() => {
    if (!open) return;
    // Capture phase: the page's own Escape handling never sees this one.
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
      setOpen(false);
      buttonRef.current?.focus();
    };
    const onPress = (e: MouseEvent) => {
      const t = e.target as Node | null;
      if (t && rootRef.current?.contains(t)) return;
      setOpen(false);
    };
    window.addEventListener("keydown", onKey, true);
    document.addEventListener("mousedown", onPress, true);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      document.removeEventListener("mousedown", onPress, true);
    };
  }, [open]);

  const toggleOpen = () => {
    if (open) {
      setOpen(false);
      return;
    }
    setFields(fieldsFrom(filters));
    setError(null);
    setOpen(true);
  };

  const change = (next: PropertyFilters | null) => {
    setError(null);
    onChange(next && hasActiveFilters(next) ? next : null);
  };
  const take = (r: FieldResult) => ("error" in r ? setError(r.error) : change(r.filters));

  const applyRates = () => take(applyRateFields(current, fields.rateMin, fields.rateMax));
  const applyDurations = () => take(applyDurationFields(current, fields.durMin, fields.durMax));
  const applyChannels = () => {
    const r = applyChannelCount(current, fields.channels);
    if (r === null) return;
    if ("error" in r) setError(r.error);
    else if ("listed" in r) setError(null);
    else {
      setFields((f) => ({ ...f, channels: "" }));
      change(r.filters);
    }
  };
  const onEnter = (apply: () => void) => (e: ReactKeyboardEvent) => {
    if (e.key === "Enter") apply();
  };
  const setDur = (row: "durMin" | "durMax", part: keyof DurationFields, value: string) =>
    setFields((f) => ({ ...f, [row]: { ...f[row], [part]: value } }));

  const chip = (on: boolean, label: string, title: string, press: () => void) => (
    <button
      key={label}
      type="button"
      className={"sonvex-filter-toggle" + (on ? " is-on" : "")}
      aria-pressed={on}
      title={title}
      onClick={press}
    >
      {label}
    </button>
  );

  const durationRow = (row: "durMin" | "durMax", name: string) => (
    <div className="sonvex-filter-row">
      <span className="sonvex-filter-row-name">{name}</span>
      {(["minutes", "seconds"] as const).map((part) => (
        <label key={part} className="sonvex-filter-unit">
          <input
            className="sonvex-field sonvex-filter-field font-mono"
            aria-label={`${name} ${part}`}
            inputMode="decimal"
            value={fields[row][part]}
            onChange={(e) => setDur(row, part, e.target.value)}
            onBlur={applyDurations}
            onKeyDown={onEnter(applyDurations)}
          />
          <span className="sonvex-filter-unit-name">{part === "minutes" ? "min" : "sec"}</span>
        </label>
      ))}
    </div>
  );

  const extra = extraChannelCounts(filters);
  return (
    <div className="sonvex-filters" ref={rootRef}>
      <button
        ref={buttonRef}
        type="button"
        className={"sonvex-icon-button sonvex-filters-button" + (groups > 0 ? " is-on" : "")}
        aria-label="Filters"
        aria-haspopup="dialog"
        aria-expanded={open}
        title={triggerTitle(FILTERS_BUTTON_TITLE, open)}
        onClick={toggleOpen}
      >
        <Funnel size={14} />
        {!compact && <span>Filters</span>}
        {groups > 0 && <span className="sonvex-filters-badge font-mono">{groups}</span>}
      </button>
      {open && (
        <div
          className="sonvex-filters-panel"
          role="dialog"
          aria-label="Search filters"
          // The page's shortcuts stay out of the popover.
          onKeyDown={(e) => e.stopPropagation()}
        >
          <section>
            <h3 className="sonvex-label">Sample rate</h3>
            <div className="sonvex-filter-toggles">
              {PRESET_SAMPLE_RATES.map((rate) =>
                chip((current.sampleRates ?? []).includes(rate), `${khzText(rate)}k`, `Exactly ${rate} Hz`, () =>
                  change(toggleRate(current, rate)),
                ),
              )}
            </div>
            <div className="sonvex-filter-row">
              {(["rateMin", "rateMax"] as const).map((k) => (
                <label key={k} className="sonvex-filter-unit">
                  <span className="sonvex-filter-row-name">{k === "rateMin" ? "Min" : "Max"}</span>
                  <input
                    className="sonvex-field sonvex-filter-field font-mono"
                    aria-label={k === "rateMin" ? "Min sample rate (kHz)" : "Max sample rate (kHz)"}
                    placeholder={k === "rateMin" ? "no min" : "no max"}
                    inputMode="decimal"
                    value={fields[k]}
                    onChange={(e) => setFields((f) => ({ ...f, [k]: e.target.value }))}
                    onBlur={applyRates}
                    onKeyDown={onEnter(applyRates)}
                  />
                  <span className="sonvex-filter-unit-name">kHz</span>
                </label>
              ))}
            </div>
          </section>
          <section>
            <h3 className="sonvex-label">Channels</h3>
            <div className="sonvex-filter-toggles">
              {chip((current.channels ?? []).includes(1), "Mono", "1-channel files", () =>
                change(toggleChannel(current, 1)),
              )}
              {chip((current.channels ?? []).includes(2), "Stereo", "2-channel files", () =>
                change(toggleChannel(current, 2)),
              )}
              {chip(current.multichannel === true, "Multichannel", `${MULTICHANNEL_THRESHOLD} or more channels`, () =>
                change(toggleMultichannel(current)),
              )}
            </div>
            <div className="sonvex-filter-row">
              <label className="sonvex-filter-unit">
                <span className="sonvex-filter-row-name">exact count</span>
                <input
                  className="sonvex-field sonvex-filter-field font-mono"
                  aria-label="Exact channel count"
                  placeholder="e.g. 6"
                  inputMode="numeric"
                  value={fields.channels}
                  onChange={(e) => setFields((f) => ({ ...f, channels: e.target.value }))}
                  onBlur={applyChannels}
                  onKeyDown={onEnter(applyChannels)}
                />
              </label>
              {extra && <span className="sonvex-filter-extra font-mono">{extra}</span>}
            </div>
          </section>
          <section>
            <h3 className="sonvex-label">Duration</h3>
            {durationRow("durMin", "Min duration")}
            {durationRow("durMax", "Max duration")}
          </section>
          {error && (
            <p className="sonvex-filter-error" role="alert">
              {error}
            </p>
          )}
          <footer className="sonvex-filter-footer">
            <button
              type="button"
              className="sonvex-text-button"
              disabled={groups === 0}
              onClick={() => {
                setError(null);
                setFields(fieldsFrom(null));
                onChange(null);
              }}
            >
              Clear filters
            </button>
            <button type="button" className="sonvex-primary-button" onClick={() => close(true)}>
              Done
            </button>
          </footer>
        </div>
      )}
    </div>
  );
}
