import { existsSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { describe, expect, it } from "vitest";
import { FONT_FAMILIES, fontCuts, fontFaceCss, fontFileName, fontSourceFile } from "./fontFaces";

const require = createRequire(import.meta.url);
const here = dirname(new URL(import.meta.url).pathname);
const stylesheets = ["global.css", "app.css"].map((f) => readFileSync(join(here, f), "utf8"));

/** [selector, declarations] of every plain rule of the stylesheets. */
function rules(css: string): [string, string][] {
  const out: [string, string][] = [];
  for (const m of css.replace(/\/\*[\s\S]*?\*\//g, "").matchAll(/([^{}]+)\{([^{}]*)\}/g)) out.push([m[1].trim(), m[2]]);
  return out;
}

function weightOf(declarations: string): number | null {
  const m = declarations.match(/font-weight:\s*([a-z0-9]+)/);
  if (!m) return null;
  return m[1] === "bold" ? 700 : m[1] === "normal" ? 400 : Number(m[1]);
}

const shipped = (cssName: string) => FONT_FAMILIES.find((f) => f.cssName === cssName)!.weights;

describe("the shipped font cuts", () => {
  it("are each copied from a file of its package", () => {
    for (const { family, subset, weight } of fontCuts()) {
      const dir = dirname(require.resolve(`@fontsource/${family.family}/package.json`));
      expect(existsSync(join(dir, fontSourceFile(family.family, subset, weight))), `${family.family} ${subset} ${weight}`).toBe(true);
    }
  });

  it("cover every weight the styles ask for, in the body and the monospaced face", () => {
    const used = new Set<number>();
    for (const css of stylesheets) for (const [, decl] of rules(css)) if (weightOf(decl) !== null) used.add(weightOf(decl)!);
    expect([...used].sort()).toEqual(expect.arrayContaining([400, 500, 600]));
    for (const w of used) {
      expect(shipped("DM Sans"), `DM Sans ${w}`).toContain(w);
      expect(shipped("JetBrains Mono"), `JetBrains Mono ${w}`).toContain(w);
    }
  });

  it("use the display face only at a weight it ships", () => {
    for (const css of stylesheets) {
      for (const [selector, decl] of rules(css)) {
        if (!/font-family:\s*var\(--font-display\)/.test(decl)) continue;
        expect(shipped("Instrument Serif"), selector).toContain(weightOf(decl) ?? 400);
      }
    }
  });

  it("each have one @font-face rule of exactly their weight", () => {
    const faces = [...fontFaceCss().matchAll(/font-family: "([^"]+)";[\s\S]*?font-weight: ([^;]+);[\s\S]*?url\("\/([^"]+)"\)/g)];
    expect(faces).toHaveLength(fontCuts().length);
    for (const [, name, weight, file] of faces) {
      const family = FONT_FAMILIES.find((f) => f.cssName === name)!;
      expect(family.weights).toContain(Number(weight));
      expect(file).toMatch(new RegExp(`^fonts/${family.family}-latin(-ext)?${weight === "400" ? "" : "-" + weight}\\.woff2$`));
    }
    expect(fontFileName("dm-sans", "latin", 400)).toBe("fonts/dm-sans-latin.woff2");
    expect(fontFileName("dm-sans", "latin-ext", 600)).toBe("fonts/dm-sans-latin-ext-600.woff2");
  });
});
