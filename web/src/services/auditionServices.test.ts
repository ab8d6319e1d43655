import { describe, expect, it, vi } from "vitest";
import { nativePlayback, registerPreviewReload, regionExporter, reloadPreview, transferService } from "./auditionServices";

describe("page-wide audition services", () => {
  it("creates each service once and shares the exporter with transfers", () => {
    expect(nativePlayback()).toBe(nativePlayback());
    expect(regionExporter()).toBe(regionExporter());
    expect(transferService()).toBe(transferService());
  });

  it("reloads through the registered view only while it is registered", () => {
    expect(reloadPreview()).toBe(false);
    const first = vi.fn();
    const second = vi.fn();
    const dropFirst = registerPreviewReload(first);
    registerPreviewReload(second);
    dropFirst(); // a newer view registered meanwhile: its hook stays
    expect(reloadPreview()).toBe(true);
    expect(second).toHaveBeenCalledTimes(1);
    expect(first).not.toHaveBeenCalled();
  });

  it("finds no engine outside the host", async () => {
    expect(await nativePlayback().probeEngine()).toBe("absent");
    expect(nativePlayback().hostFault()).toBe("no_bridge");
  });
});
