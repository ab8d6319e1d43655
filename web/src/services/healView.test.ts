import { createHostBridge } from "../bridge/hostBridge";
import { createFakeIpc } from "../bridge/fakeIpc";
import { HealView } from "./healView";

const flush = () => new Promise((r) => setTimeout(r, 0));
const downloading = { phase: "downloading", modelsVersion: "v1", downloadedBytes: 1, totalBytes: 9, error: null, canRetry: false };
const done = { ...downloading, phase: "done", downloadedBytes: 9 };

function setup(answer: () => unknown) {
  let release: (v: unknown) => void = () => {};
  const ipc = createFakeIpc({
    get_models_heal_state: () => new Promise((r) => (release = () => r(answer()))),
    retry_models_heal: () => null,
    cancel_models_heal: () => null,
  });
  const view = new HealView(createHostBridge(() => ipc));
  return { ipc, view, release: () => release(undefined) };
}

describe("heal view", () => {
  it("takes the stored snapshot when no event came first", async () => {
    const { view, release, ipc } = setup(() => done);
    view.start();
    await flush();
    expect(ipc.listenerCount("models-heal:state")).toBe(1);
    expect(view.getSnapshot().phase).toBe("idle");
    release();
    await flush();
    expect(view.getSnapshot()).toEqual(done);
  });

  it("an event that arrives before the answer wins over it", async () => {
    const { view, release, ipc } = setup(() => done);
    view.start();
    await flush();
    ipc.__emit("models-heal:state", downloading);
    release();
    await flush();
    expect(view.getSnapshot()).toEqual(downloading);
  });

  it("subscribes before it asks, ignores a failed query, and stops listening when torn down", async () => {
    const ipc = createFakeIpc({
      get_models_heal_state: () => {
        throw "no state";
      },
    });
    const view = new HealView(createHostBridge(() => ipc));
    const stop = view.start();
    await flush();
    expect(ipc.calls.map((c) => c.cmd)).toEqual(["get_models_heal_state"]);
    expect(view.getSnapshot().phase).toBe("idle");
    ipc.__emit("models-heal:state", downloading);
    expect(view.getSnapshot().phase).toBe("downloading");
    stop();
    expect(ipc.listenerCount("models-heal:state")).toBe(0);
    ipc.__emit("models-heal:state", done);
    expect(view.getSnapshot().phase).toBe("downloading");
  });

  it("a teardown before the subscription settles leaves nothing subscribed", async () => {
    const { view, ipc } = setup(() => done);
    view.start()();
    await flush();
    expect(ipc.listenerCount("models-heal:state")).toBe(0);
    expect(ipc.calls).toEqual([]);
  });

  it("outside the host it neither listens nor asks", async () => {
    const view = new HealView(createHostBridge(() => null));
    view.start();
    await flush();
    expect(view.getSnapshot().phase).toBe("idle");
  });

  it("retry and cancel are the host's commands", async () => {
    const { view, ipc } = setup(() => done);
    await view.retry();
    await view.cancel();
    expect(ipc.calls.map((c) => c.cmd)).toEqual(["retry_models_heal", "cancel_models_heal"]);
  });
});
