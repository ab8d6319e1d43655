// The six on/off preferences by group.

import { chordLabel } from "../lib/keyboardMap";
import { preferenceCheckboxName, preferencesByGroup, type PreferenceKey, type PreferenceValues } from "../lib/preferences";
import { Modal } from "./Modal";
import { Kbd } from "./Kbd";

export interface PreferencesDialogProps {
  values: PreferenceValues;
  onToggle: (key: PreferenceKey) => void;
  onClose: () => void;
}

export function PreferencesDialog({ values, onToggle, onClose }: PreferencesDialogProps) {
  return (
    <Modal
      label="Preferences"
      title={
        <>
          Preferences <Kbd chord={chordLabel("togglePreferences")} />
        </>
      }
      onClose={onClose}
      className="sonvex-preferences"
    >
      {preferencesByGroup().map(({ group, entries }) => (
        <section key={group} className="sonvex-help-section">
          <h3>{group}</h3>
          {entries.map((e) => (
            <label key={e.key} className="sonvex-pref-row">
              <span className="sonvex-pref-text">
                <span className="sonvex-pref-label">
                  {e.label}
                  {e.action && <Kbd chord={chordLabel(e.action)} />}
                </span>
                <span className="sonvex-pref-description">{e.description}</span>
              </span>
              <input
                type="checkbox"
                className="sonvex-checkbox"
                checked={values[e.key]}
                aria-label={preferenceCheckboxName(e, values[e.key])}
                onChange={() => onToggle(e.key)}
                onKeyDown={(ev) => {
                  // Space toggles the box and stays here.
                  if (ev.key === " " && !ev.metaKey && !ev.ctrlKey && !ev.altKey) ev.stopPropagation();
                }}
              />
            </label>
          ))}
        </section>
      ))}
    </Modal>
  );
}
