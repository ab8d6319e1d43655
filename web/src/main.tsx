import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { startWebDiagnostics } from "./bridge";
import { pageStorage } from "./hooks/appServices";
import { pageRecovery } from "./services/pageRecovery";
import "virtual:sonvex-fonts.css";
import "./styles/global.css";

startWebDiagnostics();

// Speed, pitch and row density survive only a recovery restart: the stored
// snapshot decides (within 2 s) before the first render reads them.
void pageRecovery()
  .startupCheck(pageStorage())
  .then(() => {
    const root = document.getElementById("root");
    if (!root) return;
    createRoot(root).render(
      <StrictMode>
        <App />
      </StrictMode>,
    );
  });
