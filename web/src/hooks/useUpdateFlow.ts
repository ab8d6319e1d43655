// The update flow on the main screen: the page-wide update controller (told
// it may check once the page is ready), the dialog's open flag, the header
// button's click, and the announcement that opens the dialog by itself once
// per offered version.

import { useCallback, useEffect, useState } from "react";
import type { HostBridge } from "../bridge/hostBridge";
import { recordEvent } from "../bridge/pageDiagnostics";
import { APP_NAME, buttonOpensDialog, UpdateController } from "../services/updateController";
import { createUpdaterPlugin } from "../services/updaterPlugin";
import { useStore } from "./useStore";

// One controller per bridge for the life of the page: the screen that shows
// it may come and go, the start-up check runs once.
const controllers = new WeakMap<HostBridge, UpdateController>();
const announced = new WeakMap<UpdateController, Set<string>>();

export function pageUpdateController(bridge: HostBridge): UpdateController {
  let controller = controllers.get(bridge);
  if (!controller) {
    controller = new UpdateController({ updater: createUpdaterPlugin(bridge), invoke: bridge.invoke, recordEvent });
    controllers.set(bridge, controller);
  }
  return controller;
}

/** True the first time `version` is offered through `controller` in this page. */
export function firstAnnouncement(controller: UpdateController, version: string): boolean {
  let seen = announced.get(controller);
  if (!seen) {
    seen = new Set();
    announced.set(controller, seen);
  }
  if (seen.has(version)) return false;
  seen.add(version);
  return true;
}

export interface UpdateFlowDeps {
  bridge: HostBridge;
  /** The search service is ready and a library exists. */
  ready: boolean;
  showNotice: (message: string, ok: boolean) => void;
  controller?: UpdateController;
}

export function useUpdateFlow({ bridge, ready, showNotice, controller: given }: UpdateFlowDeps) {
  const [controller] = useState(() => given ?? pageUpdateController(bridge));
  const state = useStore(controller);
  const [open, setOpen] = useState(false);

  useEffect(() => controller.setReady(ready && bridge.isInsideHost()), [controller, bridge, ready]);
  useEffect(() => {
    if (state.phase === "available" && state.version !== null && firstAnnouncement(controller, state.version)) {
      setOpen(true);
    }
  }, [controller, state.phase, state.version]);

  const onButtonClick = useCallback(() => {
    if (buttonOpensDialog(controller.getSnapshot())) {
      setOpen(true);
      return;
    }
    void controller.checkNow().then((outcome) => {
      if (outcome === "upToDate") showNotice(APP_NAME + " is currently up to date", true);
      else setOpen(true);
    });
  }, [controller, showNotice]);

  const close = useCallback(() => {
    setOpen(false);
    controller.dismiss();
  }, [controller]);

  return { controller, state, open, onButtonClick, close };
}
