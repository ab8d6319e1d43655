import { fitRuler, rulerIntervals } from "./rulerFit";

function timeline(ticks: [number, string][]): HTMLElement {
  const root = document.createElement("div");
  for (const [x, text] of ticks) {
    const notch = document.createElement("div");
    notch.setAttribute("part", "timeline-notch timeline-notch-primary");
    notch.style.left = `${x}px`;
    notch.textContent = text;
    root.appendChild(notch);
  }
  return root;
}

const fits = (root: HTMLElement) =>
  Array.from(root.querySelectorAll<HTMLElement>("[part~=timeline-notch]")).map((n) => n.dataset.sonvexRulerFit);

describe("ruler fitting", () => {
  it("puts a label that would overflow left of its tick and hides the label it covers", () => {
    // Labels are estimated at 9 px per character: "0:09" is 36 px wide.
    const root = timeline([
      [0, "0:00"],
      [930, "0:09"],
      [980, "0:10"],
    ]);
    fitRuler(root, 1000, "");
    expect(fits(root)).toEqual(["right", "unlabeled", "left"]);
    const last = root.querySelectorAll<HTMLElement>(".sonvex-ruler-label")[2];
    expect(last.style.left).toBe("-39px");
    expect(root.querySelectorAll<HTMLElement>("[part~=timeline-notch]")[2].dataset.sonvexRulerText).toBe("0:10");
  });

  it("leaves labels that fit to the right of their ticks, 3 px away", () => {
    const root = timeline([
      [0, "0:00"],
      [500, "0:05"],
    ]);
    fitRuler(root, 1000, "");
    expect(fits(root)).toEqual(["right", "right"]);
    expect(root.querySelector<HTMLElement>(".sonvex-ruler-label")!.style.left).toBe("3px");
    expect(root.querySelector<HTMLElement>("[part~=timeline-notch]")!.style.textIndent).toMatch(/^0(px)?$/);
  });

  it("hides the short ticks whose lines would cross a label", () => {
    const root = timeline([
      [0, "0:00"],
      [100, "0:01"],
    ]);
    for (const x of [20, 40, 50, 60, 80, 120, 141]) {
      const tick = document.createElement("div");
      tick.setAttribute("part", "timeline-notch timeline-notch-tick");
      tick.style.left = `${x}px`;
      root.appendChild(tick);
    }
    fitRuler(root, 1000, "");
    const hidden = Array.from(root.querySelectorAll<HTMLElement>("[part~=timeline-notch-tick]")).map(
      (t) => `${t.style.left}:${t.style.visibility === "hidden"}`,
    );
    // Each 36 px label covers 3..39 px past its tick, with 1 px of air either side.
    expect(hidden).toEqual(["20px:true", "40px:true", "50px:false", "60px:false", "80px:false", "120px:true", "141px:false"]);
  });

  it("does nothing again while the signature is unchanged", () => {
    const root = timeline([[980, "0:10"]]);
    const sig = fitRuler(root, 1000, "");
    root.querySelector<HTMLElement>("[part~=timeline-notch]")!.dataset.sonvexRulerFit = "stale";
    expect(fitRuler(root, 1000, sig)).toBe(sig);
    expect(fits(root)).toEqual(["stale"]);
    fitRuler(root, 1200, sig);
    expect(fits(root)).toEqual(["right"]);
  });
});

describe("ruler spacing", () => {
  it.each([
    // A half-second file across 1200 px: ticks every 10 ms, labels every tenth (the finest the ruler prints).
    [2400, 0.01, 0.1],
    // 18 s across 1170 px (65 px/s): ticks every 0.2 s, labels every 2 s.
    [65, 0.2, 2],
    // An hour across 1000 px: ticks every 60 s, labels every 300 s.
    [0.28, 60, 300],
  ])("at %d px/s ticks every %d s and labels every %d s", (pps, tick, label) => {
    const r = rulerIntervals(pps);
    expect(r.timeInterval).toBe(tick);
    expect(r.primaryLabelInterval).toBe(label);
    expect(r.timeInterval * pps).toBeGreaterThanOrEqual(10);
    expect(r.primaryLabelInterval * pps).toBeGreaterThanOrEqual(70);
  });
});
