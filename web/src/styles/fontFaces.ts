// The self-hosted fonts: which cuts of the three families ship, under which
// names in /fonts/, and the @font-face rules that point at them. The build
// copies the files out of the fontsource packages and puts the rules in front
// of the stylesheet, so the two never disagree. Each cut is one weight: the
// page asks for 500 and 600 in places, and a face that claimed those weights
// for a regular file would draw them regular.

export const FONT_SUBSETS = ["latin-ext", "latin"] as const;
export type FontSubset = (typeof FONT_SUBSETS)[number];

export interface FontFamily {
  /** The fontsource package name after "@fontsource/", also the file prefix. */
  family: string;
  /** The name the stylesheet uses. */
  cssName: string;
  weights: number[];
}

export const FONT_FAMILIES: FontFamily[] = [
  { family: "dm-sans", cssName: "DM Sans", weights: [400, 500, 600] },
  { family: "instrument-serif", cssName: "Instrument Serif", weights: [400] },
  { family: "jetbrains-mono", cssName: "JetBrains Mono", weights: [400, 500, 600] },
];

const UNICODE_RANGES: Record<FontSubset, string> = {
  "latin-ext":
    "U+0100-02BA, U+02BD-02C5, U+02C7-02CC, U+02CE-02D7, U+02DD-02FF, U+0304, U+0308, U+0329, U+1D00-1DBF, " +
    "U+1E00-1E9F, U+1EF2-1EFF, U+2020, U+20A0-20AB, U+20AD-20C0, U+2113, U+2C60-2C7F, U+A720-A7FF",
  latin:
    "U+0000-00FF, U+0131, U+0152-0153, U+02BB-02BC, U+02C6, U+02DA, U+02DC, U+0304, U+0308, U+0329, " +
    "U+2000-206F, U+20AC, U+2122, U+2191, U+2193, U+2212, U+2215, U+FEFF, U+FFFD",
};

/** The served name of one cut; the regular cut keeps the plain name. */
export function fontFileName(family: string, subset: FontSubset, weight: number): string {
  return `fonts/${family}-${subset}${weight === 400 ? "" : `-${weight}`}.woff2`;
}

/** The fontsource file a cut is copied from. */
export function fontSourceFile(family: string, subset: FontSubset, weight: number): string {
  return `files/${family}-${subset}-${weight}-normal.woff2`;
}

export interface FontCut {
  family: FontFamily;
  subset: FontSubset;
  weight: number;
}

export function fontCuts(): FontCut[] {
  return FONT_FAMILIES.flatMap((family) =>
    family.weights.flatMap((weight) => FONT_SUBSETS.map((subset) => ({ family, subset, weight }))),
  );
}

/** One @font-face rule per cut. */
export function fontFaceCss(): string {
  return fontCuts()
    .map(
      ({ family, subset, weight }) =>
        `@font-face {\n  font-family: "${family.cssName}";\n  font-style: normal;\n  font-weight: ${weight};\n` +
        `  font-display: swap;\n  src: url("/${fontFileName(family.family, subset, weight)}") format("woff2");\n` +
        `  unicode-range: ${UNICODE_RANGES[subset]};\n}\n`,
    )
    .join("");
}
