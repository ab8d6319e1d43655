// A native tooltip is a small window the desktop draws under the pointer, above the page, where
// the page cannot move it. One from the control that opened a menu or popover would cover what it
// opened, and one on a menu entry would cover the entries below it. So a trigger has no tooltip
// while what it opened shows, and menu entries describe themselves to assistive technology
// (`aria-description`) instead of with a tooltip.

/** A trigger's tooltip: none while its menu or popover is open. */
export function triggerTitle(title: string | undefined, open: boolean): string | undefined {
  return open ? undefined : title;
}
