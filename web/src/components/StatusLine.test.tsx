import { fireEvent, render, screen, within } from "@testing-library/react";
import { act } from "react";
import { afterEach, vi } from "vitest";
import { StatusLine, alertButtonTitle, extraCountTitle, type StatusLineProps } from "./StatusLine";

const base: StatusLineProps = {
  isIngesting: false,
  progress: null,
  sidecarReady: true,
  modelReady: true,
  alerts: [],
};

const drift = { id: "index-drift", summary: "Search index inconsistency", priority: 12, detail: <p>drift banner</p> };
const paused = { id: "index-degraded", summary: "Index verification paused", priority: 20, detail: <p>paused banner</p> };
const blocked = { id: "output-device-blocked", summary: "Output busy", priority: 9 };
const repair = { id: "index-repair", summary: "Repairing search index", priority: 0, detail: <p>repair banner</p> };

const popover = () => screen.queryByRole("dialog", { name: "Status detail" });

describe("status line texts", () => {
  it.each([
    ["Search index inconsistency", 0, "Search index inconsistency - click for details"],
    ["Search index inconsistency", 2, "Search index inconsistency (and 2 more) - click for details"],
  ])("the alert button of %s with %i others", (summary, others, title) => {
    expect(alertButtonTitle(summary, others)).toBe(title);
  });

  it("counts other messages in the singular and plural", () => {
    expect(extraCountTitle(1)).toBe("1 more status message");
    expect(extraCountTitle(3)).toBe("3 more status messages");
  });
});

describe("status detail popover", () => {
  it("lists every alert's detail in priority order, whatever the given order", () => {
    // The blocked output wins but has no detail of its own: it shows as text only.
    const first = render(<StatusLine {...base} alerts={[paused, blocked, drift]} />);
    expect(screen.queryByTitle(/click for details/)).toBeNull();
    expect(screen.getByText("+2").getAttribute("title")).toBe("2 more status messages");
    first.unmount();

    render(<StatusLine {...base} alerts={[paused, drift]} />);
    const button = screen.getByTitle("Search index inconsistency (and 1 more) - click for details");
    fireEvent.click(button);
    const ids = [...popover()!.querySelectorAll("[data-detail-id]")].map((e) => e.getAttribute("data-detail-id"));
    expect(ids).toEqual(["index-drift", "index-degraded"]);
    fireEvent.click(button);
    expect(popover()).toBeNull();
  });

  it("the repair item opens its own detail on the right", () => {
    render(<StatusLine {...base} alerts={[drift]} repair={repair} />);
    fireEvent.click(screen.getByRole("button", { name: "Repairing search index" }));
    const dialog = popover()!;
    expect(within(dialog).getByText("repair banner")).toBeTruthy();
    expect(within(dialog).queryByText("drift banner")).toBeNull();
    // Switching to the left end shows the alerts instead.
    fireEvent.click(screen.getByTitle("Search index inconsistency - click for details"));
    expect(within(popover()!).getByText("drift banner")).toBeTruthy();
    expect(within(popover()!).queryByText("repair banner")).toBeNull();
  });

  // A native tooltip sits under the pointer, above the page: the trigger's own would cover the popover.
  it.each([
    {
      name: "the alert button",
      props: { alerts: [drift] },
      button: () => screen.getByRole("button", { name: /Search index inconsistency/ }),
      title: "Search index inconsistency - click for details",
    },
    {
      name: "the repair item",
      props: { repair },
      button: () => screen.getByRole("button", { name: "Repairing search index" }),
      title: "Repairing search index",
    },
    {
      name: "the unreadable files notice",
      props: { unreadable: { count: 1, files: [{ path: "/media/sfx/a.flac", reason: "not a FLAC file" }] } },
      button: () => screen.getByTestId("unreadable-files"),
      title: "1 file could not be read - click for details",
    },
  ])("$name has no tooltip while its popover is open", ({ props, button, title }) => {
    render(<StatusLine {...base} {...props} />);
    expect(button().getAttribute("title")).toBe(title);
    fireEvent.click(button());
    expect(popover()).not.toBeNull();
    expect(button().hasAttribute("title")).toBe(false);
    fireEvent.click(button());
    expect(popover()).toBeNull();
    expect(button().getAttribute("title")).toBe(title);
  });

  it("Escape closes it before the page's own key handlers see the key", () => {
    const pageKey = vi.fn();
    document.addEventListener("keydown", pageKey);
    try {
      render(<StatusLine {...base} alerts={[drift]} />);
      fireEvent.click(screen.getByTitle("Search index inconsistency - click for details"));
      fireEvent.keyDown(document.body, { key: "Escape" });
      expect(popover()).toBeNull();
      expect(pageKey).not.toHaveBeenCalled();
      // Closed, Escape is the page's again.
      fireEvent.keyDown(document.body, { key: "Escape" });
      expect(pageKey).toHaveBeenCalledTimes(1);
    } finally {
      document.removeEventListener("keydown", pageKey);
    }
  });

  it("a press inside the status line keeps it; a press outside closes it", () => {
    render(
      <div>
        <button type="button">elsewhere</button>
        <StatusLine {...base} alerts={[drift]} />
      </div>,
    );
    fireEvent.click(screen.getByTitle("Search index inconsistency - click for details"));
    fireEvent.pointerDown(within(popover()!).getByText("drift banner"));
    expect(popover()).not.toBeNull();
    fireEvent.pointerDown(screen.getByText("elsewhere"));
    expect(popover()).toBeNull();
  });

  it("closes once it has nothing left to list, and stays closed when alerts return", () => {
    const { rerender } = render(<StatusLine {...base} alerts={[drift]} />);
    fireEvent.click(screen.getByTitle("Search index inconsistency - click for details"));
    expect(popover()).not.toBeNull();
    rerender(<StatusLine {...base} alerts={[]} />);
    expect(popover()).toBeNull();
    rerender(<StatusLine {...base} alerts={[drift]} />);
    expect(popover()).toBeNull();
  });
});

describe("status line, right end", () => {
  afterEach(() => vi.useRealTimers());

  const removing = { phase: "removing" as const, parts: { lead: "Removing", name: '"Foley"', tail: null } };
  const removed = { phase: "done" as const, parts: { lead: "Removed", name: '"Foley"', tail: "- 1 file left the index." } };
  const chip = () => screen.queryByTestId("ingest-chip");
  const feedback = () => screen.queryByTestId("status-feedback");

  it("shows the repair item over a removal, and a removal over the indexing chip", () => {
    const { rerender } = render(<StatusLine {...base} isIngesting repair={repair} removal={removing} />);
    expect(screen.getByRole("button", { name: "Repairing search index" })).toBeTruthy();
    expect(screen.queryByTestId("removal-notice")).toBeNull();
    expect(chip()).toBeNull();

    rerender(<StatusLine {...base} isIngesting removal={removing} />);
    const notice = screen.getByTestId("removal-notice");
    expect(notice.getAttribute("title")).toBe('Removing "Foley"');
    expect(notice.className).toContain("is-orange");
    expect(notice.querySelector(".sonvex-pulse-dot")).not.toBeNull();
    expect(chip()).toBeNull();

    rerender(<StatusLine {...base} isIngesting removal={removed} />);
    const done = screen.getByTestId("removal-notice");
    expect(done.getAttribute("title")).toBe('Removed "Foley" - 1 file left the index.');
    expect(done.className).toContain("is-green");
    expect(done.querySelector(".sonvex-pulse-dot")).toBeNull();

    rerender(<StatusLine {...base} isIngesting />);
    expect(chip()!.textContent).toBe("Indexing...");
  });

  it("the indexing chip shows label, file and counters, and opens the library options", () => {
    const onIngestClick = vi.fn();
    const progress = { stage: "analyze", stage_label: "Indexing", stage_filename: "rain.wav", current: 3, total: 10, eta_seconds: 75 };
    const { rerender } = render(<StatusLine {...base} isIngesting progress={progress} onIngestClick={onIngestClick} />);
    const button = screen.getByTestId("ingest-chip");
    expect(button.getAttribute("title")).toBe("Indexing rain.wav  3/10  ~1m 15s remaining - click for library options");
    expect(within(button).getByTitle("rain.wav").textContent).toBe("rain.wav");
    expect(within(button).getByText("3/10  ~1m 15s remaining", { normalizer: (t) => t })).toBeTruthy();
    fireEvent.click(button);
    expect(onIngestClick).toHaveBeenCalledTimes(1);

    // Stopping shows only the stopping text, whatever the progress says.
    rerender(<StatusLine {...base} isIngesting isStopping progress={progress} onIngestClick={onIngestClick} />);
    expect(chip()!.textContent).toBe("Stopping after current batch");
    expect(chip()!.getAttribute("title")).toBe("Stopping after current batch - click for library options");
  });

  it("says all files are up to date for 4 s after a run ends, and not after a keyword pass", () => {
    vi.useFakeTimers();
    const scanning = { stage: "scan", stage_label: "Scanning" };
    const { rerender } = render(<StatusLine {...base} />);
    expect(feedback()).toBeNull();

    rerender(<StatusLine {...base} isIngesting progress={scanning} />);
    rerender(<StatusLine {...base} />);
    expect(feedback()!.textContent).toBe("All files up to date");
    expect(feedback()!.className).toContain("is-green");
    act(() => void vi.advanceTimersByTime(3999));
    expect(feedback()).not.toBeNull();
    act(() => void vi.advanceTimersByTime(1));
    expect(feedback()).toBeNull();

    // A new run clears it at once.
    rerender(<StatusLine {...base} isIngesting progress={scanning} />);
    rerender(<StatusLine {...base} />);
    expect(feedback()).not.toBeNull();
    rerender(<StatusLine {...base} isIngesting progress={scanning} />);
    expect(feedback()).toBeNull();

    // A run whose last stage was the keyword pass ends quietly.
    rerender(<StatusLine {...base} isIngesting progress={{ stage: "keyword", stage_label: "Keywords" }} />);
    rerender(<StatusLine {...base} />);
    expect(feedback()).toBeNull();
  });

  it("a run that ends under a removal notice still gets its feedback once the notice goes", () => {
    vi.useFakeTimers();
    const { rerender } = render(<StatusLine {...base} isIngesting removal={removed} />);
    rerender(<StatusLine {...base} removal={removed} />);
    expect(feedback()).toBeNull();
    act(() => void vi.advanceTimersByTime(2000));
    rerender(<StatusLine {...base} />);
    expect(feedback()!.textContent).toBe("All files up to date");
    act(() => void vi.advanceTimersByTime(2000));
    expect(feedback()).toBeNull();
  });

  it.each([
    ["failed", "is-orange"],
    ["stopped", "is-plain"],
    ["done", "is-green"],
  ])("a keyword ending with tone %s wins over the up-to-date line and is %s", (tone, cls) => {
    const { rerender } = render(<StatusLine {...base} isIngesting />);
    rerender(<StatusLine {...base} keywordEnding={{ line: `Keyword update ${tone}`, tone }} />);
    expect(feedback()!.textContent).toBe(`Keyword update ${tone}`);
    expect(feedback()!.className).toContain(cls);
    // While indexing runs the chip shows instead.
    rerender(<StatusLine {...base} isIngesting keywordEnding={{ line: `Keyword update ${tone}`, tone }} />);
    expect(feedback()).toBeNull();
    expect(chip()).not.toBeNull();
  });
});

describe("models heal in the status line", () => {
  const heal = (over: object) => ({
    phase: "downloading",
    modelsVersion: "sonvex-models-v1",
    downloadedBytes: 512_000,
    totalBytes: 2_500_000_000,
    error: null,
    canRetry: false,
    ...over,
  });

  it("shows the download's counts and a Cancel that stops it", () => {
    const onCancelHeal = vi.fn();
    render(<StatusLine {...base} heal={heal({})} onCancelHeal={onCancelHeal} modelReady={false} />);
    const line = document.querySelector("[data-alert-id=models-heal-progress]")!;
    expect(line.textContent).toContain("Restoring sound-matching models");
    expect(line.textContent).toContain("512 KB / 2.5 GB");
    expect(line.getAttribute("title")).toBe("Restoring sound-matching models - 512 KB / 2.5 GB");
    // The heal's progress takes the place of the model-loading text.
    expect(screen.queryByText(/Loading AI model/)).toBeNull();
    const cancel = screen.getByRole("button", { name: "Cancel" });
    expect(cancel.title).toBe("Stop the download (it resumes where it left off)");
    fireEvent.click(cancel);
    expect(onCancelHeal).toHaveBeenCalledTimes(1);
  });

  it("shows no Cancel while verifying; a more urgent alert wins over the heal", () => {
    const { rerender } = render(<StatusLine {...base} heal={heal({ phase: "verifying" })} onCancelHeal={vi.fn()} />);
    expect(screen.getByText("Verifying downloaded models")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Cancel" })).toBeNull();
    rerender(<StatusLine {...base} heal={heal({ phase: "verifying" })} alerts={[drift]} />);
    expect(document.querySelector("[data-alert-id=models-heal-progress]")).toBeNull();
    expect(screen.getByTitle("Search index inconsistency (and 1 more) - click for details")).toBeTruthy();
  });
});

describe("files that could not be read", () => {
  afterEach(() => vi.useRealTimers());

  const eightBit = { path: "/media/sfx/Hits/crash_8bit.wav", reason: "WAV header: unsupported PCM bit depth 8" };
  const aiff = { path: "/media/sfx/Pads/warm_pad.wav", reason: "not a RIFF/WAVE file" };
  const cut = { path: "/media/sfx/Doors/slam.wav", reason: "truncated RIFF header" };
  const notice = () => screen.queryByTestId("unreadable-files");
  const feedback = () => screen.queryByTestId("status-feedback");
  const listed = () =>
    [...popover()!.querySelectorAll("li")].map((li) => [
      li.querySelector(".sonvex-unreadable-path")!.textContent,
      li.querySelector(".sonvex-unreadable-reason")!.textContent,
    ]);

  // A run that ends: the status while indexing, then the one after.
  function runEnds(unreadable: StatusLineProps["unreadable"]) {
    const r = render(<StatusLine {...base} isIngesting progress={{ stage: "analyze", stage_label: "Analyzing" }} />);
    r.rerender(<StatusLine {...base} unreadable={unreadable} />);
    return r;
  }

  it.each([
    ["a service that does not report them", undefined],
    ["no report", null],
    ["none", { count: 0, files: [] }],
  ])("with %s the run ends with all files up to date", (_what, unreadable) => {
    runEnds(unreadable);
    expect(feedback()!.textContent).toBe("All files up to date");
    expect(notice()).toBeNull();
  });

  it.each([
    ["one", [eightBit], "1 file could not be read"],
    ["several", [eightBit, aiff, cut], "3 files could not be read"],
  ])("with %s the line says how many, never that all are up to date, and lists them", (_what, files, text) => {
    vi.useFakeTimers();
    runEnds({ count: files.length, files });
    expect(feedback()).toBeNull();
    const button = notice()!;
    expect(button.textContent).toBe(text);
    expect(button.className).toContain("is-orange");
    expect(button.getAttribute("title")).toBe(`${text} - click for details`);
    // It stays past the moment "All files up to date" would have gone.
    act(() => void vi.advanceTimersByTime(10_000));
    expect(notice()).not.toBeNull();

    fireEvent.click(button);
    expect(button.getAttribute("aria-expanded")).toBe("true");
    expect(listed()).toEqual(files.map((f) => [f.path, f.reason]));
    expect(within(popover()!).queryByText(/more/)).toBeNull();
    fireEvent.click(button);
    expect(popover()).toBeNull();
  });

  it("says how many more there are than the service listed", () => {
    runEnds({ count: 1234, files: [eightBit, aiff] });
    expect(notice()!.textContent).toBe("1,234 files could not be read");
    fireEvent.click(notice()!);
    expect(listed()).toHaveLength(2);
    expect(within(popover()!).getByText("and 1,232 more")).toBeTruthy();
  });

  it("gives way to indexing, a keyword ending and a repair, and its list closes with it", () => {
    const some = { count: 1, files: [cut] };
    const { rerender } = render(<StatusLine {...base} unreadable={some} />);
    fireEvent.click(notice()!);
    expect(popover()).not.toBeNull();

    rerender(<StatusLine {...base} isIngesting unreadable={some} />);
    expect(notice()).toBeNull();
    expect(screen.getByTestId("ingest-chip")).toBeTruthy();
    expect(popover()).toBeNull();

    rerender(<StatusLine {...base} unreadable={some} keywordEnding={{ line: "Keyword update done", tone: "done" }} />);
    expect(notice()).toBeNull();
    expect(feedback()!.textContent).toBe("Keyword update done");

    rerender(<StatusLine {...base} unreadable={some} repair={repair} />);
    expect(notice()).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Repairing search index" }));
    expect(within(popover()!).getByText("repair banner")).toBeTruthy();
    expect(within(popover()!).queryByText(cut.path)).toBeNull();
    // The repair's popover closes with it rather than turning into the list.
    rerender(<StatusLine {...base} unreadable={some} />);
    expect(notice()!.getAttribute("aria-expanded")).toBe("false");
    expect(popover()).toBeNull();

    // Mended at the next run: the list goes and the line says so.
    fireEvent.click(notice()!);
    expect(popover()).not.toBeNull();
    rerender(<StatusLine {...base} isIngesting progress={{ stage: "analyze" }} unreadable={some} />);
    rerender(<StatusLine {...base} unreadable={{ count: 0, files: [] }} />);
    expect(notice()).toBeNull();
    expect(popover()).toBeNull();
    expect(feedback()!.textContent).toBe("All files up to date");
  });
});
