import { fitRuler } from "./rulerFit";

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
