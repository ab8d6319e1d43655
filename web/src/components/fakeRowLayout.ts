// jsdom lays nothing out. For tests and benchmarks of the results list, this lays out a scroll
// view of a fixed height (the element with data-testid "box") whose list starts 4 px down, with
// rows of a height per density and the density's gap between them, stacked under the list's
// padding.

import { vi } from "vitest";
import type { Density } from "../lib/resultRows";

export const VIEW_PX = 400;
export const LIST_TOP_PX = 4;
export const ROW_HEIGHT_PX: Partial<Record<Density, number>> = { compact: 38, spacious: 58 };
export const ROW_GAP_PX: Partial<Record<Density, number>> = { compact: 2, spacious: 6 };

export interface FakeRowLayout {
  scrollTop(): number;
  setScrollTop(top: number): void;
}

function rect(top: number, height: number): DOMRect {
  return { top, bottom: top + height, height, left: 0, right: 600, width: 600, x: 0, y: top, toJSON: () => ({}) } as DOMRect;
}

/** Installs the layout (undone by vi.restoreAllMocks). */
export function layOutRows(): FakeRowLayout {
  let scrollTop = 0;
  const isBox = (el: Element) => (el as HTMLElement).dataset?.testid === "box";
  vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockImplementation(function (this: HTMLElement) {
    return isBox(this) ? VIEW_PX : 0;
  });
  vi.spyOn(Element.prototype, "scrollTop", "get").mockImplementation(function (this: Element) {
    return isBox(this) ? scrollTop : 0;
  });
  vi.spyOn(Element.prototype, "scrollTop", "set").mockImplementation(function (this: Element, v: number) {
    if (isBox(this)) scrollTop = v;
  });
  vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
    if (isBox(this)) return rect(0, VIEW_PX);
    const list = this.closest("[role=listbox]") as HTMLElement | null;
    if (!list) return rect(0, 0);
    const listTop = LIST_TOP_PX - scrollTop;
    if (this === list) return rect(listTop, 0);
    if (this.parentElement !== list) return rect(0, 0);
    const density = list.dataset.density as Density;
    const i = Array.prototype.indexOf.call(list.children, this);
    const pitch = ROW_HEIGHT_PX[density]! + ROW_GAP_PX[density]!;
    return rect(listTop + parseFloat(list.style.paddingTop || "0") + i * pitch, ROW_HEIGHT_PX[density]!);
  });
  return {
    scrollTop: () => scrollTop,
    setScrollTop: (top) => {
      scrollTop = top;
    },
  };
}
