// What the focused element means for the page's shortcuts: whether the user is
// typing, working a control that owns its keys, or in the search field.

export interface FocusFacts {
  /** A text or number input or a text area. */
  typing: boolean;
  /** A select box, range slider or editable element, or anything inside a dialog, menu or list box. */
  interactiveFocused: boolean;
  sliderFocused: boolean;
  typingInSearch: boolean;
  hasTextSelection: boolean;
  blurInput(): void;
}

export function focusFacts(active: HTMLElement | null, searchField: HTMLElement | null, selectedText: string): FocusFacts {
  const tag = active?.tagName;
  const typing =
    tag === "TEXTAREA" ||
    (tag === "INPUT" && ["text", "number", "search", ""].includes((active as HTMLInputElement).type ?? ""));
  // The results list is a list box only for screen readers: the page's own keys drive it.
  const role = active?.closest?.('[role="dialog"], [role="menu"], [role="listbox"]:not([data-sonvex-results])');
  const sliderFocused = tag === "INPUT" && (active as HTMLInputElement).type === "range";
  return {
    typing,
    interactiveFocused: tag === "SELECT" || sliderFocused || !!active?.isContentEditable || !!role,
    sliderFocused,
    typingInSearch: active === searchField,
    hasTextSelection: selectedText !== "",
    blurInput: () => active?.blur(),
  };
}
