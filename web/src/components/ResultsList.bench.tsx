// The results list with 10,000 rows: mounting it, scrolling through all of it one view at a time,
// and moving the keyboard focus, with only the rows in view drawn against every row drawn (the
// list as it was before it drew a window). Both run in the same process on jsdom, which lays
// nothing out: the layout comes from fakeRowLayout, and the cost measured is React's and the
// DOM's, not the browser's style, layout and paint (which a list of every row pays on each scroll
// and each change of a row's look, and jsdom does not).
// Run with `npm run bench`.

import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { useRef } from "react";
import { afterAll, beforeAll, bench, describe, vi } from "vitest";
import { row } from "./fakeAppServices";
import { layOutRows, LIST_TOP_PX, ROW_GAP_PX, ROW_HEIGHT_PX, VIEW_PX, type FakeRowLayout } from "./fakeRowLayout";
import { ResultsList } from "./ResultsList";

// Every row drawn: the window covers the whole list and nothing follows the scroll position.
let everyRow = false;
vi.mock("../hooks/useRowWindow", async (importOriginal) => {
  const real = await importOriginal<typeof import("../hooks/useRowWindow")>();
  return {
    ...real,
    useRowWindow: (...args: Parameters<typeof real.useRowWindow>) => {
      const [count, boxRef, ...rest] = args;
      const view = real.useRowWindow(count, everyRow ? undefined : boxRef, ...rest);
      return everyRow ? { ...view, window: { start: 0, end: count }, padding: { top: 0, bottom: 0 } } : view;
    },
  };
});

const ROWS = Array.from({ length: 10_000 }, (_, i) => row(i + 1));
const noop = () => {};
const PITCH = ROW_HEIGHT_PX.compact! + ROW_GAP_PX.compact!;

function Pane({ focusedIndex = null }: { focusedIndex?: number | null }) {
  const box = useRef<HTMLDivElement>(null);
  return (
    <div data-testid="box" ref={box}>
      <ResultsList
        results={ROWS}
        scrollContainerRef={box}
        focusedIndex={focusedIndex}
        auditionedIds={new Set([5, 500, 5000])}
        onSelect={noop}
        onPreview={noop}
        onActivate={noop}
        onTempPreview={noop}
        onEndTempPreview={noop}
        onToggleSelect={noop}
        onExtendSelect={noop}
      />
    </div>
  );
}

function mount() {
  return render(<Pane />);
}

// ArrowDown twenty times from the first row: the list is drawn again for each move.
async function moveFocus() {
  const { rerender } = mount();
  await breathe();
  for (let i = 0; i < 20; i++) act(() => rerender(<Pane focusedIndex={i} />));
}

async function scrollThrough(layout: FakeRowLayout) {
  const box = document.querySelector("[data-testid=box]") as HTMLElement;
  for (let top = 0, step = 0; top <= LIST_TOP_PX + ROWS.length * PITCH - VIEW_PX; top += VIEW_PX, step++) {
    act(() => {
      layout.setScrollTop(top);
      fireEvent.scroll(box);
    });
    if (step % 100 === 99) await breathe();
  }
}

// Lets the worker answer the test runner between the long synchronous steps (it gives up on a
// worker silent for a minute).
const breathe = () => new Promise<void>((resolve) => setImmediate(resolve));

let layout: FakeRowLayout;
beforeAll(() => {
  layout = layOutRows();
});
afterAll(() => vi.restoreAllMocks());

// Drawing every row takes seconds on jsdom: a few runs of it, more of the window.
const everyRowRuns = { iterations: 2, warmupIterations: 0, time: 0 };
const windowRuns = { iterations: 10, warmupIterations: 1, time: 0 };

describe("mount 10,000 rows", () => {
  bench("every row drawn", async () => {
    everyRow = true;
    mount();
    await breathe();
    cleanup();
  }, everyRowRuns);
  bench("rows in view drawn", async () => {
    everyRow = false;
    mount();
    await breathe();
    cleanup();
  }, windowRuns);
});

describe("scroll through 10,000 rows, one view at a time", () => {
  bench("every row drawn", async () => {
    everyRow = true;
    mount();
    await breathe();
    await scrollThrough(layout);
    cleanup();
    layout.setScrollTop(0);
  }, everyRowRuns);
  bench("rows in view drawn", async () => {
    everyRow = false;
    mount();
    await breathe();
    await scrollThrough(layout);
    cleanup();
    layout.setScrollTop(0);
  }, windowRuns);
});

describe("move the keyboard focus down 20 rows of 10,000", () => {
  bench("every row drawn", async () => {
    everyRow = true;
    await moveFocus();
    cleanup();
  }, everyRowRuns);
  bench("rows in view drawn", async () => {
    everyRow = false;
    await moveFocus();
    cleanup();
  }, windowRuns);
});
