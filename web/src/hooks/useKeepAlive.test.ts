import { renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useKeepAlive } from "./useKeepAlive";

let visibility: DocumentVisibilityState = "visible";

function setVisibility(v: DocumentVisibilityState) {
  visibility = v;
  document.dispatchEvent(new Event("visibilitychange"));
}

beforeEach(() => {
  vi.useFakeTimers();
  visibility = "visible";
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => visibility });
});

afterEach(() => {
  vi.useRealTimers();
  delete (document as { visibilityState?: unknown }).visibilityState;
});

function fakeClient() {
  return { pingHealth: vi.fn(() => Promise.resolve(true)) };
}

describe("keep-alive", () => {
  it("asks the service's health at once and then every 15 s", () => {
    const client = fakeClient();
    renderHook(() => useKeepAlive(client));
    expect(client.pingHealth).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(14_999);
    expect(client.pingHealth).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(1);
    expect(client.pingHealth).toHaveBeenCalledTimes(2);
    vi.advanceTimersByTime(45_000);
    expect(client.pingHealth).toHaveBeenCalledTimes(5);
  });

  it("is quiet while the page is hidden and asks again as soon as it shows", () => {
    const client = fakeClient();
    renderHook(() => useKeepAlive(client));
    vi.advanceTimersByTime(5_000);
    setVisibility("hidden");
    vi.advanceTimersByTime(60_000);
    expect(client.pingHealth).toHaveBeenCalledTimes(1);

    setVisibility("visible");
    expect(client.pingHealth).toHaveBeenCalledTimes(2);
    vi.advanceTimersByTime(15_000);
    expect(client.pingHealth).toHaveBeenCalledTimes(3);
  });

  it("a page that starts hidden waits until it shows", () => {
    visibility = "hidden";
    const client = fakeClient();
    renderHook(() => useKeepAlive(client));
    vi.advanceTimersByTime(60_000);
    expect(client.pingHealth).not.toHaveBeenCalled();
    setVisibility("visible");
    expect(client.pingHealth).toHaveBeenCalledTimes(1);
  });

  it("a second visible report does not start a second timer", () => {
    const client = fakeClient();
    renderHook(() => useKeepAlive(client));
    setVisibility("visible");
    vi.advanceTimersByTime(15_000);
    expect(client.pingHealth).toHaveBeenCalledTimes(2);
  });

  it("stops when the screen goes away", () => {
    const client = fakeClient();
    const { unmount } = renderHook(() => useKeepAlive(client));
    unmount();
    vi.advanceTimersByTime(60_000);
    setVisibility("visible");
    expect(client.pingHealth).toHaveBeenCalledTimes(1);
  });
});
