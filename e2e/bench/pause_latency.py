#!/usr/bin/env python3
"""How soon the sound stops after the preview's play button is pressed while a file plays, as a user
presses it (the pointer moves onto the button, rests there, presses and lets go), next to how soon it
starts after the same press while paused, and how soon Space stops it, measured on the null sink's
monitor for a candidate bundle against a reference bundle in the same run.

    e2e/bench/pause_latency.py REFERENCE_PROGRAM [CANDIDATE_PROGRAM] [--rounds R] [--per-round N]

The candidate defaults to the built bundle (build/bundle/sonvex-ornit). Both programs run at once on
the same display (no window manager, as in the end-to-end cases) and take turns, round by round.
The pointer and the keys are the X server's own (XTest), so the window's whole road from the press
to the page is measured, from the press; WebDriver's element click, as the end-to-end cases click,
from its request. Needs the test sound server and a display (scripts/lib/test-env.sh). Prints every
press and, per measure, the median and range of each program and the candidate's median as a ratio
of the reference's.
"""
import argparse
import ctypes
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from harness.core import *  # noqa: E402,F401,F403
from harness.ui import *  # noqa: E402,F401,F403
from harness.audio import *  # noqa: E402,F401,F403
from harness.daws import geometry  # noqa: E402

PLAYING = "return !!document.querySelector('.sonvex-preview .sonvex-play-button[aria-label=Pause]')"
HOLD_S = 0.08    # a click's press lasts about this long
REST_S = 0.5     # the pointer rests on the button this long before the press
LEVEL = 200      # a sample at or above this is sound (the tone plays at half scale)
HEARD_S = 1.5    # recorded after each press


class Pointer:
    """The X server's pointer and keyboard, through XTest on a connection of our own."""

    def __init__(self, display):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x11.XRaiseWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_ulong]
        self.d = self.x11.XOpenDisplay(display.encode())
        if not self.d:
            raise RuntimeError("cannot open display %s" % display)

    def _sync(self):
        self.x11.XSync(self.d, 0)
        return time.time()

    def raise_window(self, window):
        self.x11.XRaiseWindow(self.d, int(window))
        self._sync()

    def move(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.d, -1, int(x), int(y), 0)
        return self._sync()

    def glide(self, start, end, steps=6, pause=0.025):
        for k in range(1, steps + 1):
            self.move(start[0] + (end[0] - start[0]) * k / steps, start[1] + (end[1] - start[1]) * k / steps)
            time.sleep(pause)

    def button(self, down):
        self.xtst.XTestFakeButtonEvent(self.d, 1, 1 if down else 0, 0)
        return self._sync()

    def key(self, keysym, down):
        self.xtst.XTestFakeKeyEvent(self.d, self.x11.XKeysymToKeycode(self.d, keysym), 1 if down else 0, 0)
        return self._sync()


def last_sound_s(samples, mark):
    """Seconds from sample `mark` to the last sounding sample, or None when it still sounds at the end."""
    for i in range(len(samples) - 1, mark - 1, -1):
        if abs(samples[i]) >= LEVEL:
            return None if i >= len(samples) - MONITOR_RATE // 100 else (i - mark) / float(MONITOR_RATE)
    return 0.0


class Window:
    """One program's window: its session, its X window, and where its controls are on the screen."""

    def __init__(self, app, pointer):
        self.app, self.wd, self.pointer = app, app.wd, pointer
        # Both programs' windows have the same title: this one's is found by its process.
        pid = case_pids_of(app.base, os.path.realpath(app.app), "XDG_DATA_HOME")[0]
        self.xid = wait_until(lambda: subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid), "--name", "^Sonvex Ornit$"],
                                                     env=app.env, capture_output=True, text=True).stdout.split(), 20)[0]

    def point(self, css):
        x0, y0, _, _ = geometry(self.app.env, self.xid)
        at = self.wd.script("var b = document.querySelector(arguments[0]).getBoundingClientRect();"
                            "return [b.left + b.width / 2, b.top + b.height / 2];", css)
        return x0 + at[0], y0 + at[1]

    def play_from_start(self):
        self.wd.script("document.querySelector('.sonvex-preview [aria-label=Stop]').click()")
        time.sleep(0.2)
        self.wd.script("document.querySelector('.sonvex-preview .sonvex-play-button').click()")
        return self.wd.wait_for(PLAYING, 10) is True

    def stop(self):
        self.wd.script("document.querySelector('.sonvex-preview [aria-label=Stop]').click()")
        self.wd.wait_for("return !(" + PLAYING[len("return "):] + ")", 10)

    def press(self, playing, by_key=False, by_webdriver=False):
        """One press as a user makes it (or as WebDriver clicks): seconds from the press (from
        WebDriver's request) to the sound's end (playing) or start (paused), None when that was not
        heard within the recording."""
        if playing and not self.play_from_start():
            return None
        if not playing:
            self.stop()
        if by_key:
            # Space in a focused text field would be typed, not dispatched.
            self.wd.script("document.activeElement && document.activeElement.blur()")
        self.pointer.raise_window(self.xid)
        button = self.point(".sonvex-preview .sonvex-play-button")
        x0, _, _, _ = geometry(self.app.env, self.xid)
        away = (max(x0 + 1, button[0] - 200), button[1] - 80)
        self.pointer.move(*away)
        time.sleep(1.0)
        self.pointer.glide(away, button)
        time.sleep(REST_S)
        with MonitorRecording() as rec:
            mark = rec.mark()
            if by_webdriver:
                find(self.wd, ".sonvex-preview .sonvex-play-button").click()
            elif by_key:
                self.pointer.key(0x20, True)
                time.sleep(HOLD_S)
                self.pointer.key(0x20, False)
            else:
                self.pointer.button(True)
                time.sleep(HOLD_S)
                self.pointer.button(False)
            time.sleep(HEARD_S)
        if playing:
            heard = last_sound_s(rec.samples, mark)
        else:
            onset = onset_ms(rec.samples, mark, LEVEL)
            heard = None if onset is None else onset / 1000.0
        self.stop()
        return heard


MEASURES = (
    ("pause, button pressed", dict(playing=True)),
    ("play, button pressed", dict(playing=False)),
    ("pause, Space pressed", dict(playing=True, by_key=True)),
    ("pause, WebDriver's click", dict(playing=True, by_webdriver=True)),
)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("reference")
    ap.add_argument("candidate", nargs="?", default=APP)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--per-round", type=int, default=2)
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="sonvex-bench-pause.")
    programs = {"reference": args.reference, "candidate": args.candidate}
    sessions, windows = {}, {}
    results = {(label, name): [] for label in programs for name, _ in MEASURES}
    pointer = Pointer(os.environ["DISPLAY"])
    try:
        if not start_bench_sessions(tmp, programs, sessions):
            return 1
        for label, app in sessions.items():
            search_for(app.wd, "steady")
            wait_rows(app.wd, lambda n: "steady_tone.wav" in n)
            click_row(app.wd, "steady_tone.wav", ".sonvex-row-play")
            app.wd.wait_for(PLAYING, 15)
            windows[label] = Window(app, pointer)
            windows[label].stop()
        for r in range(args.rounds):
            for label in (("reference", "candidate") if r % 2 == 0 else ("candidate", "reference")):
                row = []
                for name, how in MEASURES:
                    for _ in range(args.per_round):
                        value = windows[label].press(**how)
                        results[(label, name)].append(value)
                        row.append("none" if value is None else "%.0f" % (value * 1000))
                print("round %d %-9s load %.1f: %s ms" % (r + 1, label, os.getloadavg()[0], " ".join(row)), flush=True)
    finally:
        for app in sessions.values():
            app.stop()

    print("each program: %d presses per measure" % (args.rounds * args.per_round))
    for name, _ in MEASURES:
        line = "  %-36s" % name
        medians = {}
        for label in programs:
            values = [v * 1000 for v in results[(label, name)] if v is not None]
            missing = len(results[(label, name)]) - len(values)
            if not values:
                line += " %s: none heard" % label
                continue
            medians[label] = statistics.median(values)
            line += " %s median %4.0f ms (%4.0f-%4.0f%s)" % (label, medians[label], min(values), max(values),
                                                             ", %d not heard" % missing if missing else "")
        if len(medians) == 2 and medians["reference"] > 0:
            line += "  candidate/reference %.2f" % (medians["candidate"] / medians["reference"])
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
