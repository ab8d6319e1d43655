#!/usr/bin/env python3
"""Audition on a busy machine: click-to-sound of one-shots and runs of silence inside steady sound,
measured for a candidate bundle against a reference bundle in the same run, at the same load.

    e2e/bench/audition_under_load.py REFERENCE_PROGRAM [CANDIDATE_PROGRAM] [--busy N] [--rounds R]

The candidate defaults to the built bundle (build/bundle/sonvex-ornit). N busy-loop processes
(default 16) keep the cores busy while both programs are measured; the programs take turns, round
by round, so both see the same load. Needs the test sound server and a display (scripts/lib/test-env.sh).
Prints each round's figures and the medians, and the candidate's figures as ratios of the reference's.
"""
import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from harness.core import *  # noqa: E402,F401,F403
from harness.ui import *  # noqa: E402,F401,F403
from harness.audio import *  # noqa: E402,F401,F403


def silence_runs_ms(samples, level=64, least_ms=1.0):
    """Lengths (ms) of the runs of near-silence inside the sounding span of a steady tone's recording.
    A 1 kHz tone at half scale stays under `level` for well under a sample around each zero crossing,
    so every run of 1 ms or more is a gap in delivery."""
    loud = [i for i, v in enumerate(samples) if abs(v) >= 1000]
    if not loud:
        return []
    runs, start = [], None
    for i in range(loud[0], loud[-1] + 1):
        quiet = abs(samples[i]) < level
        if quiet and start is None:
            start = i
        elif not quiet and start is not None:
            ms = (i - start) * 1000.0 / MONITOR_RATE
            if ms >= least_ms:
                runs.append(ms)
            start = None
    return runs


# When the page saw its last click, in wall-clock ms: WebDriver's own delivery of a click is slow on
# a busy machine, and is not the program's to speed up.
CLICK_WATCH = ("if (!window.__benchClick) { window.__benchClick = {at: 0};"
               " document.addEventListener('click', function () {"
               "   window.__benchClick.at = performance.timeOrigin + performance.now(); }, true); }"
               "window.__benchClick.at = 0;")


SHOT_SECONDS = 4.0  # recorded after each click; a shot not heard by then counts as this long


def one_shot_onsets(wd, shots):
    """Per shot: (ms from WebDriver's click to sound, ms from the page's click event to sound)."""
    out = []
    for query, name in shots:
        search_for(wd, query)
        wait_rows(wd, lambda n, name=name: name in n)
        wd.script(CLICK_WATCH)
        with MonitorRecording() as rec:
            mark = rec.mark()
            t_mark = time.time()
            click_row(wd, name, ".sonvex-row-play")
            time.sleep(SHOT_SECONDS)
        clicked = wd.script("return window.__benchClick.at") or 0
        wd.script("var b = document.querySelector('.sonvex-preview [aria-label=Stop]'); b && b.click()")
        onset = onset_ms(rec.samples, mark)
        from_page = None if onset is None or not clicked else t_mark * 1000 + onset - clicked
        out.append((onset, from_page))
        time.sleep(0.5)
    return out


def tone_gaps(wd, seconds):
    search_for(wd, "steady")
    wait_rows(wd, lambda n: "steady_tone.wav" in n)
    click_row(wd, "steady_tone.wav", ".sonvex-row-play")
    wd.wait_for("return !!document.querySelector('.sonvex-preview .sonvex-play-button[aria-label=Pause]')", 15)
    time.sleep(1.0)
    with MonitorRecording() as rec:
        time.sleep(seconds)
    wd.script("var b = document.querySelector('.sonvex-preview [aria-label=Stop]'); b && b.click()")
    return silence_runs_ms(rec.samples)


def measure(app, shots, gap_seconds):
    onsets = one_shot_onsets(app.wd, shots)
    gaps = tone_gaps(app.wd, gap_seconds)
    return onsets, gaps


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("reference")
    ap.add_argument("candidate", nargs="?", default=APP)
    ap.add_argument("--busy", type=int, default=16)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--gap-seconds", type=float, default=10.0)
    args = ap.parse_args()

    import tempfile
    tmp = tempfile.mkdtemp(prefix="sonvex-bench-load.")
    programs = {"reference": args.reference, "candidate": args.candidate}
    sessions = {}
    shots = [("rain", "rain_bed.flac"), ("room", "room_tone.wav")] * 2
    results = {k: {"onset": [], "page": [], "gaps": []} for k in programs}
    try:
        if not start_bench_sessions(tmp, programs, sessions):
            return 1
        for app in sessions.values():
            # The first file after launch starts the audio runtime: not what is measured here.
            one_shot_onsets(app.wd, shots[:1])
        with BusyLoops(args.busy):
            time.sleep(2.0)
            for r in range(args.rounds):
                for label in (("reference", "candidate") if r % 2 == 0 else ("candidate", "reference")):
                    onsets, gaps = measure(sessions[label], shots, args.gap_seconds)
                    results[label]["onset"] += [o for o, _ in onsets]
                    results[label]["page"] += [p for _, p in onsets]
                    results[label]["gaps"] += [gaps]
                    fmt = lambda v: "none" if v is None else round(v)  # noqa: E731
                    print("round %d %-9s load %.1f: click to sound %s ms (from the page's click %s); silence runs %s ms"
                          % (r + 1, label, os.getloadavg()[0], [fmt(o) for o, _ in onsets], [fmt(p) for _, p in onsets],
                             [round(g, 1) for g in gaps]), flush=True)
    finally:
        for app in sessions.values():
            app.stop()

    def summary(label):
        # A shot with no sound within the recording counts as its length.
        cap = SHOT_SECONDS * 1000
        onsets = [min(o, cap) if o is not None else cap for o in results[label]["onset"]]
        page = [min(p, cap) if p is not None else cap for p in results[label]["page"]]
        gaps = results[label]["gaps"]
        total_gap = [sum(g) for g in gaps]
        within = sum(1 for o in onsets if o <= 1000) / float(len(onsets))
        return (statistics.median(onsets), max(onsets), statistics.median(page), max(page), 100 * within,
                statistics.mean(total_gap), max((max(g) for g in gaps if g), default=0))

    ref, cand = summary("reference"), summary("candidate")
    names = ("median click to sound (ms)", "worst click to sound (ms)", "median page click to sound (ms)",
             "worst page click to sound (ms)", "shots heard within 1 s (%)",
             "silence per %.0f s of tone (ms)" % args.gap_seconds, "longest silence run (ms)")
    print("busy loops: %d" % args.busy)
    for name, a, b in zip(names, ref, cand):
        ratio = "%.2f" % (b / a) if a > 0 else "-"
        print("  %-34s reference %8.1f  candidate %8.1f  candidate/reference %s" % (name, a, b, ratio))
    return 0


if __name__ == "__main__":
    sys.exit(main())
