import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { buttonLabel, formatSize, readReleaseNotes, ringPercent } from "../lib/updateText";
import { fakeOffer, fakeWorld, settle, type FakeOffer } from "../services/fakeUpdater";
import type { UpdatePhase } from "../services/updateController";
import { UpdateButton, RING_CIRCUMFERENCE } from "./UpdateButton";
import { EULA_URL, INDEXING_WARNING, UpdateDialog } from "./UpdateDialog";

const MiB = 1024 * 1024;

afterEach(() => vi.restoreAllMocks());

type World = ReturnType<typeof fakeWorld> & { offer: FakeOffer; onClose: ReturnType<typeof vi.fn> };

function dialog(w: ReturnType<typeof fakeWorld>, props: { isIngesting?: boolean; installEnabled?: boolean; openUrl?: (u: string) => Promise<void> } = {}) {
  const onClose = vi.fn();
  const view = render(
    <UpdateDialog
      controller={w.controller}
      appName="Sonvex Ornit"
      isIngesting={props.isIngesting ?? false}
      installEnabled={props.installEnabled ?? true}
      onClose={onClose}
      openUrl={props.openUrl ?? (() => Promise.resolve())}
    />,
  );
  return { view, onClose };
}

async function offered(over: Partial<FakeOffer> = {}, installEnabled = true): Promise<World> {
  const w = fakeWorld(installEnabled);
  const offer = fakeOffer("1.0.3", over);
  const checked = w.controller.checkNow();
  w.updater.answer(0).resolve(offer);
  await checked;
  return { ...w, offer, onClose: vi.fn() };
}

const text = () => document.body.textContent ?? "";

describe("UpdateDialog", () => {
  it("checking and up to date", async () => {
    const w = fakeWorld();
    dialog(w);
    let checked!: Promise<unknown>;
    act(() => void (checked = w.controller.checkNow()));
    expect(text()).toContain("Checking for updates…");
    await act(async () => {
      w.updater.answer(0).resolve(null);
      await checked;
    });
    expect(text()).toContain("Sonvex Ornit is currently up to date. You're running v1.0.2.");
    expect(screen.getAllByRole("button", { name: "Close" })).toHaveLength(2);
  });

  it("an offer shows the headline, the notes as text, and a consent box that gates the download", async () => {
    const w = await offered({ body: "# New\n- **faster** search with `NOT`\n- <img src=x onerror=alert(1)>\n\n<b>bold?</b>" });
    dialog(w);
    expect(text()).toContain("Sonvex Ornit v1.0.3 is available — you have v1.0.2.");
    // Markup in the notes is shown as the characters it is, never made into elements.
    expect(document.querySelector(".sonvex-update-notes img, .sonvex-update-notes b")).toBeNull();
    expect(text()).toContain("<img src=x onerror=alert(1)>");
    expect(text()).toContain("<b>bold?</b>");
    expect(document.querySelector(".sonvex-update-notes strong")?.textContent).toBe("faster");
    expect(document.querySelector(".sonvex-update-notes code")?.textContent).toBe("NOT");
    expect(document.querySelectorAll(".sonvex-update-notes li")).toHaveLength(2);

    const download = screen.getByRole("button", { name: "Download update" }) as HTMLButtonElement;
    expect(download.disabled).toBe(true);
    const box = screen.getByRole("checkbox") as HTMLInputElement;
    expect(box.closest("label")?.textContent).toBe("I agree to the Sonvex Ornit End User License Agreement");
    fireEvent.click(box);
    expect(download.disabled).toBe(false);
    await act(async () => fireEvent.click(download));
    expect(w.controller.getSnapshot().phase).toBe("downloading");
    expect(w.offer.downloads).toHaveLength(1);
  });

  it("a new offer starts with the box unchecked again", async () => {
    const w = await offered();
    dialog(w);
    fireEvent.click(screen.getByRole("checkbox"));
    expect((screen.getByRole("checkbox") as HTMLInputElement).checked).toBe(true);
    await act(async () => {
      const again = w.controller.checkNow();
      w.updater.answer(1).resolve(fakeOffer("1.0.4"));
      await again;
    });
    expect((screen.getByRole("checkbox") as HTMLInputElement).checked).toBe(false);
    expect(text()).toContain("Sonvex Ornit v1.0.4 is available");
  });

  it("Space on the box stays with the box", async () => {
    const w = await offered();
    dialog(w);
    const onDocument = vi.fn();
    document.addEventListener("keydown", onDocument);
    fireEvent.keyDown(screen.getByRole("checkbox"), { key: " " });
    fireEvent.keyDown(screen.getByRole("checkbox"), { key: " ", ctrlKey: true });
    document.removeEventListener("keydown", onDocument);
    expect(onDocument).toHaveBeenCalledTimes(1);
    expect(onDocument.mock.calls[0][0].ctrlKey).toBe(true);
  });

  it("the licence link opens in the browser; a failure goes to the console", async () => {
    const w = await offered();
    const openUrl = vi.fn(() => Promise.reject("no browser"));
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    dialog(w, { openUrl });
    await act(async () => {
      fireEvent.click(screen.getByRole("link", { name: "Sonvex Ornit End User License Agreement" }));
      await settle();
    });
    expect(openUrl).toHaveBeenCalledWith(EULA_URL);
    expect(warn).toHaveBeenCalledWith("[sonvex-updater] could not open the EULA in the browser:", "no browser");
  });

  it.each([
    ["indexing", { isIngesting: true }, [INDEXING_WARNING], []],
    ["a development build", { installEnabled: false }, ["Dev build — download can be exercised, install is disabled."], []],
    ["a plain offer", {}, [], [INDEXING_WARNING, "Dev build"]],
  ])("offer notes while %s", async (_name, props, shown, hidden) => {
    const w = await offered();
    dialog(w, props);
    for (const t of shown) expect(text()).toContain(t);
    for (const t of hidden) expect(text()).not.toContain(t);
  });

  it("a bundle that cannot be replaced shows why and only Later", async () => {
    const w = await offered({ installBlocked: true });
    const { onClose } = dialog(w);
    expect(text()).toContain(
      "Sonvex can't update itself here, because the folder it runs from can't be replaced. Move Sonvex Ornit to a folder you can write to and relaunch it to enable in-app updates.",
    );
    expect(screen.queryByRole("checkbox")).toBeNull();
    expect(screen.queryByRole("button", { name: "Download update" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Later" }));
    expect(onClose).toHaveBeenCalled();
  });

  it.each([
    ["a known total", 20 * MiB, 8 * MiB, "40%", ["8 MB", "20 MB"], false],
    ["no total", null, 8 * MiB, null, ["8 MB", "…"], true],
    ["a gigabyte download", 2.5 * 1024 * MiB, 1024 * MiB, "40%", ["1.00 GB", "2.50 GB"], false],
  ])("downloading with %s", async (_name, total, done, width, sizes, pulsing) => {
    const w = await offered();
    const { onClose } = dialog(w);
    await act(async () => {
      void w.controller.download(true);
      w.offer.emit({ event: "Started", data: { contentLength: total } });
      w.offer.emit({ event: "Progress", data: { chunkLength: done } });
    });
    const bar = screen.getByRole("progressbar");
    expect(bar.classList.contains("is-pulsing")).toBe(pulsing);
    expect((bar.firstChild as HTMLElement).style.width).toBe(width ?? "");
    expect(Array.from(document.querySelectorAll(".sonvex-update-sizes span"), (e) => e.textContent)).toEqual(sizes);
    expect(text()).toContain("You can close this window and keep working while the update downloads.");
    fireEvent.click(screen.getByRole("button", { name: "Hide" }));
    expect(onClose).toHaveBeenCalled();
  });

  it.each([
    [true, false],
    [false, true],
  ])("ready (install enabled: %s)", async (enabled, disabled) => {
    const w = await offered({}, enabled);
    dialog(w, { installEnabled: enabled, isIngesting: true });
    await act(async () => {
      const run = w.controller.download(true);
      w.offer.downloads[0].resolve();
      await run;
    });
    expect(text()).toContain("Update downloaded and verified. Sonvex Ornit will close, install, and reopen on v1.0.3.");
    expect(text()).toContain(INDEXING_WARNING);
    const install = screen.getByRole("button", { name: "Restart & install" }) as HTMLButtonElement;
    expect(install.disabled).toBe(disabled);
    expect(text().includes("Install is disabled in dev builds.")).toBe(disabled);
  });

  it("while installing, neither Escape nor the backdrop closes it and there is no close button", async () => {
    const w = await offered();
    w.host.handlers.prepare_for_update = () => new Promise(() => {});
    const { onClose } = dialog(w);
    await act(async () => {
      const run = w.controller.download(true);
      w.offer.downloads[0].resolve();
      await run;
    });
    act(() => void w.controller.installAndRestart());
    expect(text()).toContain("Installing — Sonvex Ornit will restart itself in a moment…");
    expect(screen.queryByRole("button", { name: "Close" })).toBeNull();
    const onWindow = vi.fn();
    window.addEventListener("keydown", onWindow);
    fireEvent.keyDown(document.body, { key: "Escape" });
    window.removeEventListener("keydown", onWindow);
    fireEvent.mouseDown(document.querySelector(".sonvex-modal-backdrop")!);
    expect(onClose).not.toHaveBeenCalled();
    expect(onWindow).not.toHaveBeenCalled();
  });

  it("other phases close on Escape and on the backdrop", async () => {
    const w = await offered();
    const { onClose } = dialog(w);
    fireEvent.keyDown(document.body, { key: "Escape" });
    fireEvent.mouseDown(document.querySelector(".sonvex-modal-backdrop")!);
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it("an error after preparation offers only a relaunch", async () => {
    const w = await offered();
    w.offer.install.mockImplementation(() => Promise.reject("could not put the update in place: Input/output error"));
    dialog(w);
    await act(async () => {
      const run = w.controller.download(true);
      w.offer.downloads[0].resolve();
      await run;
      await w.controller.installAndRestart();
    });
    expect(text()).toContain(
      "The update couldn't be installed, and Sonvex's search engine was already shut down for the restart. Relaunch Sonvex to keep using the current version, then try again.",
    );
    expect(document.querySelector(".sonvex-update-error")?.textContent).toBe(
      "could not put the update in place: Input/output error",
    );
    expect(screen.queryByRole("button", { name: "Try again" })).toBeNull();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Restart Sonvex" })));
    expect(w.host.calls.at(-1)).toBe("relaunch_app");
  });

  it("any other error says the current version is untouched and offers to try again", async () => {
    const w = await offered();
    dialog(w);
    await act(async () => {
      const run = w.controller.download(true);
      w.offer.downloads[0].reject("the update download stalled");
      await run;
    });
    expect(text()).toContain(
      "The update couldn't be completed. Your current version is untouched, so you can keep working and try again.",
    );
    expect(document.querySelector(".sonvex-update-error")?.textContent).toBe("the update download stalled");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Try again" })));
    expect(w.offer.downloads).toHaveLength(2);
  });

  it("idle draws nothing but the frame; a failure while drawing closes it and draws nothing", () => {
    const w = fakeWorld();
    dialog(w);
    expect(document.querySelector(".sonvex-modal-body")?.textContent).toBe("");

    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const broken = {
      ...w.controller,
      subscribe: () => () => {},
      getSnapshot: () => {
        throw new Error("boom");
      },
    } as unknown as typeof w.controller;
    document.body.innerHTML = "";
    const onClose = vi.fn();
    const view = render(
      <UpdateDialog controller={broken} appName="Sonvex Ornit" isIngesting={false} installEnabled onClose={onClose} />,
    );
    expect(onClose).toHaveBeenCalled();
    expect(view.container.innerHTML).toBe("");
    expect(error.mock.calls.some((c) => c[0] === "[sonvex-updater] update dialog failed to render:")).toBe(true);
  });
});

describe("update texts", () => {
  it.each([
    [0, "0 MB"],
    [1.5 * MiB, "2 MB"],
    [1023 * MiB, "1023 MB"],
    [1024 * MiB, "1.00 GB"],
    [2.5 * 1024 * MiB, "2.50 GB"],
  ])("size %d is %s", (bytes, shown) => {
    expect(formatSize(bytes)).toBe(shown);
  });

  it("release notes: bullets form lists, headings, paragraphs, spans; blank notes show nothing", () => {
    expect(readReleaseNotes("  \n \r\n")).toEqual([]);
    expect(
      readReleaseNotes("## What's new  \r\n- one\n  * two **bold**\n\nplain `x` and **a*b** and `\n- three\n#### four"),
    ).toEqual([
      { kind: "heading", level: 2, spans: [{ text: "What's new" }] },
      {
        kind: "list",
        items: [[{ text: "one" }], [{ text: "two " }, { text: "bold", bold: true }]],
      },
      { kind: "paragraph", spans: [{ text: "plain " }, { text: "x", code: true }, { text: " and **a*b** and `" }] },
      { kind: "list", items: [[{ text: "three" }]] },
      { kind: "paragraph", spans: [{ text: "#### four" }] },
    ]);
  });

  it.each<[UpdatePhase, string]>([
    ["available", "Update available"],
    ["downloading", "Downloading update…"],
    ["ready", "Restart to install update"],
    ["installing", "Installing update…"],
    ["idle", "Check for updates"],
    ["checking", "Check for updates"],
    ["upToDate", "Check for updates"],
    ["error", "Check for updates"],
  ])("the button in %s is %s", (phase, label) => {
    expect(buttonLabel(phase)).toBe(label);
  });
});

describe("UpdateButton", () => {
  const state = (over: object) => ({ ...fakeWorld().controller.getSnapshot(), ...over });

  it.each([
    [0, 100, 0],
    [50, 100, 50],
    [999, 1000, 99],
    [100, 100, 99],
  ])("downloaded %d of %d shows %d%% in the ring", (done, total, p) => {
    expect(ringPercent(done, total)).toBe(p);
    render(<UpdateButton state={state({ phase: "downloading", downloadedBytes: done, totalBytes: total })} onClick={() => {}} />);
    expect(screen.getByRole("button", { name: "Downloading update…" }).textContent).toBe(p + "%");
    const fill = document.querySelector(".sonvex-update-ring-fill")!;
    expect(Number(fill.getAttribute("stroke-dashoffset"))).toBeCloseTo(RING_CIRCUMFERENCE * (1 - p / 100), 6);
    expect(Number(fill.getAttribute("r"))).toBe(13);
  });

  it("shows … in the ring until a total is known, and a dot only when an update waits", () => {
    const { rerender } = render(
      <UpdateButton state={state({ phase: "downloading", downloadedBytes: 10, totalBytes: null })} onClick={() => {}} />,
    );
    expect(screen.getByRole("button").textContent).toBe("…");
    for (const [phase, dot] of [
      ["available", true],
      ["ready", true],
      ["idle", false],
      ["error", false],
    ] as const) {
      rerender(<UpdateButton state={state({ phase })} onClick={() => {}} />);
      expect(screen.queryByTestId("update-dot") !== null).toBe(dot);
      expect(document.querySelector("svg.sonvex-update-ring")).toBeNull();
    }
  });
});
