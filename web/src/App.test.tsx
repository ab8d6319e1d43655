import { render, screen } from "@testing-library/react";
import { App } from "./App";
import { createHostBridge } from "./bridge";
import type { SonvexIpc } from "./bridge";

function fakeIpc(invoke: SonvexIpc["invoke"]): SonvexIpc {
  return {
    invoke,
    listen: () => Promise.resolve(() => {}),
    Channel: class {} as unknown as SonvexIpc["Channel"],
    __emit: () => {},
  };
}

describe("App", () => {
  it("renders the product name and tagline outside the host without asking it anything", () => {
    render(<App bridge={createHostBridge(() => null)} />);
    expect(screen.getByRole("heading", { name: "Sonvex Ornit" })).toBeTruthy();
    expect(screen.getByText("semantic sound design tool")).toBeTruthy();
    expect(screen.queryByTestId("app-build")).toBeNull();
  });

  it("shows the running build from the host's launch context", async () => {
    const calls: string[] = [];
    const ipc = fakeIpc((cmd) => {
      calls.push(cmd);
      return Promise.resolve({ launch_id: "5b0c…", app_version: "1.0.2", variant: "ornit" });
    });
    render(<App bridge={createHostBridge(() => ipc)} />);
    expect((await screen.findByTestId("app-build")).textContent).toBe("version 1.0.2 · ornit");
    expect(calls).toEqual(["diag_launch_context"]);
  });

  it("says so when the host refuses the launch context", async () => {
    const ipc = fakeIpc(() => Promise.reject("state `app` is not managed"));
    render(<App bridge={createHostBridge(() => ipc)} />);
    expect((await screen.findByRole("alert")).textContent).toContain("state `app` is not managed");
  });
});
