import { act, fireEvent, render, screen } from "@testing-library/react";
import { vi } from "vitest";
import { App } from "../App";
import { createHostBridge } from "../bridge";
import { fakeAppServices, row } from "./fakeAppServices";
import { KeywordAlertFrame } from "./KeywordAlertFrame";

const outside = createHostBridge(() => null);
const legacy = { layout: "legacy", dead: false, ignored: false, updating: false };

describe("keyword alert frame", () => {
  it.each([
    ["notice", "alert", "notice"],
    ["done", "status", "done"],
  ] as const)("the %s layer is a %s and shows its own layer", (layer, role, visible) => {
    render(
      <KeywordAlertFrame
        layer={layer}
        exit={null}
        busy={false}
        updateDisabled={false}
        outcome={null}
        ignoring={false}
        onUpdate={vi.fn()}
        onIgnoreSession={vi.fn()}
        onIgnorePermanent={vi.fn()}
      />,
    );
    const box = screen.getByTestId("keyword-index-alert");
    expect(box.getAttribute("role")).toBe(role);
    expect(box.getAttribute("data-state")).toBe(layer);
    const shown = box.querySelector<HTMLElement>(`[data-layer="${visible}"]`)!;
    expect(shown.style.visibility).toBe("visible");
    expect((screen.getByTestId("keyword-alert-update") as HTMLButtonElement).disabled).toBe(layer === "done");
  });

  it("shows an outcome line instead of the note, and the busy label", () => {
    render(
      <KeywordAlertFrame
        layer="notice"
        exit="fading"
        busy
        updateDisabled
        outcome={{ line: "ERROR: The keyword index update stopped: timeout.", tone: "failed" }}
        ignoring={false}
        onUpdate={vi.fn()}
        onIgnoreSession={vi.fn()}
        onIgnorePermanent={vi.fn()}
      />,
    );
    expect(screen.getByTestId("keyword-alert-outcome").getAttribute("title")).toContain("timeout");
    expect(screen.queryByTestId("keyword-alert-note")).toBeNull();
    expect(screen.getByTestId("keyword-alert-update").textContent).toBe("Updating...");
    expect(screen.getByTestId("keyword-alert-frame").getAttribute("data-exit")).toBe("fading");
  });

  it("on the main screen: an out-of-date index is announced, updated on request, and a session ignore hides it", async () => {
    const fake = fakeAppServices({
      status: { file_count: 1, library_roots: ["/lib/sfx"], keyword_index: legacy },
      paths: ["/lib/sfx"],
      rows: [row(1)],
    });
    render(<App bridge={outside} services={fake.services} audition={{}} />);
    expect(await screen.findByText("Keyword database out of date")).toBeTruthy();
    await act(async () => void fireEvent.click(screen.getByTestId("keyword-alert-update")));
    expect(fake.client.keywordUpdate).toHaveBeenCalledTimes(1);

    fireEvent.click(screen.getByRole("button", { name: "Ignore" }));
    fireEvent.click(screen.getByRole("menuitem", { name: /For this session/ }));
    expect(screen.queryByTestId("keyword-alert-frame")).toBeNull();
  });

  it("a page that starts with an up-to-date index never shows it", async () => {
    const fake = fakeAppServices({
      status: { file_count: 1, library_roots: ["/lib/sfx"], keyword_index: { layout: "keyed", dead: false } },
      paths: ["/lib/sfx"],
      rows: [row(1)],
    });
    render(<App bridge={outside} services={fake.services} audition={{}} />);
    await screen.findAllByRole("option");
    fake.world.status = { file_count: 1, library_roots: ["/lib/sfx"], keyword_index: { layout: "keyed", dead: true } };
    await act(() => fake.services.library.refresh());
    expect(screen.queryByTestId("keyword-alert-frame")).toBeNull();
  });
});
