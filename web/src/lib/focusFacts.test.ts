import { afterEach, describe, expect, it } from "vitest";
import { focusFacts } from "./focusFacts";

afterEach(() => {
  document.body.innerHTML = "";
});

function focusIn(html: string): HTMLElement {
  document.body.innerHTML = html;
  return document.querySelector<HTMLElement>("[data-active]")!;
}

describe("what the focused element means for shortcuts", () => {
  it.each([
    { name: "a text input", html: '<input data-active type="text">', typing: true, interactive: false, slider: false },
    { name: "an input without a type", html: "<input data-active>", typing: true, interactive: false, slider: false },
    { name: "a number input", html: '<input data-active type="number">', typing: true, interactive: false, slider: false },
    { name: "a search input", html: '<input data-active type="search">', typing: true, interactive: false, slider: false },
    { name: "a text area", html: "<textarea data-active></textarea>", typing: true, interactive: false, slider: false },
    { name: "a check box", html: '<input data-active type="checkbox">', typing: false, interactive: false, slider: false },
    { name: "a range slider", html: '<input data-active type="range">', typing: false, interactive: true, slider: true },
    { name: "a select box", html: "<select data-active></select>", typing: false, interactive: true, slider: false },
    { name: "a button in a dialog", html: '<div role="dialog"><button data-active></button></div>', typing: false, interactive: true, slider: false },
    { name: "an item in a menu", html: '<div role="menu"><div data-active></div></div>', typing: false, interactive: true, slider: false },
    { name: "an option in a list box", html: '<ul role="listbox"><li data-active></li></ul>', typing: false, interactive: true, slider: false },
    { name: "the results list, driven by the page's keys", html: '<div role="listbox" data-sonvex-results tabindex="-1" data-active></div>', typing: false, interactive: false, slider: false },
    { name: "a plain button", html: "<button data-active></button>", typing: false, interactive: false, slider: false },
  ])("$name", ({ html, typing, interactive, slider }) => {
    const f = focusFacts(focusIn(html), null, "");
    expect({ typing: f.typing, interactive: f.interactiveFocused, slider: f.sliderFocused }).toEqual({
      typing,
      interactive,
      slider,
    });
  });

  it("an editable element owns its keys", () => {
    const el = focusIn('<div data-active contenteditable="true"></div>');
    // jsdom does not compute isContentEditable.
    Object.defineProperty(el, "isContentEditable", { value: true });
    expect(focusFacts(el, null, "").interactiveFocused).toBe(true);
  });

  it("nothing focused is neither typing nor interactive", () => {
    const f = focusFacts(null, document.createElement("input"), "");
    expect([f.typing, f.interactiveFocused, f.sliderFocused, f.typingInSearch]).toEqual([false, false, false, false]);
    expect(() => f.blurInput()).not.toThrow();
  });

  it("knows the search field and a text selection, and blurs what has the focus", () => {
    const field = focusIn('<input data-active type="text">');
    field.focus();
    const f = focusFacts(field, field, "door");
    expect([f.typingInSearch, f.hasTextSelection]).toEqual([true, true]);
    expect(focusFacts(field, null, "").typingInSearch).toBe(false);
    f.blurInput();
    expect(document.activeElement).not.toBe(field);
  });
});
