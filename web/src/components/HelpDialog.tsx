// The keyboard shortcuts by group, then the query syntax help.

import { chordLabel, QUERY_SYNTAX_HELP, QUERY_SYNTAX_NOTES, shortcutsByGroup } from "../lib/keyboardMap";
import { Modal } from "./Modal";
import { Kbd } from "./Kbd";

export function HelpDialog({ onClose }: { onClose: () => void }) {
  const sections = shortcutsByGroup();
  return (
    <Modal label="Keyboard shortcuts" title="Keyboard Shortcuts" onClose={onClose} className="sonvex-help">
      <div className="sonvex-help-columns">
        {sections.map(({ group, entries }) => (
          <section key={group} className="sonvex-help-section">
            <h3>{group}</h3>
            <ul>
              {entries.map((e) => (
                <li key={e.action}>
                  <div className="sonvex-help-row">
                    <span>{e.label}</span>
                    <Kbd chord={chordLabel(e.action)} />
                  </div>
                  {e.note && <div className="sonvex-help-note">{e.note}</div>}
                </li>
              ))}
            </ul>
          </section>
        ))}
        <section className="sonvex-help-section">
          <h3>Search Syntax</h3>
          <ul>
            {QUERY_SYNTAX_HELP.map((s) => (
              <li key={s.form}>
                <div className="sonvex-help-row">
                  <code>{s.form}</code>
                  <span className="sonvex-help-syntax-label">{s.label}</span>
                </div>
              </li>
            ))}
          </ul>
          {QUERY_SYNTAX_NOTES.map((n) => (
            <p key={n} className="sonvex-help-note">
              {n}
            </p>
          ))}
        </section>
      </div>
    </Modal>
  );
}
