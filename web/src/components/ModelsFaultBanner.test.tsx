import { act, fireEvent, render, screen } from "@testing-library/react";
import { vi } from "vitest";
import { IDLE_HEAL } from "../lib/healStatus";
import { ModelsFaultBanner } from "./ModelsFaultBanner";

describe("models fault banner", () => {
  it("names the fault by phase and shows the heal's error, or a plain word without one", () => {
    const { rerender } = render(
      <ModelsFaultBanner heal={{ ...IDLE_HEAL, phase: "degraded", error: "manifest answered 500" }} retry={vi.fn()} />,
    );
    expect(screen.getByText("Sound-matching models are outdated:")).toBeTruthy();
    expect(screen.getByTitle("manifest answered 500")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Retry download" })).toBeNull();
    rerender(<ModelsFaultBanner heal={{ ...IDLE_HEAL, phase: "failed" }} retry={vi.fn()} />);
    expect(screen.getByText("Sound-matching models unavailable:")).toBeTruthy();
    expect(screen.getByText("download failed")).toBeTruthy();
  });

  it("Retry download works once at a time, and a refused retry is logged with its tag and keeps the banner", async () => {
    let refuse: (e: unknown) => void = () => {};
    const retry = vi.fn(() => new Promise<void>((_, reject) => (refuse = reject)));
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    render(<ModelsFaultBanner heal={{ ...IDLE_HEAL, phase: "degraded", canRetry: true }} retry={retry} />);
    fireEvent.click(screen.getByRole("button", { name: "Retry download" }));
    const working = screen.getByRole("button", { name: "Working…" }) as HTMLButtonElement;
    expect(working.disabled).toBe(true);
    fireEvent.click(working);
    expect(retry).toHaveBeenCalledTimes(1);
    await act(async () => refuse("a model download is already running"));
    expect(log).toHaveBeenCalledWith("[models-heal] retry failed:", "a model download is already running");
    expect(screen.getByRole("button", { name: "Retry download" })).toBeTruthy();
    log.mockRestore();
  });
});
