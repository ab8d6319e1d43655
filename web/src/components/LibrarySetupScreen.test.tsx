import { act, fireEvent, render, screen } from "@testing-library/react";
import { vi } from "vitest";
import { LibraryService, type LibraryClient } from "../services/libraryService";
import { LibrarySetupScreen, logLineTone, type LibrarySetupScreenProps } from "./LibrarySetupScreen";

function setup(over: Partial<LibrarySetupScreenProps> = {}) {
  const props: LibrarySetupScreenProps = {
    status: { is_ingesting: false, file_count: 0 },
    loading: false,
    existingPaths: [],
    onSetup: vi.fn(() => Promise.resolve()),
    pickFolder: vi.fn(() => Promise.resolve("/home/me/SFX")),
    ...over,
  };
  const view = render(<LibrarySetupScreen {...props} />);
  return { props, ...view };
}

const pickButton = () => screen.getByRole("button", { name: /Choose library folder|Opening picker|\// });
const startButton = () => screen.getByRole("button", { name: /Start Indexing|Indexing\.\.\./ });

describe("library setup screen", () => {
  it("a picked folder is shown on the button and indexing starts with the configured paths plus it", async () => {
    const { props } = setup({ existingPaths: ["/old"] });
    expect((startButton() as HTMLButtonElement).disabled).toBe(true);
    await act(async () => void fireEvent.click(pickButton()));
    expect(pickButton().textContent).toBe("/home/me/SFX");
    await act(async () => void fireEvent.click(startButton()));
    expect(props.onSetup).toHaveBeenCalledWith(["/old", "/home/me/SFX"]);
    expect(pickButton().textContent).toBe("Choose library folder...");
  });

  it("a typed path replaces a picked one on the button", async () => {
    setup();
    await act(async () => void fireEvent.click(pickButton()));
    // The example paths are Linux ones, two spaces either side of "or".
    const field = screen.getByPlaceholderText("/media/sfx or /mnt/nas/sfx");
    expect(field.getAttribute("placeholder")).toBe("/media/sfx  or  /mnt/nas/sfx");
    fireEvent.change(field, { target: { value: "/mnt/share/sfx" } });
    expect(pickButton().textContent).toBe("Choose library folder...");
    expect((startButton() as HTMLButtonElement).disabled).toBe(false);
  });

  it("a picker that cannot open asks for the path instead", async () => {
    const promptForPath = vi.fn(() => "/typed/in/prompt");
    setup({ pickFolder: () => Promise.reject(new Error("no dialog")), promptForPath });
    await act(async () => void fireEvent.click(pickButton()));
    expect(promptForPath).toHaveBeenCalledWith("Enter library folder path:");
    expect(pickButton().textContent).toBe("/typed/in/prompt");
  });

  it("a refused setup shows the service's sentence, not its code, and keeps the chosen path", async () => {
    const refusal = "library_overlaps: /home/me and /home/me/SFX overlap - a library cannot lie inside another.";
    const client = {
      getLibrarySetup: vi.fn(async () => ({ success: true, data: { paths: ["/home/me"] }, error: null })),
      setLibrarySetup: vi.fn(async () => ({ success: false, data: null, error: refusal })),
    };
    const library = new LibraryService({ client: client as unknown as LibraryClient });
    setup({ existingPaths: ["/home/me"], onSetup: (paths) => library.setupLibrary(paths) });
    await act(async () => void fireEvent.click(pickButton()));
    await act(async () => void fireEvent.click(startButton()));
    expect(client.setLibrarySetup).toHaveBeenCalledWith(["/home/me", "/home/me/SFX"]);
    expect(screen.getByRole("alert").textContent).toBe("/home/me and /home/me/SFX overlap - a library cannot lie inside another.");
    expect(pickButton().textContent).toBe("/home/me/SFX");
  });

  it("shows indexing progress with its percent, or a pulsing bar when the total is unknown", () => {
    const { rerender, props } = setup({
      status: {
        is_ingesting: true,
        file_count: 3,
        progress: { stage_label: "Indexing", stage_filename: "rain.wav", current: 3, total: 10, eta_seconds: 75, files_indexed: 3, files_failed: 1 },
      },
    });
    const block = screen.getByTestId("setup-progress");
    expect(block.textContent).toContain("Indexing rain.wav  3/10  ~1m 15s remaining");
    expect(block.textContent).toContain("30%");
    expect(block.textContent).toContain("3 indexed");
    expect(block.textContent).toContain("1 failed");
    expect(startButton().textContent).toBe("Indexing...");
    expect(block.querySelector(".sonvex-progress-bar.is-pulsing")).toBeNull();

    rerender(<LibrarySetupScreen {...props} status={{ is_ingesting: true, file_count: 0, progress: { stage_label: "Scanning", total: 0 } }} />);
    const again = screen.getByTestId("setup-progress");
    expect(again.querySelector(".sonvex-progress-bar.is-pulsing")).not.toBeNull();
    expect(again.textContent).not.toContain("%");
    expect(again.textContent).toContain("0 files indexed");
  });

  it("a count the service could not make reads as not counted, never as 0 files, while indexing and after", () => {
    const { rerender, props } = setup({
      status: { is_ingesting: true, file_count: null, progress: { stage_label: "Scanning", total: 0 } },
    });
    expect(screen.getByTestId("setup-progress").textContent).toContain("Files not counted");
    expect(document.body.textContent).not.toMatch(/\b0 files/);
    rerender(<LibrarySetupScreen {...props} status={{ is_ingesting: false, file_count: null }} />);
    expect(screen.getByText("The indexed files could not be counted.")).toBeTruthy();
    expect(document.body.textContent).not.toMatch(/\b0 files/);
    rerender(<LibrarySetupScreen {...props} status={{ is_ingesting: false, file_count: 12 }} />);
    expect(screen.getByText("12 files ready")).toBeTruthy();
    expect(screen.queryByText("The indexed files could not be counted.")).toBeNull();
  });

  it("the service's lines on a settings file it set aside are shown whole, as it wrote them", () => {
    const lines = [
      'Settings set aside: config.json is not valid: at line 5, column 5 there is a text in quotes where a comma or the ' +
        "closing ] belongs (a comma may be missing before it). It is kept as /home/me/.local/share/app/config.json.unreadable, " +
        "and the service started with default settings: the libraries it listed are not in use until you set them up again " +
        "(their indexed files are kept, so nothing is indexed again), or correct the kept file and put it back as config.json " +
        "while the application is closed",
      'Setting set aside: config.json: library_roots entry 1 (.): its path does not start at the root folder as ' +
        "/home/me/Sounds or ~/Sounds do, and is never read from the folder the service was started in, so this library is " +
        "not in use until it is corrected; the file keeps its entry as it stands",
    ];
    setup({ status: { is_ingesting: false, file_count: 0, log: lines } });
    const shown = Array.from(screen.getByTestId("setup-log").children).map((row) => row.textContent);
    expect(shown).toEqual(lines);
  });

  it.each([
    ["  ERROR bad.wav: unreadable", "error"],
    ["ERROR: disk", "error"],
    ["  SKIP same.wav", "skip"],
    ["Ingestion complete: 20 files", "done"],
    ["Scanning /home/me/SFX", null],
  ])("log line %j has tone %s", (line, tone) => {
    expect(logLineTone(line)).toBe(tone);
  });

  it("hides the hardware box with a single device and shows it with several", async () => {
    const one = { get: vi.fn(async () => ({ active_device: "cpu", available_devices: ["cpu"] })), put: vi.fn() };
    const { unmount } = setup({ device: one });
    await act(async () => {});
    expect(screen.queryByTestId("hardware-box")).toBeNull();
    unmount();
    const two = {
      get: vi.fn(async () => ({ gpu_name: "Radeon", active_device: "cuda", available_devices: ["cpu", "cuda"], available_memory_gb: 8, batch_size: 16, resource_usage: 0.5 })),
      put: vi.fn(async () => ({ gpu_name: "Radeon", active_device: "cpu", available_devices: ["cpu", "cuda"], available_memory_gb: 8, batch_size: 8 })),
    };
    setup({ device: two });
    const box = await screen.findByTestId("hardware-box");
    expect(box.textContent).toContain("Radeon —\u00a0GPU\u00a0active —\u00a08\u00a0GB\u00a0available, batch\u00a016");
    expect(box.textContent).toContain("50%");
    await act(async () => void fireEvent.change(box.querySelector("select")!, { target: { value: "cpu" } }));
    expect(two.put).toHaveBeenCalledWith({ device: "cpu" });
    expect(box.textContent).not.toContain("Resource Usage");
  });
});
