// A printed key chord. The arrow keys are drawn as icons: the page's fonts
// carry no left and right arrows, and a fallback face draws them too small to
// read. The glyph stays in the text for screen readers and copying.

import { chordParts, type ArrowName } from "../lib/keyboardMap";
import { ArrowDown, ArrowLeft, ArrowRight, ArrowUp } from "./icons";

const ICONS: Record<ArrowName, typeof ArrowLeft> = { left: ArrowLeft, up: ArrowUp, right: ArrowRight, down: ArrowDown };

export function Kbd({ chord }: { chord: string }) {
  return (
    <kbd>
      {chordParts(chord).map((part, i) => {
        if (typeof part === "string") return part;
        const Icon = ICONS[part.arrow];
        return (
          <span key={i} className="sonvex-kbd-arrow" data-arrow={part.arrow}>
            <Icon size={10} weight="bold" aria-hidden />
            <span className="sonvex-sr-only">{part.glyph}</span>
          </span>
        );
      })}
    </kbd>
  );
}
