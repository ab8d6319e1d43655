import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { vi } from "vitest";
import type { DeviceSettings } from "../lib/deviceSettings";
import { LibraryService, type LibraryClient } from "../services/libraryService";
import { LibraryPanel, type LibraryPanelOps, type LibraryPanelProps } from "./LibraryPanel";

const gpu: DeviceSettings = {
  gpu_name: "Test GPU",
  active_device: "cuda",
  available_devices: ["cpu", "cuda"],
  available_memory_gb: 8,
  batch_size: 32,
  resource_usage: 0.5,
};

function ops(over: Partial<LibraryPanelOps> = {}): LibraryPanelOps {
  return {
    addLibrary: vi.fn(async () => {}),
    removeLibrary: vi.fn(async () => {}),
    rescan: vi.fn(async () => {}),
    stop: vi.fn(async () => null),
    locate: vi.fn(async () => null),
    forceLast: vi.fn(async () => null),
    setIgnored: vi.fn(async () => {}),
    setEnabled: vi.fn(async () => null),
    ...over,
  };
}

/** The library operations as the root runs them, against a service that refuses every change with `error`. */
function refusingLibrary(error: string): LibraryService {
  const refuse = vi.fn(async () => ({ success: false, data: null, error }));
  const client = { setLibrarySetup: refuse, removeLibrary: refuse, rescanLibrary: refuse, stopIndexing: refuse };
  return new LibraryService({ client: client as unknown as LibraryClient });
}

/** The panel with the root's open flag held as the root holds it. */
function Harness(props: Omit<LibraryPanelProps, "open" | "onOpenChange"> & { startOpen?: boolean; seen?: (o: boolean) => void }) {
  const [open, setOpen] = useState(props.startOpen ?? true);
  return (
    <div>
      <button type="button">outside</button>
      <LibraryPanel
        {...props}
        open={open}
        onOpenChange={(o) => {
          props.seen?.(o);
          setOpen(o);
        }}
      />
    </div>
  );
}

function setup(over: Partial<Parameters<typeof Harness>[0]> = {}) {
  const props = {
    fileCount: 1234,
    isIngesting: false,
    isStopping: false,
    onStoppingChange: vi.fn(),
    paths: ["/lib/Drums", "/lib/Field", "/mnt/Archive"],
    pathDisplay: { sourcePaths: {}, sep: "/" as const },
    offlineRoots: [],
    ignoredRoots: [],
    disabledRoots: [],
    loading: false,
    keywordUpdate: null,
    ops: ops(),
    device: {
      get: vi.fn(async () => gpu),
      put: vi.fn(async (c: { device?: string; resource_usage?: number }) =>
        c.device ? { ...gpu, active_device: c.device } : { ...gpu, resource_usage: c.resource_usage },
      ),
    },
    pickFolder: vi.fn(async () => "/picked/Foley"),
    promptText: vi.fn(() => "/typed/by/prompt"),
    diagnostics: {
      pickSavePath: vi.fn(async () => "/tmp/out/bundle-1.zip"),
      exportBundle: vi.fn(async (dest: string) => dest),
      now: () => new Date(2025, 0, 31, 9, 5, 7),
    },
    seen: vi.fn(),
    ...over,
  };
  const view = render(<Harness {...props} />);
  return { props, ...view };
}

const panel = () => screen.queryByRole("dialog", { name: "Library management" });
const button = (name: string | RegExp) => screen.getByRole("button", { name }) as HTMLButtonElement;
const flush = () => act(async () => {});

describe("library panel", () => {
  it("its trigger shows the count and opens and closes the panel", async () => {
    const { props } = setup({ startOpen: false });
    const trigger = button(/1,234 files/);
    expect(panel()).toBeNull();
    expect(trigger.title).toBe("Libraries, indexing and diagnostics");
    fireEvent.click(trigger);
    expect(panel()).toBeTruthy();
    expect(trigger.hasAttribute("title")).toBe(false);
    await flush();
    expect(within(panel()!).getByText("1,234 files indexed")).toBeTruthy();
    fireEvent.click(trigger);
    expect(props.seen).toHaveBeenLastCalledWith(false);
  });

  it("a count the service could not make reads as not counted, never as 0 files", async () => {
    setup({ fileCount: null });
    await flush();
    expect(button(/Files not counted/)).toBeTruthy();
    expect(within(panel()!).getByText("The indexed files could not be counted.")).toBeTruthy();
    expect(document.body.textContent).not.toMatch(/\b0 files/);
  });

  it("Reindex counts the checked libraries and sends only those; none checked disables it", async () => {
    const { props } = setup();
    await flush();
    fireEvent.click(screen.getByRole("checkbox", { name: "Include Field in Reindex" }));
    expect(button("Reindex (2)")).toBeTruthy();
    fireEvent.click(screen.getByRole("checkbox", { name: "Force full re-index (re-embed all files)" }));
    fireEvent.click(button("Reindex (2)"));
    await flush();
    expect(props.ops.rescan).toHaveBeenLastCalledWith(true, ["/lib/Drums", "/mnt/Archive"]);
    fireEvent.click(screen.getByRole("checkbox", { name: "Include Drums in Reindex" }));
    fireEvent.click(screen.getByRole("checkbox", { name: "Include Archive in Reindex" }));
    const none = button("Reindex");
    expect(none.disabled).toBe(true);
    expect(none.title).toBe("Check at least one library to reindex");
    fireEvent.click(screen.getByRole("checkbox", { name: "Include Field in Reindex" }));
    fireEvent.click(screen.getByRole("checkbox", { name: "Include Drums in Reindex" }));
    fireEvent.click(screen.getByRole("checkbox", { name: "Include Archive in Reindex" }));
    fireEvent.click(button("Reindex"));
    await flush();
    expect(props.ops.rescan).toHaveBeenLastCalledWith(true, undefined);
  });

  it("a disabled library's box is out and stays out; Reindex sends only the enabled libraries", async () => {
    const { props } = setup({ disabledRoots: ["/lib/Field"] });
    await flush();
    const box = screen.getByRole("checkbox", { name: "Include Field in Reindex" }) as HTMLInputElement;
    expect(box.checked).toBe(false);
    expect(box.disabled).toBe(true);
    expect((screen.getByRole("checkbox", { name: "Include Drums in Reindex" }) as HTMLInputElement).checked).toBe(true);
    fireEvent.click(button("Reindex (2)"));
    await flush();
    expect(props.ops.rescan).toHaveBeenLastCalledWith(false, ["/lib/Drums", "/mnt/Archive"]);
  });

  it("a refused reindex shows the service's sentence, not its code", async () => {
    const library = refusingLibrary("ingest_running: Indexing is running - try again once it has finished or been stopped.");
    setup({ ops: ops({ rescan: (force, paths) => library.rescan(force, paths) }) });
    fireEvent.click(button("Reindex"));
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("Indexing is running - try again once it has finished or been stopped.");
  });

  it("removing asks first; a press outside during the removal keeps the panel, success closes it", async () => {
    let finish: () => void = () => {};
    const removeLibrary = vi.fn(() => new Promise<void>((r) => (finish = r)));
    const { props } = setup({ ops: ops({ removeLibrary }) });
    fireEvent.click(button("Remove Field"));
    const row = screen.getByTestId("confirm-remove-row");
    expect(row.textContent).toContain("Remove this library?");
    fireEvent.click(within(row).getByRole("button", { name: "Yes" }));
    expect(removeLibrary).toHaveBeenCalledWith("/lib/Field");
    expect(within(row).getByRole("button", { name: "Removing..." })).toBeTruthy();
    expect((within(row).getByRole("button", { name: "No" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.mouseDown(button("outside"));
    expect(props.seen).not.toHaveBeenCalled();
    expect(panel()).toBeTruthy();
    await act(async () => finish());
    expect(props.seen).toHaveBeenLastCalledWith(false);
    expect(panel()).toBeNull();
  });

  it("a failed removal shows its error and stays open; the error goes when the panel closes", async () => {
    const library = refusingLibrary("library_not_found: /lib/Drums is not one of your libraries.");
    const { props } = setup({ ops: ops({ removeLibrary: async (path) => void (await library.removeLibrary(path)) }) });
    fireEvent.click(button("Remove Drums"));
    fireEvent.click(button("Yes"));
    await flush();
    expect(screen.getByTestId("remove-error").textContent).toBe("/lib/Drums is not one of your libraries.");
    expect(panel()).toBeTruthy();
    fireEvent.mouseDown(button("outside"));
    expect(props.seen).toHaveBeenLastCalledWith(false);
    fireEvent.click(button(/files/));
    expect(screen.queryByTestId("confirm-remove-row")).toBeNull();
  });

  it("a press on the status chip is not outside the panel", async () => {
    const chip = document.createElement("span");
    document.body.appendChild(chip);
    const { props } = setup({ chipRef: { current: chip } });
    await flush();
    fireEvent.mouseDown(chip);
    expect(props.seen).not.toHaveBeenCalled();
    chip.remove();
  });

  it("tags offline, ignored and disabled libraries and offers what fits each", async () => {
    const { props } = setup({
      offlineRoots: ["/lib/Field", "/mnt/Archive"],
      ignoredRoots: ["/mnt/Archive"],
      disabledRoots: ["/lib/Drums"],
    });
    await flush();
    const row = (root: string) => document.querySelector(`[data-library-root="${root}"]`) as HTMLElement;
    expect(within(row("/lib/Drums")).getByText("disabled")).toBeTruthy();
    expect(within(row("/lib/Drums")).getByRole("button", { name: "Enable" })).toBeTruthy();
    expect(within(row("/lib/Field")).getByText("offline")).toBeTruthy();
    expect(within(row("/lib/Field")).getByRole("button", { name: "Locate…" })).toBeTruthy();
    expect(within(row("/mnt/Archive")).getByText("offline · ignored")).toBeTruthy();
    expect(within(row("/mnt/Archive")).queryByRole("button", { name: "Locate…" })).toBeNull();
    fireEvent.click(within(row("/mnt/Archive")).getByRole("button", { name: "Bring online" }));
    expect(props.ops.setIgnored).toHaveBeenCalledWith("/mnt/Archive", false);
  });

  it("lists the entries the service set aside with why; only one that stands alone can be removed", async () => {
    const removeLibrary = vi.fn(async () => {});
    setup({
      ops: ops({ removeLibrary }),
      setAside: [
        {
          path: "/lib/linkDrums",
          why: "it is the same folder as the library /lib/Drums, which is in use in its place",
          removable: true,
        },
        { path: "/lib/Field/", why: "it lists the library /lib/Field again.", removable: false },
      ],
    });
    await flush();
    const row = (root: string) => document.querySelector(`[data-set-aside-root="${root}"]`) as HTMLElement;
    expect(within(row("/lib/linkDrums")).getByText("linkDrums")).toBeTruthy();
    expect(within(row("/lib/linkDrums")).getByText("not in use")).toBeTruthy();
    expect(within(row("/lib/linkDrums")).getByText(
      "It is the same folder as the library /lib/Drums, which is in use in its place.",
    )).toBeTruthy();
    expect(within(row("/lib/Field/")).getByText("It lists the library /lib/Field again.")).toBeTruthy();
    expect(within(row("/lib/Field/")).queryByRole("button")).toBeNull();
    expect(within(row("/lib/linkDrums")).queryByRole("checkbox")).toBeNull();
    fireEvent.click(within(row("/lib/linkDrums")).getByRole("button", { name: "Remove linkDrums" }));
    const confirm = screen.getByTestId("confirm-remove-row");
    fireEvent.click(within(confirm).getByRole("button", { name: "Yes" }));
    await flush();
    expect(removeLibrary).toHaveBeenCalledWith("/lib/linkDrums");
  });

  // The settings file may list a library's folder again by the very path the library is read as
  // ("/lib/Field" twice, or "~/Field" beside the home folder's own path).
  it("a library listed again under its own path asks once before its removal", async () => {
    const removeLibrary = vi.fn(async () => {});
    setup({
      ops: ops({ removeLibrary }),
      setAside: [{ path: "/lib/Field", why: "it lists the library /lib/Field again.", removable: false }],
    });
    await flush();
    const aside = document.querySelector(`[data-set-aside-root="/lib/Field"]`) as HTMLElement;
    expect(within(aside).queryByRole("button")).toBeNull();
    fireEvent.click(button("Remove Field"));
    const confirm = screen.getAllByTestId("confirm-remove-row");
    expect(confirm).toHaveLength(1);
    expect(document.querySelector(`[data-set-aside-root="/lib/Field"]`)).toBeTruthy();
    fireEvent.click(within(confirm[0]).getByRole("button", { name: "Yes" }));
    await flush();
    expect(removeLibrary).toHaveBeenCalledTimes(1);
    expect(removeLibrary).toHaveBeenCalledWith("/lib/Field");
  });

  it("enable and disable show the answer; no answer clears it", async () => {
    const setEnabled = vi.fn(async (_root: string, on: boolean) => (on ? "Library folder cannot be read" : null));
    setup({ disabledRoots: ["/lib/Drums"], ops: ops({ setEnabled }) });
    fireEvent.click(button("Enable"));
    await flush();
    expect(setEnabled).toHaveBeenCalledWith("/lib/Drums", true);
    expect(screen.getByText("Library folder cannot be read")).toBeTruthy();
    fireEvent.click(screen.getAllByRole("button", { name: "Disable" })[0]);
    await flush();
    expect(screen.queryByText("Library folder cannot be read")).toBeNull();
  });

  it.each<[string, boolean]>([
    ["The folder doesn't look like this library (2 of 10 files found)", true],
    ["Failed to relocate library", false],
  ])("a locate answer %j offers the forced locate: %s", async (answer, offered) => {
    const forceLast = vi.fn(async () => null);
    setup({ offlineRoots: ["/lib/Field"], ops: ops({ locate: vi.fn(async () => answer), forceLast }) });
    fireEvent.click(button("Locate…"));
    await flush();
    expect(screen.getByTestId("locate-message").textContent).toContain(answer);
    const anyway = screen.queryByRole("button", { name: "Use that folder anyway" });
    expect(!!anyway).toBe(offered);
    if (anyway) {
      fireEvent.click(anyway);
      await flush();
      expect(forceLast).toHaveBeenCalledWith("/lib/Field");
      expect(screen.queryByTestId("locate-message")).toBeNull();
    }
  });

  it("Stop Index sets stopping; a failed stop clears it and shows the error", async () => {
    const onStoppingChange = vi.fn();
    setup({ isIngesting: true, onStoppingChange, ops: ops({ stop: vi.fn(async () => "not running") }) });
    fireEvent.click(button("Stop Index"));
    await flush();
    expect(onStoppingChange.mock.calls).toEqual([[true], [false]]);
    expect(screen.getByRole("alert").textContent).toBe("not running");
  });

  it("Add Library picks a folder (or asks when the picker cannot open); Add & Index adds it", async () => {
    const addLibrary = vi.fn(async (path: string) => {
      if (path === "/bad") throw new Error("invalid_request: not a folder");
    });
    const pickFolder = vi.fn(async () => Promise.reject(new Error("no dialog")));
    const { props } = setup({ ops: ops({ addLibrary }), pickFolder });
    const add = button("Add & Index");
    expect(add.disabled).toBe(true);
    fireEvent.click(button("Add Library"));
    await flush();
    expect(props.promptText).toHaveBeenCalledWith("Enter library folder path:");
    expect(screen.getByText("/typed/by/prompt")).toBeTruthy();
    fireEvent.click(add);
    await flush();
    expect(addLibrary).toHaveBeenLastCalledWith("/typed/by/prompt");
    expect(screen.queryByText("/typed/by/prompt")).toBeNull();
    // A path is sent as typed: "/x/Samples " may be a folder beside "/x/Samples". The service lets
    // go of the white space only where nothing is there by the path as typed.
    const field = screen.getByRole("textbox", { name: "Library folder path" });
    fireEvent.change(field, { target: { value: "/x/Samples " } });
    fireEvent.click(add);
    await flush();
    expect(addLibrary).toHaveBeenLastCalledWith("/x/Samples ");
    fireEvent.change(field, { target: { value: "/bad" } });
    fireEvent.click(add);
    await flush();
    expect(addLibrary).toHaveBeenLastCalledWith("/bad");
    expect(screen.getByRole("alert").textContent).toBe("invalid_request: not a folder");
    fireEvent.change(field, { target: { value: "  \n" } });
    expect(add.disabled).toBe(true);
  });

  it("shows the hardware each time it opens; choosing the CPU hides the share slider, which sends quarters", async () => {
    const { props } = setup({ startOpen: false });
    const trigger = button(/files/);
    fireEvent.click(trigger);
    await flush();
    const hw = screen.getByTestId("panel-hardware");
    expect(hw.textContent).toContain("Test GPU");
    expect(hw.textContent).toContain("GPU acceleration active — 8 GB avail, batch 32");
    fireEvent.change(screen.getByRole("slider", { name: "Resources" }), { target: { value: "75" } });
    await flush();
    expect(props.device.put).toHaveBeenLastCalledWith({ resource_usage: 0.75 });
    fireEvent.change(within(hw).getByRole("combobox"), { target: { value: "cpu" } });
    await flush();
    expect(props.device.put).toHaveBeenLastCalledWith({ device: "cpu" });
    expect(screen.queryByRole("slider", { name: "Resources" })).toBeNull();
    expect(screen.getByTestId("panel-hardware").textContent).toContain("No acceleration");
    fireEvent.click(trigger);
    fireEvent.click(trigger);
    await flush();
    expect(props.device.get).toHaveBeenCalledTimes(2);
  });

  it("exports a bundle to the chosen place; a cancelled dialog does nothing; a failure says so", async () => {
    const { props } = setup();
    fireEvent.click(screen.getByRole("checkbox", { name: "Include library folder names" }));
    fireEvent.click(button("Export diagnostics…"));
    await flush();
    expect(props.diagnostics.pickSavePath).toHaveBeenCalledWith({
      title: "Export diagnostics bundle",
      defaultPath: "sonvex-diagnostics-20250131-090507.zip",
      filters: [{ name: "Zip archive", extensions: ["zip"] }],
    });
    expect(props.diagnostics.exportBundle).toHaveBeenCalledWith("/tmp/out/bundle-1.zip", true);
    expect(screen.getByTestId("export-message").textContent).toBe("Saved bundle-1.zip");

    vi.mocked(props.diagnostics.pickSavePath).mockResolvedValueOnce(null);
    fireEvent.click(button("Export diagnostics…"));
    await flush();
    expect(props.diagnostics.exportBundle).toHaveBeenCalledTimes(1);

    vi.mocked(props.diagnostics.exportBundle).mockRejectedValueOnce("could not write /tmp/out: No space left on device");
    fireEvent.click(button("Export diagnostics…"));
    await flush();
    expect(screen.getByTestId("export-message").textContent).toBe(
      "Export failed: could not write /tmp/out: No space left on device",
    );
  });

  it("the keyword row keeps its place for the opening once shown, and shows the done line after", async () => {
    const onUpdate = vi.fn();
    const entry = { show: true, busy: false, done: false, outcome: { line: "ERROR: stopped", tone: "failed" }, onUpdate };
    const { rerender, props } = setup({ keywordUpdate: entry });
    await flush();
    fireEvent.click(button("Update keyword index"));
    expect(onUpdate).toHaveBeenCalled();
    expect(screen.getByTestId("keyword-update-outcome").className).toContain("is-error");
    const again = (keywordUpdate: LibraryPanelProps["keywordUpdate"]) => rerender(<Harness {...props} keywordUpdate={keywordUpdate} />);
    again({ ...entry, show: false, done: true, outcome: null });
    expect(screen.queryByTestId("keyword-update")).toBeNull();
    expect(screen.getByTestId("keyword-update-done").textContent).toContain("The keyword index is updated.");
  });
});
