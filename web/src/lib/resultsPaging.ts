// When scrolling the results asks for the next page: while browsing, once the
// scroll position comes within 200 px of the end. A search pages with its own
// "Load More" button instead.

export const LOAD_MORE_DISTANCE_PX = 200;

export interface ScrollMetrics {
  scrollHeight: number;
  scrollTop: number;
  clientHeight: number;
}

export function scrollLoadsMore(m: ScrollMetrics, searching: boolean): boolean {
  if (searching) return false;
  return m.scrollHeight - m.scrollTop - m.clientHeight < LOAD_MORE_DISTANCE_PX;
}
