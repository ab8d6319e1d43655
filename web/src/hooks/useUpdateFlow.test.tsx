import { act, renderHook } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { createHostBridge } from "../bridge/hostBridge";
import { createFakeIpc } from "../bridge/fakeIpc";
import { fakeOffer, fakeWorld } from "../services/fakeUpdater";
import { pageUpdateController, useUpdateFlow } from "./useUpdateFlow";

const inside = () => createHostBridge(() => createFakeIpc());
const outside = () => createHostBridge(() => null);

function flow(ready = true, bridge = inside()) {
  const w = fakeWorld();
  const showNotice = vi.fn();
  const hook = renderHook((p: { ready: boolean }) => useUpdateFlow({ bridge, ready: p.ready, showNotice, controller: w.controller }), {
    initialProps: { ready },
  });
  return { ...w, hook, showNotice };
}

describe("useUpdateFlow", () => {
  it("checks once the page is ready, and only inside the host", () => {
    const f = flow(false);
    expect(f.updater.calls()).toBe(0);
    f.hook.rerender({ ready: true });
    expect(f.updater.calls()).toBe(1);

    const o = flow(true, outside());
    expect(o.updater.calls()).toBe(0);
  });

  it("opens the dialog by itself once for each newly offered version", async () => {
    const f = flow();
    await act(async () => f.updater.answer(0).resolve(fakeOffer("1.0.3")));
    expect(f.hook.result.current.open).toBe(true);
    act(() => f.hook.result.current.close());
    expect(f.hook.result.current.open).toBe(false);

    // The same version offered again stays announced; a newer one opens the dialog again.
    await act(async () => {
      const c = f.controller.checkNow();
      f.updater.answer(1).resolve(fakeOffer("1.0.3"));
      await c;
    });
    expect(f.hook.result.current.open).toBe(false);
    await act(async () => {
      const c = f.controller.checkNow();
      f.updater.answer(2).resolve(fakeOffer("1.0.4"));
      await c;
    });
    expect(f.hook.result.current.open).toBe(true);
  });

  it("the button checks when nothing waits: up to date is a toast, anything else opens the dialog", async () => {
    const f = flow(false);
    await act(async () => {
      f.hook.result.current.onButtonClick();
      f.updater.answer(0).resolve(null);
    });
    expect(f.showNotice).toHaveBeenCalledWith("Sonvex Ornit is currently up to date", true);
    expect(f.hook.result.current.open).toBe(false);

    await act(async () => {
      f.hook.result.current.onButtonClick();
      f.updater.answer(1).reject("offline");
    });
    expect(f.hook.result.current.open).toBe(true);
    expect(f.hook.result.current.state.phase).toBe("error");
  });

  it("the button opens the dialog at once while an update waits, and closing dismisses", async () => {
    const f = flow(false);
    await act(async () => {
      const c = f.controller.checkNow();
      f.updater.answer(0).resolve(fakeOffer());
      await c;
    });
    act(() => f.hook.result.current.close());
    act(() => f.hook.result.current.onButtonClick());
    expect(f.hook.result.current.open).toBe(true);
    expect(f.updater.calls()).toBe(1);
  });

  it("one controller per page bridge", () => {
    const bridge = inside();
    expect(pageUpdateController(bridge)).toBe(pageUpdateController(bridge));
    expect(pageUpdateController(bridge)).not.toBe(pageUpdateController(inside()));
  });
});
