import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { createRequire } from "node:module";
import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";

const require = createRequire(import.meta.url);

// The three font families, each shipped as a latin and a latin-ext file plus its licence text,
// under fixed names in /fonts/ so the stylesheet can refer to them directly.
const FONT_FAMILIES = ["dm-sans", "instrument-serif", "jetbrains-mono"] as const;

function embeddedFonts(): Plugin {
  return {
    name: "sonvex-embedded-fonts",
    apply: "build",
    generateBundle() {
      for (const family of FONT_FAMILIES) {
        const dir = dirname(require.resolve(`@fontsource/${family}/package.json`));
        for (const subset of ["latin", "latin-ext"]) {
          this.emitFile({
            type: "asset",
            fileName: `fonts/${family}-${subset}.woff2`,
            source: readFileSync(join(dir, "files", `${family}-${subset}-400-normal.woff2`)),
          });
        }
        this.emitFile({
          type: "asset",
          fileName: `fonts/${family}-OFL.txt`,
          source: readFileSync(join(dir, "LICENSE")),
        });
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
    assetsInlineLimit: 0,
    rollupOptions: {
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
  },
});
