#!/usr/bin/env python3
"""How soon the sound stops after the preview's play button is pressed while a file plays, as a user
presses it (the pointer moves onto the button, rests there, presses and lets go), how soon it starts
after the same press while paused, how soon Space stops it, and how soon a click on the waveform
while it plays is heard from the new place, measured on the null sink's monitor for a candidate
bundle against a reference bundle in the same run; beside them, the sound server's own floor: how
soon a plain `paplay` is heard once started and silent once killed.

    e2e/bench/pause_latency.py REFERENCE_PROGRAM [CANDIDATE_PROGRAM] [--rounds R] [--per-round N]
                               [--busy N] [--measures pause,play,space,webdriver,seek]

The candidate defaults to the built bundle (build/bundle/sonvex-ornit). Both programs run at once on
the same display (no window manager, as in the end-to-end cases) and take turns, round by round.
The pointer and the keys are the X server's own (XTest), so the window's whole road from the press
to the page is measured, from the press (a seek, which the page takes on the click, from the
release); WebDriver's element click, as the end-to-end cases click, from its request. The file
played is a low tone for its first half and a high one for its second, so the monitor tells where
it plays from. --busy N keeps N busy loops running while measuring (default: none; twice the
cores is a loaded machine). Needs the test sound server and a display (scripts/lib/test-env.sh).
Prints every press and, per measure, the median and range of each program and the candidate's
median as a ratio of the reference's; with each program's figures, where the page saw the press
and when it sent the command, so the time is split between the way in, the page and what follows.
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
LEVEL = 200      # a sample at or above this is sound (the tones play at half scale)
HEARD_S = 1.5    # recorded after each press

# The file played: LOW_HZ for its first LOW_PART, HIGH_HZ after; a seek goes to SEEK_AT of it. The
# low part lasts longer than a press takes from the start, on a busy machine too.
STEPPED = "stepped_tone.wav"
STEPPED_SECONDS = 30
LOW_HZ, HIGH_HZ = 500, 2000
LOW_PART = 2 / 3.0
SEEK_AT = 0.85
WINDOW = MONITOR_RATE // 250  # 4 ms: 4 crossings of the low tone, 16 of the high one
HIGH_CROSSINGS = 10


def make_bench_library(root):
    """The audition library and the stepped tone."""
    n = make_audition_library(root)
    path = os.path.join(root, "Tones", STEPPED)
    halves = []
    with tempfile.TemporaryDirectory() as parts:
        for hz, seconds in ((LOW_HZ, STEPPED_SECONDS * LOW_PART), (HIGH_HZ, STEPPED_SECONDS * (1 - LOW_PART))):
            halves.append(os.path.join(parts, "%d.wav" % hz))
            tone(halves[-1], seconds, hz)
        subprocess.run(["sox"] + halves + [path], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return n + 1


def crossings(samples):
    """Sign changes among the samples at or above LEVEL (the near-silent ones left out)."""
    n, sign = 0, 0
    for v in samples:
        if abs(v) < LEVEL:
            continue
        s = 1 if v > 0 else -1
        if sign and s != sign:
            n += 1
        sign = s
    return n


def high_tone_s(samples, mark):
    """Seconds from sample `mark` to the first window of the high tone, or None."""
    for start in range(mark, len(samples) - WINDOW, WINDOW):
        if crossings(samples[start:start + WINDOW]) >= HIGH_CROSSINGS:
            return (start - mark) / float(MONITOR_RATE)
    return None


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


# Where the page saw the pointer and the keys, and when it sent each transport command, on the
# wall clock (ms), reset before each press.
PAGE_TRACE = (
    "var t = window.__benchTrace;"
    "if (!t) {"
    "  t = window.__benchTrace = {seen: [], sent: [], states: []};"
    "  var now = function () { return Date.now(); };"
    "  window.__SONVEX_IPC__.listen('native-audio-event', function (e) {"
    "    var p = e.payload; if (p && p.kind === 'play_state') t.states.push([p.playing, p.latency_s, now()]); });"
    "  ['pointerdown', 'pointerup', 'click', 'keydown'].forEach(function (type) {"
    "    window.addEventListener(type, function () { t.seen.push([type, now()]); }, true); });"
    "  var fetch0 = window.fetch;"
    "  window.fetch = function (url, init) {"
    "    if (String(url).indexOf('/__ipc/native_audio_cmd') >= 0) {"
    "      var m = /\"kind\":\"([a-z_]+)\"/.exec(String(init && init.body)); t.sent.push([m ? m[1] : '', now()]); }"
    "    return fetch0.apply(this, arguments); }; }"
    "t.seen.length = 0; t.sent.length = 0; t.states.length = 0; return true;")
PAGE_TRACE_READ = "var t = window.__benchTrace; return t ? {seen: t.seen, sent: t.sent, states: t.states} : null;"


class Window:
    """One program's window: its session, its X window, and where its controls are on the screen."""

    def __init__(self, app, pointer):
        self.app, self.wd, self.pointer = app, app.wd, pointer
        # Both programs' windows have the same title: this one's is found by its process.
        pid = case_pids_of(app.base, os.path.realpath(app.app), "XDG_DATA_HOME")[0]
        self.xid = wait_until(lambda: subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid), "--name", "^Sonvex Ornit$"],
                                                     env=app.env, capture_output=True, text=True).stdout.split(), 20)[0]

    def point(self, css, across=0.5):
        x0, y0, _, _ = geometry(self.app.env, self.xid)
        at = self.wd.script("var b = document.querySelector(arguments[0]).getBoundingClientRect();"
                            "return [b.left + b.width * arguments[1], b.top + b.height / 2];", css, across)
        return x0 + at[0], y0 + at[1]

    def play_from_start(self):
        self.wd.script("document.querySelector('.sonvex-preview [aria-label=Stop]').click()")
        time.sleep(0.2)
        self.wd.script("document.querySelector('.sonvex-preview .sonvex-play-button').click()")
        return self.wd.wait_for(PLAYING, 10) is True

    def stop(self):
        self.wd.script("document.querySelector('.sonvex-preview [aria-label=Stop]').click()")
        self.wd.wait_for("return !(" + PLAYING[len("return "):] + ")", 10)

    def press(self, playing, by_key=False, by_webdriver=False, seek=False):
        """One press as a user makes it (or as WebDriver clicks): (seconds from the press to the
        sound's end (playing), its start (paused) or the new place heard (seek: from the release),
        None when that was not heard within the recording; the page's trace: ms from the press to
        the page's event and from that to the command sent, each None when not seen)."""
        if playing and not seek and not self.play_from_start():
            return None, (None, None)
        if not playing:
            self.stop()
        if by_key:
            # Space in a focused text field would be typed, not dispatched.
            self.wd.script("document.activeElement && document.activeElement.blur()")
        self.pointer.raise_window(self.xid)
        target = self.point(".sonvex-waveform-canvas", SEEK_AT) if seek else self.point(".sonvex-preview .sonvex-play-button")
        x0, _, _, _ = geometry(self.app.env, self.xid)
        away = (max(x0 + 1, target[0] - 200), target[1] - 80)
        self.pointer.move(*away)
        time.sleep(1.0)
        self.pointer.glide(away, target)
        time.sleep(REST_S)
        # A seek is measured while the low part plays: playing starts once the pointer rests.
        if seek and not self.play_from_start():
            return None, (None, None)
        self.wd.script(PAGE_TRACE)
        with MonitorRecording() as rec:
            mark = rec.mark()
            if by_webdriver:
                pressed = time.time()
                find(self.wd, ".sonvex-preview .sonvex-play-button").click()
            elif by_key:
                pressed = self.pointer.key(0x20, True)
                time.sleep(HOLD_S)
                self.pointer.key(0x20, False)
            else:
                pressed = self.pointer.button(True)
                time.sleep(HOLD_S)
                released = self.pointer.button(False)
                if seek:
                    pressed, mark = released, rec.mark()
            time.sleep(HEARD_S)
        if seek:
            heard = high_tone_s(rec.samples, mark)
        elif playing:
            heard = last_sound_s(rec.samples, mark)
        else:
            onset = onset_ms(rec.samples, mark, LEVEL)
            heard = None if onset is None else onset / 1000.0
        trace = self.wd.script(PAGE_TRACE_READ) or {"seen": [], "sent": []}
        if os.environ.get("BENCH_TRACE"):
            print("    pressed %.1f %s" % (pressed * 1000, trace), flush=True)
        self.stop()
        event = "click" if seek or by_webdriver else "keydown" if by_key else "pointerdown"
        seen = next((at for kind, at in trace["seen"] if kind == event), None)
        want = "seek" if seek else "play_pause"
        sent = next((at for kind, at in trace["sent"] if kind == want), None)
        return heard, (None if seen is None else seen - pressed * 1000,
                       None if seen is None or sent is None else sent - seen)


MEASURES = {
    "pause": ("pause, button pressed", dict(playing=True)),
    "play": ("play, button pressed", dict(playing=False)),
    "space": ("pause, Space pressed", dict(playing=True, by_key=True)),
    "webdriver": ("pause, WebDriver's click", dict(playing=True, by_webdriver=True)),
    "seek": ("seek, waveform clicked", dict(playing=True, seek=True)),
}


def paplay_floor(path):
    """The sound server's own road, for the same recording: (seconds from starting a plain paplay to
    its sound, seconds from killing it to silence), each None when not heard."""
    with MonitorRecording() as rec:
        mark = rec.mark()
        player = subprocess.Popen(["paplay", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            rec.wait_heard(mark, 5, LEVEL)
            time.sleep(0.5)
            stop_mark = rec.mark()
            player.kill()
        finally:
            player.kill()
            player.wait(timeout=10)
        time.sleep(HEARD_S)
    onset = onset_ms(rec.samples, mark, LEVEL)
    return None if onset is None else onset / 1000.0, last_sound_s(rec.samples, stop_mark)


def summary_line(name, values_of, labels):
    line = "  %-36s" % name
    medians = {}
    for label in labels:
        got = values_of(label)
        values = [v for v in got if v is not None]
        missing = len(got) - len(values)
        if not values:
            line += " %s: none heard" % label
            continue
        medians[label] = statistics.median(values)
        line += " %s median %4.0f ms (%4.0f-%4.0f%s)" % (label, medians[label], min(values), max(values),
                                                         ", %d not heard" % missing if missing else "")
    if medians.get("reference") and "candidate" in medians:
        line += "  candidate/reference %.2f" % (medians["candidate"] / medians["reference"])
    return line


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("reference")
    ap.add_argument("candidate", nargs="?", default=APP)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--per-round", type=int, default=2)
    ap.add_argument("--busy", type=int, default=0)
    ap.add_argument("--measures", default="pause,play,space,webdriver,seek")
    args = ap.parse_args()
    measures = [MEASURES[m.strip()] for m in args.measures.split(",") if m.strip()]

    tmp = tempfile.mkdtemp(prefix="sonvex-bench-pause.")
    floor_file = os.path.join(tmp, "floor_tone.wav")
    tone(floor_file, 3, 1000)
    programs = {"reference": args.reference, "candidate": args.candidate}
    sessions, windows = {}, {}
    results = {(label, name): [] for label in programs for name, _ in measures}
    traces = {(label, name): [] for label in programs for name, _ in measures}
    floors = {"paplay start": [], "paplay kill": []}
    pointer = Pointer(os.environ["DISPLAY"])
    try:
        if not start_bench_sessions(tmp, programs, sessions, library=make_bench_library):
            return 1
        for label, app in sessions.items():
            search_for(app.wd, "stepped")
            wait_rows(app.wd, lambda n: STEPPED in n)
            click_row(app.wd, STEPPED, ".sonvex-row-play")
            app.wd.wait_for(PLAYING, 15)
            windows[label] = Window(app, pointer)
            windows[label].stop()
        with BusyLoops(args.busy):
            time.sleep(2.0 if args.busy else 0)
            for r in range(args.rounds):
                for label in (("reference", "candidate") if r % 2 == 0 else ("candidate", "reference")):
                    row = []
                    for name, how in measures:
                        for _ in range(args.per_round):
                            value, trace = windows[label].press(**how)
                            results[(label, name)].append(value)
                            traces[(label, name)].append(trace)
                            row.append("none" if value is None else "%.0f" % (value * 1000))
                    print("round %d %-9s load %.1f: %s ms" % (r + 1, label, os.getloadavg()[0], " ".join(row)), flush=True)
                start, kill = paplay_floor(floor_file)
                floors["paplay start"].append(start)
                floors["paplay kill"].append(kill)
                print("round %d paplay    load %.1f: start %s kill %s ms" % (
                    r + 1, os.getloadavg()[0], *("none" if v is None else "%.0f" % (v * 1000) for v in (start, kill))),
                    flush=True)
    finally:
        for app in sessions.values():
            app.stop()

    print("each program: %d presses per measure; busy loops: %d on %d cores" % (
        args.rounds * args.per_round, args.busy, os.cpu_count()))
    ms = lambda vs: [None if v is None else v * 1000 for v in vs]  # noqa: E731
    for name, _ in measures:
        print(summary_line(name, lambda label: ms(results[(label, name)]), programs))
        print(summary_line("  of which to the page's event", lambda label: [t[0] for t in traces[(label, name)]], programs))
        print(summary_line("  then to the command sent", lambda label: [t[1] for t in traces[(label, name)]], programs))
    for name, values in floors.items():
        print(summary_line(name, lambda label: ms(values), ["paplay"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
