import { fireEvent, render, screen, within } from "@testing-library/react";
import { vi } from "vitest";
import { StatusLine, alertButtonTitle, extraCountTitle, type StatusLineProps } from "./StatusLine";

const base: StatusLineProps = {
  isIngesting: false,
  progress: null,
  sidecarReady: true,
  modelReady: true,
  fileCount: 3,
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
