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
    fireEvent.click(screen.getByRole("menuitemradio", { name: "200" }));
    expect(props.onResultLimitChange).toHaveBeenCalledWith(200);
    expect(screen.queryByRole("menu")).toBeNull();
  });
});
