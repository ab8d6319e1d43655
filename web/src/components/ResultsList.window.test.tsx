import { act, fireEvent, render } from "@testing-library/react";
import { useRef } from "react";
import { vi } from "vitest";
import { ROW_OVERSCAN } from "../lib/rowWindow";
import { row } from "./fakeAppServices";
import { layOutRows, VIEW_PX, type FakeRowLayout } from "./fakeRowLayout";
import { ResultsList, type ResultsListProps } from "./ResultsList";

// jsdom has no PointerEvent; a MouseEvent carries the fields the rows read.
if (typeof window.PointerEvent === "undefined") {
  (window as unknown as { PointerEvent: typeof MouseEvent }).PointerEvent = class extends MouseEvent {} as never;
}

let layout: FakeRowLayout;
beforeEach(() => {
  layout = layOutRows();
});
afterEach(() => vi.restoreAllMocks());

const rows = Array.from({ length: 10_000 }, (_, i) => row(i + 1));

function Pane(props: Partial<ResultsListProps>) {
  const box = useRef<HTMLDivElement>(null);
  return (
    <div data-testid="box" ref={box}>
      <ResultsList
        results={rows}
        scrollContainerRef={box}
        onSelect={vi.fn()}
        onPreview={vi.fn()}
        onActivate={vi.fn()}
        onTempPreview={vi.fn()}
        onEndTempPreview={vi.fn()}
        onToggleSelect={vi.fn()}
        onExtendSelect={vi.fn()}
        {...props}
      />
    </div>
  );
}

const drawnIds = () =>
  Array.from(document.querySelectorAll("[role=listbox] > [data-file-id]")).map((e) => Number(e.getAttribute("data-file-id")));
const list = () => document.querySelector("[role=listbox]") as HTMLElement;
const box = () => document.querySelector("[data-testid=box]") as HTMLElement;
const scrollTo = (top: number) =>
  act(() => {
    layout.setScrollTop(top);
    fireEvent.scroll(box());
  });
const range = (from: number, to: number) => Array.from({ length: to - from }, (_, i) => from + i);

describe("a long result list draws the rows in view", () => {
  it("draws the rows in view and a few more, and keeps the space of the others", () => {
    render(<Pane />);
    // Ten 40 px rows fill the 400 px view.
    expect(drawnIds()).toEqual(range(1, 11 + ROW_OVERSCAN));
    expect(list().style.paddingTop).toBe("0px");
    expect(list().style.paddingBottom).toBe(`${(10_000 - 10 - ROW_OVERSCAN) * 40}px`);
  });

  it("scrolling draws the rows it reaches, with their marks and their own indexes", () => {
    const onPreview = vi.fn();
    render(<Pane auditionedIds={new Set([5003])} selectedIds={new Set([5001, 5002])} activeFileId={5004} onPreview={onPreview} />);
    scrollTo(4 + 5000 * 40);
    expect(drawnIds()).toEqual(range(5001 - ROW_OVERSCAN, 5011 + ROW_OVERSCAN));
    expect(list().style.paddingTop).toBe(`${(5000 - ROW_OVERSCAN) * 40}px`);
    const el = (id: number) => document.querySelector(`[data-file-id="${id}"]`) as HTMLElement;
    expect(el(5003).hasAttribute("data-auditioned")).toBe(true);
    expect([5001, 5002, 5003].map((id) => el(id).hasAttribute("data-selected"))).toEqual([true, true, false]);
    expect(el(5004).hasAttribute("data-active")).toBe(true);
    fireEvent.pointerDown(el(5003), { button: 0, clientX: 10, clientY: 10 });
    fireEvent.pointerUp(el(5003), { button: 0, clientX: 10, clientY: 10 });
    expect(onPreview).toHaveBeenCalledWith(expect.objectContaining({ id: 5003 }), 5002);
  });

  it("keyboard focus on a row that is not drawn scrolls to it, nearest edge first", () => {
    const { rerender } = render(<Pane focusedIndex={null} />);
    rerender(<Pane focusedIndex={7000} />);
    // Below the view: its bottom edge comes to the view's bottom.
    expect(layout.scrollTop()).toBe(4 + 7001 * 40 - VIEW_PX);
    expect(document.querySelector("[data-focused]")?.getAttribute("data-file-id")).toBe("7001");
    rerender(<Pane focusedIndex={100} />);
    // Above the view: its top edge comes to the view's top.
    expect(layout.scrollTop()).toBe(4 + 100 * 40);
    expect(document.querySelector("[data-focused]")?.getAttribute("data-file-id")).toBe("101");
  });

  it("a row zoom measures the new rows and keeps the scroll height theirs", () => {
    const { rerender } = render(<Pane density="compact" />);
    rerender(<Pane density="spacious" />);
    // 58 px rows with 6 px between them: seven of them reach into the 400 px view, and the rows
    // not drawn keep 64 px each.
    const drawn = drawnIds();
    expect(drawn.slice(0, 7)).toEqual(range(1, 8));
    expect(list().style.paddingBottom).toBe(`${(10_000 - drawn.length) * 64}px`);
    scrollTo(4 + 5000 * 64);
    expect(drawnIds()).toEqual(range(5001 - ROW_OVERSCAN, 5008 + ROW_OVERSCAN));
    expect(list().style.paddingTop).toBe(`${(5000 - ROW_OVERSCAN) * 64}px`);
  });
});
