import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { startWebDiagnostics } from "./bridge";
import "virtual:sonvex-fonts.css";
import "./styles/global.css";

startWebDiagnostics();

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
