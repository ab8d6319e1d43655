import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { vi } from "vitest";
import { App } from "./App";
import { AppRoot } from "./components/AppRoot";
import { createHostBridge } from "./bridge";
import { createFakeIpc } from "./bridge/fakeIpc";
import { fakeAppServices, memoryStorage, row } from "./components/fakeAppServices";

const outside = createHostBridge(() => null);

function renderApp(world: Parameters<typeof fakeAppServices>[0]) {
  const fake = fakeAppServices(world);
  const view = render(<App bridge={outside} services={fake.services} audition={{}} />);
  return { ...fake, view };
}

describe("screen choice", () => {
  it.each([
    {
      name: "the service has not answered: starting screen",
      world: { readiness: { reachable: false, modelReady: false } },
      expect: "starting-screen",
    },
    {
      name: "no files, no roots, no indexing: first-run setup",
      world: { status: { file_count: 0, is_ingesting: false } },
      expect: "setup-screen",
    },
    {
      name: "indexing a new library that has no files yet: main screen",
      world: { status: { file_count: 0, is_ingesting: true }, paths: [] },
      expect: "results-scroll",
    },
    {
      name: "a configured root without files: main screen",
      world: { status: { file_count: 0, is_ingesting: false }, paths: ["/lib/sfx"] },
      expect: "results-scroll",
    },
  ])("$name", async ({ world, expect: testId }) => {
    renderApp(world);
    expect(await screen.findByTestId(testId)).toBeTruthy();
    for (const other of ["starting-screen", "setup-screen", "results-scroll"].filter((t) => t !== testId)) {
      expect(screen.queryByTestId(other)).toBeNull();
    }
  });

  it.each([
    ["the starting screen", { readiness: { reachable: false, modelReady: false } }, "starting-screen"],
    ["the setup screen", { status: { file_count: 0, is_ingesting: false } }, "setup-screen"],
  ])("the keep-alive ping starts at the root's mount and keeps going on %s", async (_name, world, testId) => {
    vi.useFakeTimers();
    try {
      const { client } = renderApp(world);
      await act(async () => void (await vi.advanceTimersByTimeAsync(100)));
      expect(screen.getByTestId(testId)).toBeTruthy();
      expect(client.pingHealth).toHaveBeenCalledTimes(1);
      await act(async () => void (await vi.advanceTimersByTimeAsync(30_000)));
      expect(screen.getByTestId(testId)).toBeTruthy();
      expect(client.pingHealth).toHaveBeenCalledTimes(3);
    } finally {
      vi.useRealTimers();
    }
  });

  it("the starting screen names the program outside the host", () => {
    render(<App bridge={outside} />);
    expect(screen.getByRole("heading", { name: "Sonvex Ornit" })).toBeTruthy();
    expect(screen.getByText("Starting Sonvex Ornit...")).toBeTruthy();
  });
});

describe("first-run setup", () => {
  it("a setup the search service never answers shows the fixed failure text", async () => {
    const fake = fakeAppServices({ status: { file_count: 0, is_ingesting: false } });
    fake.client.setLibrarySetup.mockImplementationOnce(() => Promise.reject(new TypeError("Load failed")) as never);
    render(<AppRoot bridge={outside} services={fake.services} pickFolder={() => Promise.resolve("/home/me/SFX")} />);
    await screen.findByTestId("setup-screen");
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Choose library folder..." })));
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Start Indexing" })));
    expect(screen.getByRole("alert").textContent).toBe("Failed to set up library");
  });
});

describe("main screen", () => {
  it("lists the library and opens the help dialog on ? and closes it on Escape", async () => {
    const { client } = renderApp({
      status: { file_count: 2, is_ingesting: false },
      paths: ["/lib/sfx"],
      rows: [row(1), row(2)],
    });
    const list = await screen.findByRole("listbox", { name: "Results" });
    expect(within(list).getAllByRole("option").map((r) => r.getAttribute("data-file-id"))).toEqual(["1", "2"]);
    expect(client.browse).toHaveBeenCalled();
    expect(screen.getByText("Sonvex Ornit v1.0.2")).toBeTruthy();

    fireEvent.keyDown(document.body, { key: "?", code: "Slash", shiftKey: true });
    const dialog = await screen.findByRole("dialog", { name: "Keyboard shortcuts" });
    expect(within(dialog).getByText("Search Syntax")).toBeTruthy();
    expect(within(dialog).getByText("Jump to search (new search)")).toBeTruthy();

    fireEvent.keyDown(document.body, { key: "Escape", code: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("does not open help while the user types in the search field", async () => {
    renderApp({ status: { file_count: 1 }, paths: ["/lib/sfx"], rows: [row(1)] });
    const field = await screen.findByRole("textbox", { name: "Search" });
    field.focus();
    fireEvent.keyDown(field, { key: "?", code: "Slash", shiftKey: true });
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("a typed query is searched after the pause and shows match badges and the count", async () => {
    const { client } = renderApp({
      status: { file_count: 2 },
      paths: ["/lib/sfx"],
      rows: [row(1), row(2)],
      searchRows: [row(2, { semantic_score: 0.8, matched_fields: ["file_name"] }), row(1, { semantic_score: 0.4 })],
    });
    await screen.findAllByRole("option");
    expect(screen.queryByRole("img", { name: "Hybrid result" })).toBeNull();
    fireEvent.change(screen.getByRole("textbox", { name: "Search" }), { target: { value: "door" } });
    expect(await screen.findByRole("img", { name: "Hybrid result" })).toBeTruthy();
    expect(screen.getByRole("img", { name: "Sonic result" })).toBeTruthy();
    expect(screen.getByText("2 results")).toBeTruthy();
    expect(client.searchText).toHaveBeenCalledWith(expect.objectContaining({ query: "door" }));
  });

  it("scrolling near the bottom while browsing loads the next page", async () => {
    const rows = Array.from({ length: 100 }, (_, i) => row(i + 1));
    const { client, world } = renderApp({ status: { file_count: 150 }, paths: ["/lib/sfx"], rows, total: 150 });
    await screen.findAllByRole("option");
    expect(screen.getByText("Showing 100 of 150 files")).toBeTruthy();
    const scroller = screen.getByTestId("results-scroll");
    world.rows = [row(101)];
    const before = client.browse.mock.calls.length;
    Object.defineProperties(scroller, {
      scrollHeight: { configurable: true, value: 5000 },
      clientHeight: { configurable: true, value: 600 },
      scrollTop: { configurable: true, value: 4250 },
    });
    await act(async () => {
      fireEvent.scroll(scroller);
    });
    expect(client.browse.mock.calls.length).toBe(before + 1);
    expect((client.browse.mock.calls.at(-1) as unknown[] | undefined)?.[0]).toMatchObject({ offset: 100 });
    expect(await screen.findByText("Showing 101 of 150 files")).toBeTruthy();
  });

  it("in fast preview, a held ArrowDown moves the focus without playing; the release plays where it landed", async () => {
    const fake = fakeAppServices(
      { status: { file_count: 3 }, paths: ["/lib/sfx"], rows: [row(1), row(2), row(3)] },
      memoryStorage({ "sonvex-fast-preview": "true" }),
    );
    // The waveform stays empty here; only which file the panel shows matters.
    fake.client.fetchCoarsePeaks.mockImplementation(() => new Promise(() => {}));
    render(<App bridge={outside} services={fake.services} audition={{}} />);
    await screen.findAllByRole("option");
    const shown = () => document.querySelector(".sonvex-preview-name")?.textContent ?? null;
    const focused = () => document.querySelector("[data-focused]")?.getAttribute("data-file-id") ?? null;

    fireEvent.keyDown(document.body, { key: "ArrowDown", code: "ArrowDown" });
    expect(shown()).toBe("door_1.wav");
    fireEvent.keyDown(document.body, { key: "ArrowDown", code: "ArrowDown", repeat: true });
    fireEvent.keyDown(document.body, { key: "ArrowDown", code: "ArrowDown", repeat: true });
    expect(focused()).toBe("3");
    expect(shown()).toBe("door_1.wav");
    fireEvent.keyUp(document.body, { key: "ArrowDown", code: "ArrowDown" });
    expect(shown()).toBe("door_3.wav");
    expect(focused()).toBe("3");

    fireEvent.keyDown(document.body, { key: "ArrowUp", code: "ArrowUp" });
    expect(focused()).toBe("2");
    expect(shown()).toBe("door_2.wav");
  });

  it("the list takes focus from the keys and names the keyboard-focused row to screen readers", async () => {
    renderApp({ status: { file_count: 3 }, paths: ["/lib/sfx"], rows: [row(1), row(2), row(3)] });
    const list = await screen.findByRole("listbox", { name: "Results" });
    const field = screen.getByRole("textbox", { name: "Search" });
    field.focus();
    fireEvent.keyDown(field, { key: "ArrowDown", code: "ArrowDown" });
    expect(document.activeElement).toBe(list);
    const active = () => document.getElementById(list.getAttribute("aria-activedescendant") ?? "");
    expect(active()?.getAttribute("data-file-id")).toBe("1");
    // With the focus on the list the page's keys still move through it.
    fireEvent.keyDown(list, { key: "ArrowDown", code: "ArrowDown" });
    expect(active()?.getAttribute("data-file-id")).toBe("2");
    expect(active()?.getAttribute("role")).toBe("option");
    fireEvent.keyDown(list, { key: "ArrowUp", code: "ArrowUp" });
    fireEvent.keyDown(list, { key: "ArrowUp", code: "ArrowUp" });
    expect(document.activeElement).toBe(field);
    expect(list.hasAttribute("aria-activedescendant")).toBe(false);
  });

  it("the sidebar's resize handle moves with its arrow keys and keeps the width", async () => {
    const { storage } = renderApp({ status: { file_count: 1 }, paths: ["/lib/sfx"], rows: [row(1)] });
    const handle = await screen.findByRole("separator", { name: "Resize sidebar" });
    const slot = document.querySelector<HTMLElement>(".sonvex-sidebar-slot")!;
    expect(handle.getAttribute("aria-valuenow")).toBe("220");
    handle.focus();
    fireEvent.keyDown(handle, { key: "ArrowRight" });
    fireEvent.keyDown(handle, { key: "ArrowRight", shiftKey: true });
    expect(slot.style.width).toBe("280px");
    expect(handle.getAttribute("aria-valuenow")).toBe("280");
    expect(storage.data.get("sonvex-sidebar-width")).toBe("280");
    fireEvent.keyDown(handle, { key: "Home" });
    expect(slot.style.width).toBe("120px");
    fireEvent.keyDown(handle, { key: "ArrowLeft" });
    expect(slot.style.width).toBe("120px");
    fireEvent.keyDown(handle, { key: "End" });
    expect(handle.getAttribute("aria-valuenow")).toBe(handle.getAttribute("aria-valuemax"));
  });

  it("keeps the search service's health asked every 15 s once the main screen shows", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    try {
      const { client, view } = renderApp({ status: { file_count: 1 }, paths: ["/lib/sfx"], rows: [row(1)] });
      await screen.findAllByRole("option");
      expect(client.pingHealth).toHaveBeenCalledTimes(1);
      vi.advanceTimersByTime(15_000);
      expect(client.pingHealth).toHaveBeenCalledTimes(2);
      view.unmount();
      vi.advanceTimersByTime(60_000);
      expect(client.pingHealth).toHaveBeenCalledTimes(2);
    } finally {
      vi.useRealTimers();
    }
  });

  it("with the models' restore failed, a text search waiting for the models stops with the error", async () => {
    const ipc = createFakeIpc({
      get_models_heal_state: () => ({ phase: "failed", modelsVersion: "", error: "offline", canRetry: true }),
    });
    const fake = fakeAppServices({ status: { file_count: 1 }, paths: ["/lib/sfx"], rows: [row(1)] });
    fake.client.searchText.mockImplementation(() =>
      Promise.resolve({ success: false, data: undefined, error: "model_loading" }) as never,
    );
    render(<App bridge={createHostBridge(() => ipc)} services={fake.services} audition={{}} />);
    await screen.findAllByRole("option");
    fireEvent.change(screen.getByRole("textbox", { name: "Search" }), { target: { value: "rain" } });
    expect(await screen.findByText("Error: Sound-matching models unavailable - Keyword search still works")).toBeTruthy();
    expect(screen.queryByRole("progressbar", { name: "Searching" })).toBeNull();
    expect(fake.client.searchText).toHaveBeenCalledTimes(1);
  });

  it("ArrowUp on the first row goes back to the search field", async () => {
    renderApp({ status: { file_count: 2 }, paths: ["/lib/sfx"], rows: [row(1), row(2)] });
    await screen.findAllByRole("option");
    fireEvent.keyDown(document.body, { key: "ArrowDown", code: "ArrowDown" });
    expect(document.querySelector("[data-focused]")?.getAttribute("data-file-id")).toBe("1");
    fireEvent.keyDown(document.body, { key: "ArrowUp", code: "ArrowUp" });
    expect(document.querySelector("[data-focused]")).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "Search" }));
  });
});

describe("files dropped on the window", () => {
  const bytesOf = (path: string) => new TextEncoder().encode("sound of " + path).buffer;

  async function mainWithDrops(readDropped: (args: Record<string, unknown>) => unknown = (a) => bytesOf(String(a.path))) {
    const ipc = createFakeIpc({ read_dropped_file: readDropped });
    const fake = fakeAppServices({ status: { file_count: 2, is_ingesting: false }, paths: ["/lib/sfx"], rows: [row(1)] });
    render(<App bridge={createHostBridge(() => ipc)} services={fake.services} audition={{}} />);
    await screen.findByRole("listbox", { name: "Results" });
    const drop = (paths: string[], x = 0) =>
      act(async () => {
        ipc.__emit("window:file-drop", { type: "drop", paths, position: { x, y: 0 } });
      });
    const searched = async () =>
      Promise.all(
        fake.client.searchAudio.mock.calls.map(async (c) => {
          const file = (c as unknown as [File])[0];
          const text = await new Promise<string>((resolve) => {
            const reader = new FileReader();
            reader.onload = () => resolve(String(reader.result));
            reader.readAsText(file);
          });
          return [file.name, text];
        }),
      );
    return { ipc, fake, drop, searched };
  }

  // jsdom lays nothing out: the drop zone's box is the point (0, 0).
  it.each([
    {
      name: "an audio file from outside the library on the search field is searched by its sound, read through the host",
      x: 0,
      paths: ["/home/me/a.txt", "/home/me/Elsewhere/Take 1.flac"],
      uploaded: [["Take 1.flac", "sound of /home/me/Elsewhere/Take 1.flac"]],
      byPath: null,
    },
    { name: "a library file is searched by its path", x: 0, paths: ["/lib/sfx/b.wav"], uploaded: [], byPath: "/lib/sfx/b.wav" },
    { name: "a drop beside the field does nothing", x: 40, paths: ["/home/me/b.wav"], uploaded: [], byPath: null },
    { name: "no audio file among the paths does nothing", x: 0, paths: ["/home/me/a.txt"], uploaded: [], byPath: null },
  ])("$name", async ({ x, paths, uploaded, byPath }) => {
    const { ipc, fake, drop, searched } = await mainWithDrops();
    await drop(paths, x);
    expect(await searched()).toEqual(uploaded);
    expect(ipc.calls.filter((c) => c.cmd === "read_dropped_file").length).toBe(uploaded.length);
    // The service knows only its library's files by path.
    if (byPath) expect(fake.client.searchAudioPath).toHaveBeenCalledWith(byPath, expect.anything());
    else expect(fake.client.searchAudioPath).not.toHaveBeenCalled();
    if (uploaded.length) expect(screen.getByTestId("example-box").textContent).toBe("Similar to:\u00a0" + uploaded[0][0]);
  });

  it("only the newest drop is searched when an earlier file is still being read", async () => {
    const pending: ((bytes: ArrayBuffer) => void)[] = [];
    const { drop, searched } = await mainWithDrops(
      (a) => new Promise<ArrayBuffer>((resolve) => pending.push(() => resolve(bytesOf(String(a.path))))),
    );
    await drop(["/tmp/first.wav"]);
    await drop(["/tmp/second.wav"]);
    await act(async () => pending[1](new ArrayBuffer(0)));
    await act(async () => pending[0](new ArrayBuffer(0)));
    expect(await searched()).toEqual([["second.wav", "sound of /tmp/second.wav"]]);
  });

  it("a file the host will not read searches nothing", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const { fake, drop } = await mainWithDrops(() => {
      throw "`/tmp/huge.wav` is larger than 512 MB";
    });
    await drop(["/tmp/huge.wav"]);
    expect(fake.client.searchAudio).not.toHaveBeenCalled();
    expect(screen.queryByTestId("example-box")).toBeNull();
    vi.restoreAllMocks();
  });
});
