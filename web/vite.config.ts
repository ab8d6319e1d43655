import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { createRequire } from "node:module";
import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";
import { FONT_FAMILIES, fontCuts, fontFaceCss, fontFileName, fontSourceFile } from "./src/styles/fontFaces";

const require = createRequire(import.meta.url);

// The font cuts the stylesheet uses, copied out of the fontsource packages under fixed names in
// /fonts/ with each family's licence text, and their @font-face rules as a stylesheet of their own.
const FONT_RULES_ID = "virtual:sonvex-fonts.css";

function embeddedFonts(): Plugin {
  return {
    name: "sonvex-embedded-fonts",
    resolveId: (id) => (id === FONT_RULES_ID ? "\0" + FONT_RULES_ID : null),
    load: (id) => (id === "\0" + FONT_RULES_ID ? fontFaceCss() : null),
    generateBundle() {
      for (const cut of fontCuts()) {
        const dir = dirname(require.resolve(`@fontsource/${cut.family.family}/package.json`));
        this.emitFile({
          type: "asset",
          fileName: fontFileName(cut.family.family, cut.subset, cut.weight),
          source: readFileSync(join(dir, fontSourceFile(cut.family.family, cut.subset, cut.weight))),
        });
      }
      for (const { family } of FONT_FAMILIES) {
        const dir = dirname(require.resolve(`@fontsource/${family}/package.json`));
        this.emitFile({ type: "asset", fileName: `fonts/${family}-OFL.txt`, source: readFileSync(join(dir, "LICENSE")) });
      }
    },
  };
}

// The page runs only its own script: no inline or remote script, no frames, no plugins.
// It talks to the host over its own scheme and to the search service on the loopback
// address; the waveform plays audio it fetched from there as blobs.
export const CONTENT_SECURITY_POLICY = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  "img-src 'self' data: blob:",
  "font-src 'self'",
  "media-src 'self' blob: http://127.0.0.1:*",
  "connect-src 'self' http://127.0.0.1:*",
  "worker-src 'self' blob:",
  "object-src 'none'",
  "frame-src 'none'",
  "base-uri 'none'",
  "form-action 'none'",
].join("; ");

// Only in the built page: the development server injects inline scripts of its own.
function contentSecurityPolicy(): Plugin {
  return {
    name: "sonvex-content-security-policy",
    apply: "build",
    transformIndexHtml: () => [
      {
        tag: "meta",
        attrs: { "http-equiv": "Content-Security-Policy", content: CONTENT_SECURITY_POLICY },
        injectTo: "head-prepend",
      },
    ],
  };
}

export default defineConfig({
  plugins: [react(), embeddedFonts(), contentSecurityPolicy()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    sourcemap: false,
    // One script and one stylesheet: the host embeds exactly what the page shell names.
    cssCodeSplit: false,
    // One script by design, read from the program itself rather than over a network.
    chunkSizeWarningLimit: 1024,
    assetsInlineLimit: 0,
    rollupOptions: {
      // The stylesheet's font URLs name the files embeddedFonts() writes; they are served as they are.
      external: [/^\/fonts\//],
      output: {
        entryFileNames: "assets/index-[hash].js",
        chunkFileNames: "assets/index-[hash].js",
        assetFileNames: "assets/index-[hash][extname]",
        inlineDynamicImports: true,
      },
    },
  },
  test: {
    environment: "jsdom",
    globals: true,
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    setupFiles: ["src/testSetup.ts"],
  },
});
