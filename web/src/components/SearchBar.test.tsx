import { act, fireEvent, render, screen } from "@testing-library/react";
import { vi } from "vitest";
import { SearchBar, type SearchBarProps } from "./SearchBar";

function setup(over: Partial<SearchBarProps> = {}) {
  const props: SearchBarProps = {
    query: "",
    onQueryChange: vi.fn(),
    onAudioDrop: vi.fn(),
    onClear: vi.fn(),
    loading: false,
    isSearching: false,
    audioFileName: null,
    audioEngineWarming: false,
    searchError: null,
    resultLimit: 50,
    onResultLimitChange: vi.fn(),
    alpha: 0.6,
    onAlphaChange: vi.fn(),
    scopeLabel: null,
    onClearScope: vi.fn(),
    isLocked: false,
    lockLabels: [],
    onPushLock: vi.fn(),
    onPopLock: vi.fn(),
    onReleaseLock: vi.fn(),
    onJumpToLock: vi.fn(),
    randomize: false,
    onToggleRandomize: vi.fn(),
    onReRoll: vi.fn(),
    auditionedCount: 0,
    onClearAuditioned: vi.fn(),
    fastPreview: false,
    onToggleFastPreview: vi.fn(),
    selectionCount: 0,
    transferProgress: null,
    ...over,
  };
  const view = render(<SearchBar {...props} />);
  return { props, ...view };
}

const field = () => screen.getByRole("textbox", { name: "Search" });
const drop = (el: Element, file: File) => fireEvent.drop(el, { dataTransfer: { files: [file] } });

describe("search bar", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("hands a typed text over 300 ms after the last key, and an emptied field at once", () => {
    const { props } = setup();
    fireEvent.change(field(), { target: { value: "ra" } });
    fireEvent.change(field(), { target: { value: "rain" } });
    act(() => void vi.advanceTimersByTime(299));
    expect(props.onQueryChange).not.toHaveBeenCalled();
    act(() => void vi.advanceTimersByTime(1));
    expect(props.onQueryChange).toHaveBeenCalledWith("rain");
    fireEvent.change(field(), { target: { value: "" } });
    expect(props.onQueryChange).toHaveBeenLastCalledWith("");
    expect(props.onQueryChange).toHaveBeenCalledTimes(2);
  });

  it("keys typed after emptying the field survive the controller's late empty query", () => {
    const { props, rerender } = setup({ query: "tone", isSearching: true });
    fireEvent.change(field(), { target: { value: "" } });
    fireEvent.change(field(), { target: { value: "01" } });
    // The page renders the emptied query only now, after the keys.
    rerender(<SearchBar {...props} query="" isSearching={false} />);
    expect((field() as HTMLInputElement).value).toBe("01");
    act(() => void vi.advanceTimersByTime(300));
    expect(props.onQueryChange).toHaveBeenLastCalledWith("01");
  });

  it("a search by example shows the example box with the blend held at 100 and disabled", () => {
    setup({ audioFileName: "boom.wav", isSearching: true });
    expect(screen.getByTestId("example-box").textContent).toBe("Similar to:\u00a0boom.wav");
    const slider = screen.getByRole("slider", { name: "Search blend" }) as HTMLInputElement;
    expect(slider.value).toBe("100");
    expect(slider.disabled).toBe(true);
    expect(screen.queryByRole("textbox", { name: "Search" })).toBeNull();
  });

  it("the field comes back once the example search is locked under its own name", () => {
    setup({ audioFileName: "boom.wav", isSearching: true, isLocked: true, lockLabels: ["boom.wav"] });
    expect(screen.getByRole("textbox", { name: "Search" })).toBeTruthy();
  });

  it.each([
    ["notes.txt", "text/plain", false],
    ["BOOM.AIFF", "", true],
    ["clip", "audio/flac", true],
  ])("dropping %s (%s) starts a search by example: %s", (name, type, expected) => {
    const file = new File(["x"], name, { type });
    const { props } = setup();
    drop(field().closest(".sonvex-query")!, file);
    expect((props.onAudioDrop as ReturnType<typeof vi.fn>).mock.calls.length > 0).toBe(expected);
  });

  it.each([
    ["150", 1],
    ["42", 0.42],
    ["4a2", 0.42],
  ])("typing %s in the percentage sets the blend to %s", (text, alpha) => {
    const { props } = setup();
    fireEvent.click(screen.getByRole("button", { name: "60%" }));
    const edit = screen.getByRole("textbox", { name: "Sonic weight percentage" });
    fireEvent.change(edit, { target: { value: text } });
    fireEvent.keyDown(edit, { key: "Enter" });
    expect(props.onAlphaChange).toHaveBeenCalledWith(alpha);
  });

  it("an empty percentage leaves the blend alone", () => {
    const { props } = setup();
    fireEvent.click(screen.getByRole("button", { name: "60%" }));
    const edit = screen.getByRole("textbox", { name: "Sonic weight percentage" });
    fireEvent.change(edit, { target: { value: "" } });
    fireEvent.keyDown(edit, { key: "Enter" });
    expect(props.onAlphaChange).not.toHaveBeenCalled();
  });

  it("shows NOT hints for the text being typed", () => {
    setup();
    fireEvent.change(field(), { target: { value: "rain NOT thunder not wind" } });
    expect(screen.getByText("Excluding thunder")).toBeTruthy();
    expect(screen.getByText(/Did you mean NOT wind\?/)).toBeTruthy();
  });

  it("stops at the service's caps, says which one, and hands over only what fits", () => {
    const { props } = setup();
    const words = Array.from({ length: 32 }, (_, i) => `w${i}`).join(" ");
    fireEvent.change(field(), { target: { value: words + " kick" } });
    expect((field() as HTMLInputElement).value).toBe(words + " ");
    expect(screen.getByText("A search holds at most 32 different words")).toBeTruthy();
    act(() => void vi.advanceTimersByTime(300));
    expect(props.onQueryChange).toHaveBeenLastCalledWith(words + " ");

    fireEvent.change(field(), { target: { value: "kick ".repeat(5000) } });
    expect((field() as HTMLInputElement).value).toHaveLength(1000);
    expect(screen.getByText("A search holds at most 1000 characters")).toBeTruthy();
    act(() => void vi.advanceTimersByTime(300));
    expect(props.onQueryChange).toHaveBeenLastCalledWith("kick ".repeat(200));

    fireEvent.change(field(), { target: { value: "kick" } });
    expect(screen.queryByText(/A search holds at most/)).toBeNull();
  });

  it("chips lift exclusions, clear the scope and clear heard marks", () => {
    const onLift = vi.fn();
    const { props } = setup({
      scopeLabel: "SFX › Doors",
      exclusionChips: [{ key: "k", label: "SFX › Junk", onLift }],
      auditionedCount: 3,
    });
    fireEvent.click(screen.getByRole("button", { name: "Include SFX › Junk again" }));
    expect(onLift).toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "Clear scope: SFX › Doors" }));
    expect(props.onClearScope).toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "Clear 3 heard" }));
    expect(props.onClearAuditioned).toHaveBeenCalled();
  });

  it("the result count menu is usable only while searching and sets the chosen limit", () => {
    const { props, rerender } = setup();
    expect((screen.getByRole("button", { name: "Result count" }) as HTMLButtonElement).disabled).toBe(true);
    rerender(<SearchBar {...props} isSearching />);
    fireEvent.click(screen.getByRole("button", { name: "Result count" }));
    // No tooltip over the open menu: neither the button's nor an entry's.
    expect(screen.getByRole("button", { name: "Result count" }).hasAttribute("title")).toBe(false);
    expect(screen.getByRole("menu").querySelectorAll("[title]")).toHaveLength(0);
    expect(screen.getByRole("menuitemradio", { name: "200" }).getAttribute("aria-description")).toBe("Show up to 200 results");
    fireEvent.click(screen.getByRole("menuitemradio", { name: "200" }));
    expect(props.onResultLimitChange).toHaveBeenCalledWith(200);
    expect(screen.queryByRole("menu")).toBeNull();
  });
});

describe("chip row under a narrow bar", () => {
  let rowWidth = 0;
  let labelBox = 90;
  const widths: [string, () => number][] = [
    ["sonvex-chips-left", () => rowWidth],
    ["sonvex-row-label", () => 40],
    ["sonvex-chip-label", () => 90],
    ["sonvex-chip", () => 120],
  ];
  const widthOf = (el: Element) => widths.find(([c]) => el.classList.contains(c))?.[1]() ?? 0;
  beforeEach(() => {
    vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
      return { width: widthOf(this), height: 20, x: 0, y: 0, top: 0, left: 0, right: 0, bottom: 0, toJSON: () => null };
    });
    vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockImplementation(function (this: HTMLElement) {
      return this.classList.contains("sonvex-chip-label") ? labelBox : 0;
    });
    vi.spyOn(HTMLElement.prototype, "scrollWidth", "get").mockImplementation(function (this: HTMLElement) {
      return this.classList.contains("sonvex-chip-label") ? 60 : 0;
    });
  });
  afterEach(() => {
    vi.restoreAllMocks();
    labelBox = 90;
  });

  const chips = (n: number) => Array.from({ length: n }, (_, i) => ({ key: "k" + i, label: "Lib › f" + i, onLift: vi.fn() }));
  const left = () => document.querySelector(".sonvex-chips-left")!;

  it("hides the Scope: and Excluded: labels once the shrunk chips no longer fit, re-measuring as chips change", () => {
    // Scope: 40 + chip 30 + Excluded: 40 + chip 30 = 140 px at the least.
    rowWidth = 180;
    const { props, rerender } = setup({ scopeLabel: "SFX", exclusionChips: chips(1) });
    expect(left().classList.contains("is-tight")).toBe(false);
    expect(screen.getByText("Scope:")).toBeTruthy();
    // Two more exclusions need 200 px.
    rerender(<SearchBar {...props} exclusionChips={chips(3)} />);
    expect(left().classList.contains("is-tight")).toBe(true);
    rerender(<SearchBar {...props} exclusionChips={chips(1)} />);
    expect(left().classList.contains("is-tight")).toBe(false);
  });

  it.each([
    [15, true],
    [16, false],
  ])("a chip's label in a %i px box with overflowing text hides: %s", (box, hidden) => {
    rowWidth = 1000;
    labelBox = box;
    setup({ scopeLabel: "SFX" });
    expect(screen.getByText("SFX").classList.contains("is-hidden")).toBe(hidden);
  });
});

describe("search-within lock options", () => {
  const lockOptions = () => screen.getByRole("button", { name: "Lock options" }) as HTMLButtonElement;

  it.each([
    ["not searching", { isSearching: false, isLocked: true, lockLabels: ["rain"] }, false],
    ["searching without a layer", { isSearching: true }, false],
    ["searching with a layer", { isSearching: true, isLocked: true, lockLabels: ["rain"] }, true],
  ])("the button is enabled only while %s", (_what, over, enabled) => {
    setup(over);
    expect(lockOptions().disabled).toBe(!enabled);
    expect(lockOptions().title).toBe(
      enabled
        ? "Lock options: release a layer, release all, or lock again (also right-click)"
        : "Lock options appear once a layer is locked",
    );
  });

  it("opens the menu from the keyboard; a choice acts and returns focus to the lock button", () => {
    const { props } = setup({ isSearching: true, isLocked: true, lockLabels: ["rain"] });
    fireEvent.click(lockOptions());
    const menu = screen.getByRole("menu", { name: "Search-within lock options" });
    expect(document.activeElement?.textContent).toContain("Release current term");
    fireEvent.keyDown(menu, { key: "ArrowDown" });
    expect(document.activeElement?.textContent).toContain("Release all");
    fireEvent.click(document.activeElement!);
    expect(props.onReleaseLock).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("menu")).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Lock results" }));
  });

  it("Escape closes the menu and puts focus back on its button", () => {
    setup({ isSearching: true, isLocked: true, lockLabels: ["rain"] });
    fireEvent.click(lockOptions());
    fireEvent.keyDown(screen.getByRole("menu"), { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
    expect(document.activeElement).toBe(lockOptions());
  });

  it("the result-count menu gives focus back to its button too", () => {
    const { props } = setup({ isSearching: true });
    const button = screen.getByRole("button", { name: "Result count" });
    fireEvent.click(button);
    fireEvent.click(screen.getByRole("menuitemradio", { name: "200" }));
    expect(props.onResultLimitChange).toHaveBeenCalledWith(200);
    expect(document.activeElement).toBe(button);
    fireEvent.click(button);
    fireEvent.keyDown(screen.getByRole("menu"), { key: "Escape" });
    expect(document.activeElement).toBe(button);
  });

  it("shows a chip per filter that hands the record without it, and Clear filters only with two or more", () => {
    const onFiltersChange = vi.fn();
    const { rerender, props } = setup({ filters: { sampleRates: [48000] }, onFiltersChange });
    const chip = screen.getByRole("button", { name: "Remove 48 kHz filter" });
    expect(chip.closest(".sonvex-chip")?.getAttribute("title")).toBe("48 kHz - Only files sampled at exactly 48000 Hz");
    expect(screen.queryByRole("button", { name: "Clear filters" })).toBeNull();
    fireEvent.click(chip);
    expect(onFiltersChange).toHaveBeenLastCalledWith({ sampleRates: [] });

    rerender(<SearchBar {...props} filters={{ channels: [1], durationMax: 1 }} />);
    expect(screen.getByRole("button", { name: "Remove Mono filter" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Remove ≤ 0m 01s filter" })).toBeTruthy();
    const clear = screen.getByRole("button", { name: "Clear filters" });
    expect(clear.title).toBe("Remove every property filter");
    fireEvent.click(clear);
    expect(onFiltersChange).toHaveBeenLastCalledWith(null);
  });
});

describe("the percentage editor", () => {
  it("Escape closes it without a change and never reaches the page's shortcuts", () => {
    const pageKeys = vi.fn();
    document.addEventListener("keydown", pageKeys);
    try {
      const { props } = setup();
      fireEvent.click(screen.getByRole("button", { name: "60%" }));
      const edit = screen.getByRole("textbox", { name: "Sonic weight percentage" });
      fireEvent.change(edit, { target: { value: "25" } });
      fireEvent.keyDown(edit, { key: "Escape" });
      expect(screen.queryByRole("textbox", { name: "Sonic weight percentage" })).toBeNull();
      expect(screen.getByRole("button", { name: "60%" })).toBeTruthy();
      expect(props.onAlphaChange).not.toHaveBeenCalled();
      expect(pageKeys).not.toHaveBeenCalled();
    } finally {
      document.removeEventListener("keydown", pageKeys);
    }
  });

  it("leaving the field sets what was typed", () => {
    const { props } = setup();
    fireEvent.click(screen.getByRole("button", { name: "60%" }));
    const edit = screen.getByRole("textbox", { name: "Sonic weight percentage" });
    fireEvent.change(edit, { target: { value: "25" } });
    fireEvent.blur(edit);
    expect(props.onAlphaChange).toHaveBeenCalledWith(0.25);
  });
});

describe("double-clicking the search box", () => {
  const zone = () => document.querySelector(".sonvex-query")!;

  it.each([
    { name: "a search is shown", over: { isSearching: true, query: "rain" }, typed: null, clears: true },
    { name: "only a search-within layer is left", over: { isLocked: true, lockLabels: ["rain"] }, typed: null, clears: true },
    { name: "only typed text is there", over: {}, typed: "thun", clears: true },
    { name: "there is nothing to clear", over: {}, typed: null, clears: false },
  ])("clears when $name: $clears", ({ over, typed, clears }) => {
    vi.useFakeTimers();
    try {
      const { props } = setup(over);
      if (typed) fireEvent.change(field(), { target: { value: typed } });
      fireEvent.doubleClick(zone());
      expect(props.onClear).toHaveBeenCalledTimes(clears ? 1 : 0);
      if (clears) expect((field() as HTMLInputElement).value).toBe("");
      // The typed text's pending hand-over was cancelled with it.
      act(() => void vi.advanceTimersByTime(1000));
      expect(props.onQueryChange).not.toHaveBeenCalledWith(typed ?? "never");
    } finally {
      vi.useRealTimers();
    }
  });

  it("does not clear while the user selects text in the focused field", () => {
    const { props } = setup({ isSearching: true, query: "heavy rain" });
    const input = field() as HTMLInputElement;
    input.focus();
    input.setSelectionRange(0, 5);
    fireEvent.doubleClick(input);
    expect(props.onClear).not.toHaveBeenCalled();
    input.setSelectionRange(3, 3);
    fireEvent.doubleClick(input);
    expect(props.onClear).toHaveBeenCalledTimes(1);
  });
});

describe("a result row dropped on the search box", () => {
  const dropRow = () => fireEvent.drop(document.querySelector(".sonvex-query")!, { dataTransfer: { files: [] } });
  const settle = () => act(async () => {});
  // The service's stream reply, with a body of the page's own Blob type.
  const reply = (bytes: number[], type: string) =>
    ({ ok: true, status: 200, headers: new Headers({ "content-type": type }), blob: async () => new Blob([new Uint8Array(bytes)]) }) as unknown as Response;

  it("searches by the row's sound: its bytes from the service, named after the file", async () => {
    const fetchFileBytes = vi.fn(async () => reply([1, 2, 3], "audio/flac"));
    const { props } = setup({ draggedRow: () => ({ id: 42, relative_path: "Doors/Wood/creak 2.flac" }), fetchFileBytes });
    dropRow();
    await settle();
    expect(fetchFileBytes).toHaveBeenCalledWith(42);
    const file = (props.onAudioDrop as ReturnType<typeof vi.fn>).mock.calls[0][0] as File;
    expect(file.name).toBe("creak 2.flac");
    expect(file.type).toBe("audio/flac");
    const bytes = await new Promise<ArrayBuffer>((resolve) => {
      const reader = new FileReader();
      reader.onload = () => resolve(reader.result as ArrayBuffer);
      reader.readAsArrayBuffer(file);
    });
    expect(new Uint8Array(bytes)).toEqual(new Uint8Array([1, 2, 3]));
  });

  it("a row without a name in its path is called audio.wav", async () => {
    const fetchFileBytes = vi.fn(async () => reply([9], "audio/wav"));
    const { props } = setup({ draggedRow: () => ({ id: 7, relative_path: "" }), fetchFileBytes });
    dropRow();
    await settle();
    expect(((props.onAudioDrop as ReturnType<typeof vi.fn>).mock.calls[0][0] as File).name).toBe("audio.wav");
  });

  it.each([
    { name: "a refused fetch", fetch: async () => new Response("gone", { status: 404 }) },
    { name: "a failed fetch", fetch: async (): Promise<Response> => Promise.reject(new TypeError("network down")) },
  ])("$name does nothing", async ({ fetch }) => {
    const { props } = setup({ draggedRow: () => ({ id: 7, relative_path: "a.wav" }), fetchFileBytes: vi.fn(fetch) });
    dropRow();
    await settle();
    expect(props.onAudioDrop).not.toHaveBeenCalled();
  });

  it("a drop with no row being dragged fetches nothing", async () => {
    const fetchFileBytes = vi.fn();
    setup({ draggedRow: () => null, fetchFileBytes });
    dropRow();
    await settle();
    expect(fetchFileBytes).not.toHaveBeenCalled();
  });
});
