#!/usr/bin/env python3
"""How soon the sound stops after the preview's play button is pressed while a file plays steadily, as
a user presses it (the pointer moves onto the button, rests there, presses and lets go), how soon it
starts after the same press while paused, how soon Space stops it, how soon WebDriver's click stops
it, and how soon a click on the waveform during steady playback is heard from the new place; for
each program given, side by side in one run, and beside them the sound server's own floor: how soon
a plain `paplay` is heard once started and silent once killed.

    e2e/bench/pause_latency.py PROGRAM [PROGRAM ...] [--rounds R] [--per-round N] [--busy N[,N...]]
                               [--measures pause,play,space,webdriver,seek] [--window S]

Each PROGRAM is a bundle's program, or LABEL=PROGRAM to name it (default: its folder's name); with
none, the built bundle (build/bundle/sonvex-ornit). All of them run at once on the same display (no
window manager, as in the end-to-end cases) and take turns, round by round, the paplay floor after
each round. --busy takes a list of loads, one block of rounds for each, in the same run: N busy
loops at normal priority, each pinned to a core in turn, so they spread over the machine (default
0; twice the cores is a loaded machine). Runs as root or as an ordinary user alike: the sound
server and display are the ones the environment names (scripts/lib/test-env.sh, started by the
user who runs this), and nothing here asks for privileges (the recorder takes a real-time priority
only where the system grants one). As an ordinary user, for instance:

    runuser -u USER -- bash -c 'source scripts/lib/test-env.sh && test_env_start &&
        e2e/bench/pause_latency.py ...; test_env_stop'

(the programs, and this folder, need only be readable and executable by that user).

One clock for everything: CLOCK_MONOTONIC. Each press is stamped as it is sent to the X server
(before the request leaves, not after a round trip), the paplay floor as it is started and killed,
and the monitor is recorded for the whole run by a recorder process of its own that stamps each
read with the same clock, less the record stream's latency at that read: so each recorded sample
has the moment it was rendered, whatever else was late. A pause or a seek is pressed only once the
tone has sounded steadily for a second (a press that never found steady sound is counted as such),
a play only after steady silence; each press is given --window seconds (default 4) to be heard,
and one that was not is counted and listed as not heard, never left out.

Prints every press (ms from the press to the change heard, and the largest sample-to-sample step
within 20 ms of the change, 16-bit, with the tone's own largest step in steady playing before the
press; apart from it the largest step into or out of a dropout there, since a starved server's
breaks step too, whatever the program does; and the dropouts heard from a second before the press
to the change), then for each measure and program the median, range and count of presses not
heard, the median as a ratio of the paplay start floor of the same block, the largest step at the
change and how many presses stepped beyond 1.5 times the sound's own (and how many of those had
dropouts beside them), and how many had a dropout's edge near the change; the load average over
each block. With each program's figures, where the page saw the press and when it
sent the command (on the wall clock, stamped at the same moment as the press), so the time is split
between the way in, the page and what follows.
"""
import argparse
import array
import bisect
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
STEADY_S = 1.0   # a pause or seek is pressed once the tone has sounded this long without a break
QUIET_S = 0.5    # a play is pressed once the monitor has been silent this long
ENDED_S = 0.3    # a pause is heard where this long a silence begins
STEP_S = 0.02    # the step at a change is the largest within this of it

# The file played: LOW_HZ for its first LOW_PART, HIGH_HZ after; a seek goes to SEEK_AT of it. The
# low part lasts longer than steady playing and a press take from the start, on a busy machine too.
STEPPED = "stepped_tone.wav"
STEPPED_SECONDS = 30
LOW_HZ, HIGH_HZ = 500, 2000
LOW_PART = 2 / 3.0
SEEK_AT = 0.85
WINDOW = MONITOR_RATE // 250  # 4 ms: 4 crossings of the low tone, 16 of the high one
HIGH_CROSSINGS = 10
BLOCK = MONITOR_RATE // 200   # the recorder reads 5 ms at a time


def now():
    return time.clock_gettime(time.CLOCK_MONOTONIC)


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


# ---------------------------------------------------------------------------------------------
# The stamped recording.

class PaSampleSpec(ctypes.Structure):
    _fields_ = [("format", ctypes.c_int), ("rate", ctypes.c_uint32), ("channels", ctypes.c_uint8)]


class PaBufferAttr(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint32) for name in ("maxlength", "tlength", "prebuf", "minreq", "fragsize")]


def record(device, raw_path, stamps_path):
    """The recorder process: reads the monitor 5 ms at a time (mono, 16-bit) into `raw_path`, and for
    each read appends to `stamps_path` the index of the sample after it and the CLOCK_MONOTONIC
    nanosecond at which that sample was rendered (the read's time less the stream's latency then)."""
    try:
        os.sched_setscheduler(0, os.SCHED_RR, os.sched_param(10))
    except OSError:
        pass  # an ordinary user: the stamps carry what the lateness costs
    pa = ctypes.CDLL("libpulse-simple.so.0")
    pa.pa_simple_new.restype = ctypes.c_void_p
    pa.pa_simple_new.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p,
                                 ctypes.POINTER(PaSampleSpec), ctypes.c_void_p, ctypes.POINTER(PaBufferAttr),
                                 ctypes.POINTER(ctypes.c_int)]
    pa.pa_simple_read.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_int)]
    pa.pa_simple_get_latency.restype = ctypes.c_uint64
    pa.pa_simple_get_latency.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)]
    spec = PaSampleSpec(3, MONITOR_RATE, 1)  # PA_SAMPLE_S16LE
    attr = PaBufferAttr(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, BLOCK * 2)
    err = ctypes.c_int(0)
    s = pa.pa_simple_new(None, b"pause-bench", 2, device.encode(), b"monitor", ctypes.byref(spec), None,
                         ctypes.byref(attr), ctypes.byref(err))  # 2: PA_STREAM_RECORD
    if not s:
        sys.stderr.write("recorder: cannot record %s (error %d)\n" % (device, err.value))
        return 1
    buf = ctypes.create_string_buffer(BLOCK * 2)
    index = 0
    with open(raw_path, "ab", buffering=0) as raw, open(stamps_path, "a", buffering=1) as stamps:
        while True:
            if pa.pa_simple_read(s, buf, BLOCK * 2, ctypes.byref(err)) < 0:
                return 1
            read_at = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
            latency_us = pa.pa_simple_get_latency(s, ctypes.byref(err))
            raw.write(buf.raw)
            index += BLOCK
            stamps.write("%d %d\n" % (index, read_at - latency_us * 1000))


class StampedMonitor:
    """The monitor recorded by a recorder process of its own for as long as the block runs, every
    sample of it on CLOCK_MONOTONIC."""

    def __init__(self, tmp, device=MONITOR):
        self.raw = os.path.join(tmp, "monitor.raw")
        self.stamps = os.path.join(tmp, "monitor.stamps")
        self.device = device
        self._indexes, self._times = [], []  # each read's next sample and its time
        self._stamps_read = 0

    def __enter__(self):
        for path in (self.raw, self.stamps):
            open(path, "wb").close()
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--record", self.device, self.raw,
                                      self.stamps])
        if not wait_until(lambda: os.path.getsize(self.raw) > 0, 10):
            raise RuntimeError("the monitor is not recorded")
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        return False

    def frames(self):
        return os.path.getsize(self.raw) // 2

    def samples(self, start, end):
        """The samples [start, end) recorded so far."""
        start = max(0, start)
        with open(self.raw, "rb") as f:
            f.seek(start * 2)
            data = f.read(max(0, end - start) * 2)
        out = array.array("h")
        out.frombytes(data[:len(data) // 2 * 2])
        return out

    def _load_stamps(self):
        with open(self.stamps) as f:
            f.seek(self._stamps_read)
            text = f.read()
        complete = text[:text.rfind("\n") + 1]
        self._stamps_read += len(complete)
        for line in complete.splitlines():
            i, ns = line.split()
            self._indexes.append(int(i))
            self._times.append(int(ns) / 1e9)

    def time_of(self, sample):
        """CLOCK_MONOTONIC seconds at which `sample` was rendered, from the stamp of the read that
        took it (or the last read), or None before any stamp."""
        self._load_stamps()
        if not self._indexes:
            return None
        k = min(bisect.bisect_left(self._indexes, sample), len(self._indexes) - 1)
        return self._times[k] - (self._indexes[k] - sample) / float(MONITOR_RATE)

    def sample_at(self, t):
        """The sample rendered at CLOCK_MONOTONIC `t` (seconds), once a read rendered at or after `t`
        has been recorded; else None."""
        self._load_stamps()
        k = bisect.bisect_left(self._times, t)
        if k >= len(self._times):
            return None
        return max(0, self._indexes[k] - int(round((self._times[k] - t) * MONITOR_RATE)))

    def wait_for_sample_at(self, t, timeout=10):
        """Waits until the sample rendered at `t` has been recorded; its index, or None."""
        return wait_until(lambda: self.sample_at(t), timeout)

    def steady(self, seconds, sounding, timeout=15):
        """Waits until the last `seconds` recorded are all sound (every 5 ms block holds a sample at
        or above LEVEL), or all silence (none does); whether they were within `timeout`."""
        need = int(seconds * MONITOR_RATE)

        def held():
            end = self.frames()
            if end < need:
                return False
            got = self.samples(end - need, end)
            for b in range(0, len(got) - BLOCK + 1, BLOCK):
                loud = max(abs(v) for v in got[b:b + BLOCK]) >= LEVEL
                if loud != sounding:
                    return False
            return True

        return bool(wait_until(held, timeout))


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


def largest_step(samples):
    return max((abs(b - a) for a, b in zip(samples, samples[1:])), default=0)


def breaks(samples):
    """Breaks in the sound: runs of 0.5 ms or more below LEVEL with sound on both sides (a tone
    passes zero within a sample), each as (its first sample, the first sounding one after it). A
    starved server runs dry now and then; the steps into and out of such a break are the server's."""
    found, run, sounded = [], 0, False
    for i, v in enumerate(samples):
        if abs(v) >= LEVEL:
            if sounded and run >= MONITOR_RATE // 2000:
                found.append((i - run, i))
            sounded, run = True, 0
        else:
            run += 1
    return found


def dropouts(samples):
    return len(breaks(samples))


REACH_S = 0.5  # how far past the span a dropout across its ends is looked for


def change_steps(mon, at, kind):
    """The largest step within STEP_S of the change of `kind` at sample `at` of the recording `mon`,
    and apart from it the largest at a dropout's edges there (steps_at_change). A dropout that
    crosses the span's ends is seen whole from half a second more on each side, but for the silence a
    play starts out of and the one a pause ends in: neither is a dropout, however near the sound
    around it is."""
    span, reach = int(STEP_S * MONITOR_RATE), int(REACH_S * MONITOR_RATE)
    before = 0 if kind == "onset" else reach
    after = 0 if kind == "end" else reach
    near = mon.samples(at - span - before, at + span + after)
    first = (at - span) - max(0, at - span - before)  # where the span starts in `near`
    return steps_at_change(near, first, first + 2 * span)


def steps_at_change(samples, start, end):
    """The largest sample-to-sample step among samples[start:end], and apart from it the largest at
    a dropout's edges there (0 where none): a step into or out of a break is the server running dry,
    not the change. `samples` reaches past both ends, so a break across either is still seen whole."""
    edges = set()
    for first, after in breaks(samples):
        edges.update((first - 1, after - 1))  # step k goes from sample k to sample k + 1
    change = edge = 0
    for k in range(max(0, start), min(end, len(samples)) - 1):
        step = abs(samples[k + 1] - samples[k])
        if k in edges:
            edge = max(edge, step)
        else:
            change = max(change, step)
    return change, edge


def own_step(samples):
    """The largest step a steady tone makes by itself: the median of each 5 ms block's largest (a
    glitch in the span does not raise it)."""
    blocks = [largest_step(samples[b:b + BLOCK]) for b in range(0, len(samples) - BLOCK + 1, BLOCK)]
    return int(statistics.median(blocks)) if blocks else 0


def change_after(mon, mark, kind, window_s):
    """Waits (for `window_s` of recording after sample `mark`, and what deciding needs past it) for
    the change of `kind` after `mark`: "end" the first sample of a silence lasting ENDED_S, "onset"
    the first sounding sample, "high" the first 4 ms window of the high tone. The sample, or None."""
    end_at = mark + int(window_s * MONITOR_RATE)
    settle = int(ENDED_S * MONITOR_RATE) if kind == "end" else WINDOW
    deadline = time.monotonic() + window_s + 15
    scanned = mark
    run_start, run = None, 0
    while time.monotonic() < deadline:
        have = min(mon.frames(), end_at + settle)
        if kind == "high":
            while scanned + WINDOW <= have:
                if crossings(mon.samples(scanned, scanned + WINDOW)) >= HIGH_CROSSINGS:
                    return scanned if scanned < end_at else None
                scanned += WINDOW
        else:
            for i, v in enumerate(mon.samples(scanned, have)):
                f = scanned + i
                if abs(v) >= LEVEL:
                    if kind == "onset":
                        return f if f < end_at else None
                    run = 0
                else:
                    run_start = f if run == 0 else run_start
                    run += 1
                    if kind == "end" and run >= settle:
                        return run_start if run_start < end_at else None
            scanned = max(scanned, have)
        if scanned >= end_at + settle - (WINDOW if kind == "high" else 0):
            return None
        time.sleep(0.02)
    return None


# ---------------------------------------------------------------------------------------------
# The pointer and the windows.

class Pointer:
    """The X server's pointer and keyboard, through XTest on a connection of our own. A press is
    stamped as its request leaves for the X server."""

    def __init__(self, display):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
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
        self.space = self.x11.XKeysymToKeycode(self.d, 0x20)

    def _send(self):
        """Sends what is queued; the stamps (monotonic, wall) of the moment it left."""
        stamp = (now(), time.time())
        self.x11.XFlush(self.d)
        self.x11.XSync(self.d, 0)
        return stamp

    def raise_window(self, window):
        self.x11.XRaiseWindow(self.d, int(window))
        self._send()

    def move(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.d, -1, int(x), int(y), 0)
        self._send()

    def glide(self, start, end, steps=6, pause=0.025):
        for k in range(1, steps + 1):
            self.move(start[0] + (end[0] - start[0]) * k / steps, start[1] + (end[1] - start[1]) * k / steps)
            time.sleep(pause)

    def button(self, down):
        self.xtst.XTestFakeButtonEvent(self.d, 1, 1 if down else 0, 0)
        return self._send()

    def key(self, down):
        self.xtst.XTestFakeKeyEvent(self.d, self.space, 1 if down else 0, 0)
        return self._send()


# Where the page saw the pointer and the keys, and when it sent each transport command, on the
# wall clock (ms), reset before each press.
PAGE_TRACE = (
    "var t = window.__benchTrace;"
    "if (!t) {"
    "  t = window.__benchTrace = {seen: [], sent: []};"
    "  var now = function () { return Date.now(); };"
    "  ['pointerdown', 'pointerup', 'click', 'keydown'].forEach(function (type) {"
    "    window.addEventListener(type, function () { t.seen.push([type, now()]); }, true); });"
    "  var fetch0 = window.fetch;"
    "  window.fetch = function (url, init) {"
    "    if (String(url).indexOf('/__ipc/native_audio_cmd') >= 0) {"
    "      var m = /\"kind\":\"([a-z_]+)\"/.exec(String(init && init.body)); t.sent.push([m ? m[1] : '', now()]); }"
    "    return fetch0.apply(this, arguments); }; }"
    "t.seen.length = 0; t.sent.length = 0; return true;")
PAGE_TRACE_READ = "var t = window.__benchTrace; return t ? {seen: t.seen, sent: t.sent} : null;"


class Press:
    """One press's outcome: ms to the change heard (None: not heard within the window), why it was
    not made (None: it was), the largest step at the change and the tone's own, and the page's
    trace (ms from the press to the page's event, from that to the command sent)."""

    def __init__(self, ms=None, missed=None, step=None, own=None, trace=(None, None), breaks=0, edge_step=0):
        self.ms, self.missed, self.step, self.own, self.trace = ms, missed, step, own, trace
        self.breaks = breaks  # dropouts from a second before the press to the change
        self.edge_step = edge_step  # the largest step at a dropout's edges near the change (0: none)

    def text(self):
        if self.missed:
            return self.missed
        heard = "not heard" if self.ms is None else "%.0f" % self.ms
        return heard + ("" if self.step is None else " (step %d/%d%s%s)" % (
            self.step, self.own or 0, ", a dropout's edge %d" % self.edge_step if self.edge_step else "",
            ", %d dropouts" % self.breaks if self.breaks else ""))


class Window:
    """One program's window: its session, its X window, and where its controls are on the screen."""

    def __init__(self, app, pointer, mon, window_s):
        self.app, self.wd, self.pointer, self.mon, self.window_s = app, app.wd, pointer, mon, window_s
        # All the programs' windows have the same title: this one's is found by its process.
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
        """One press as a user makes it (or as WebDriver clicks), during steady playing (a pause or a
        seek) or after steady silence (a play): the ms from the press (a seek, which the page takes
        on the click, from the release) to the sound's end, its start, or the new place heard."""
        self.stop()
        if by_key:
            # Space in a focused text field would be typed, not dispatched.
            self.wd.script("document.activeElement && document.activeElement.blur()")
        self.pointer.raise_window(self.xid)
        target = self.point(".sonvex-waveform-canvas", SEEK_AT) if seek else self.point(".sonvex-preview .sonvex-play-button")
        x0, _, _, _ = geometry(self.app.env, self.xid)
        away = (max(x0 + 1, target[0] - 200), target[1] - 80)
        self.pointer.move(*away)
        if playing:
            if not self.play_from_start():
                return Press(missed="did not start playing")
            if not self.mon.steady(STEADY_S, True):
                self.stop()
                return Press(missed="no steady sound to press in")
        elif not self.mon.steady(QUIET_S, False):
            return Press(missed="no steady silence to press in")
        self.pointer.glide(away, target)
        time.sleep(REST_S)
        if playing and not self.mon.steady(REST_S, True, timeout=5):
            self.stop()
            return Press(missed="the sound broke before the press")
        self.wd.script(PAGE_TRACE)
        if by_webdriver:
            element = find(self.wd, ".sonvex-preview .sonvex-play-button")
            pressed = (now(), time.time())
            element.click()
        elif by_key:
            pressed = self.pointer.key(True)
            time.sleep(HOLD_S)
            self.pointer.key(False)
        else:
            pressed = self.pointer.button(True)
            time.sleep(HOLD_S)
            released = self.pointer.button(False)
            if seek:
                pressed = released
        mark = self.mon.wait_for_sample_at(pressed[0])
        if mark is None:
            self.stop()
            return Press(missed="the monitor did not reach the press")
        # The sound's own largest step: the tone's in steady playing before the press.
        own = own_step(self.mon.samples(mark - int(STEADY_S * MONITOR_RATE / 2), mark)) if playing else 0
        kind = "high" if seek else "end" if playing else "onset"
        at = change_after(self.mon, mark, kind, self.window_s)
        trace = self.wd.script(PAGE_TRACE_READ) or {"seen": [], "sent": []}
        if os.environ.get("BENCH_TRACE"):
            print("    pressed %.1f %s" % (pressed[1] * 1000, trace), flush=True)
        # WebDriver's click is heard by the page as a pointerdown, a pointerup and a click: the first.
        event = "click" if seek else "keydown" if by_key else None if by_webdriver else "pointerdown"
        seen = next((t for k, t in trace["seen"] if event is None or k == event), None)
        want = "seek" if seek else "play_pause"
        sent = next((t for k, t in trace["sent"] if k == want), None)
        page = (None if seen is None else seen - pressed[1] * 1000, None if seen is None or sent is None else sent - seen)
        if at is None:
            self.stop()
            return Press(own=own, trace=page)
        span = int(STEP_S * MONITOR_RATE)
        wait_until(lambda: self.mon.frames() >= at + span + int(REACH_S * MONITOR_RATE), 10)
        step, edge_step = change_steps(self.mon, at, kind)
        if kind != "end":
            # Where the change brings sound, its own steps too: the new place's once it plays steadily.
            settled = at + int(0.05 * MONITOR_RATE)
            wait_until(lambda: self.mon.frames() >= settled + int(0.1 * MONITOR_RATE), 10)
            own = max(own, own_step(self.mon.samples(settled, settled + int(0.1 * MONITOR_RATE))))
        self.stop()
        breaks = dropouts(self.mon.samples(mark - MONITOR_RATE, at + span)) if playing else 0
        return Press(ms=(self.mon.time_of(at) - pressed[0]) * 1000, step=step, own=own, trace=page, breaks=breaks,
                     edge_step=edge_step)


MEASURES = {
    "pause": ("pause, button pressed", dict(playing=True)),
    "play": ("play, button pressed", dict(playing=False)),
    "space": ("pause, Space pressed", dict(playing=True, by_key=True)),
    "webdriver": ("pause, WebDriver's click", dict(playing=True, by_webdriver=True)),
    "seek": ("seek, waveform clicked", dict(playing=True, seek=True)),
}


def paplay_floor(mon, path, window_s):
    """The sound server's own road, on the same recording and clock: (ms from starting a plain paplay
    to its sound, ms from killing it to silence), each None when not heard within the window."""
    if not mon.steady(QUIET_S, False):
        return None, None
    started = now()
    player = subprocess.Popen(["paplay", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        mark = mon.wait_for_sample_at(started)
        onset = None if mark is None else change_after(mon, mark, "onset", window_s)
        start_ms = None if onset is None else (mon.time_of(onset) - started) * 1000
        sounding = onset is not None and mon.steady(0.5, True, timeout=5)
        killed = now()
        player.kill()
    finally:
        player.kill()
        player.wait(timeout=10)
    if not sounding:
        return start_ms, None
    mark = mon.wait_for_sample_at(killed)
    end = None if mark is None else change_after(mon, mark, "end", window_s)
    return start_ms, None if end is None else (mon.time_of(end) - killed) * 1000


def summary(name, values, floor_ms):
    """One line: median and range of the values heard, how many were not, the ratio to the floor."""
    heard = [v for v in values if v is not None]
    line = "  %-28s" % name
    if not heard:
        return line + " none heard of %d" % len(values)
    median = statistics.median(heard)
    line += " median %5.0f ms (%4.0f-%5.0f) of %d" % (median, min(heard), max(heard), len(values))
    if len(heard) < len(values):
        line += ", %d not heard" % (len(values) - len(heard))
    if floor_ms:
        line += "; %.2f x the paplay start floor" % (median / floor_ms)
    return line


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("programs", nargs="*", help="PROGRAM or LABEL=PROGRAM")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--per-round", type=int, default=2)
    ap.add_argument("--busy", default="0", help="busy loops for each block, comma-separated")
    ap.add_argument("--measures", default="pause,play,space,webdriver,seek")
    ap.add_argument("--window", type=float, default=4.0, help="seconds a press is given to be heard")
    args = ap.parse_args()
    measures = [(MEASURES[m.strip()][0], MEASURES[m.strip()][1]) for m in args.measures.split(",") if m.strip()]
    programs = {}
    for given in args.programs or [APP]:
        label, _, path = given.rpartition("=")
        programs[label or os.path.basename(os.path.dirname(os.path.dirname(os.path.abspath(path))))] = path
    blocks = [int(b) for b in args.busy.split(",")]

    tmp = tempfile.mkdtemp(prefix="sonvex-bench-pause.")
    floor_file = os.path.join(tmp, "floor_tone.wav")
    tone(floor_file, 3, 1000)
    sessions, windows = {}, {}
    # Kept by block, not by load: a load given twice is two blocks.
    presses = {(b, label, name): [] for b in range(len(blocks)) for label in programs for name, _ in measures}
    floors = {(b, kind): [] for b in range(len(blocks)) for kind in ("start", "kill")}
    loads = {b: [] for b in range(len(blocks))}
    pointer = Pointer(os.environ["DISPLAY"])
    print("as uid %d on %d cores; programs: %s" % (os.getuid(), os.cpu_count(),
                                                    ", ".join("%s=%s" % kv for kv in programs.items())), flush=True)
    try:
        with StampedMonitor(tmp) as mon:
            if not start_bench_sessions(tmp, programs, sessions, library=make_bench_library):
                return 1
            for label, app in sessions.items():
                search_for(app.wd, "stepped")
                wait_rows(app.wd, lambda n: STEPPED in n)
                click_row(app.wd, STEPPED, ".sonvex-row-play")
                app.wd.wait_for(PLAYING, 15)
                windows[label] = Window(app, pointer, mon, args.window)
                windows[label].stop()
            labels = list(programs)
            for block, busy in enumerate(blocks):
                with BusyLoops(busy):
                    time.sleep(2.0 if busy else 0)
                    for r in range(args.rounds):
                        # Each round another program goes first.
                        for label in labels[r % len(labels):] + labels[:r % len(labels)]:
                            row = []
                            for name, how in measures:
                                for _ in range(args.per_round):
                                    p = windows[label].press(**how)
                                    presses[(block, label, name)].append(p)
                                    row.append(p.text())
                            loads[block].append(os.getloadavg()[0])
                            print("busy %d round %d %-10s load %4.1f: %s" % (busy, r + 1, label, loads[block][-1],
                                                                            "; ".join(row)), flush=True)
                        start, kill = paplay_floor(mon, floor_file, args.window)
                        floors[(block, "start")].append(start)
                        floors[(block, "kill")].append(kill)
                        loads[block].append(os.getloadavg()[0])
                        print("busy %d round %d %-10s load %4.1f: start %s kill %s ms" % (
                            busy, r + 1, "paplay", loads[block][-1],
                            *("not heard" if v is None else "%.0f" % v for v in (start, kill))), flush=True)
    finally:
        for app in sessions.values():
            app.stop()

    print("each program: %d presses per measure and block; as uid %d on %d cores" % (
        args.rounds * args.per_round, os.getuid(), os.cpu_count()))
    for block, busy in enumerate(blocks):
        heard = [v for v in floors[(block, "start")] if v is not None]
        floor_ms = statistics.median(heard) if heard else None
        print("block %d, busy loops %d (pinned over the cores), load %.1f-%.1f:" % (
            block + 1, busy, min(loads[block], default=0), max(loads[block], default=0)))
        print(summary("paplay start", floors[(block, "start")], floor_ms))
        print(summary("paplay kill", floors[(block, "kill")], floor_ms))
        for name, _ in measures:
            print("  %s" % name)
            for label in programs:
                got = presses[(block, label, name)]
                made = [p for p in got if not p.missed]
                line = summary(label, [p.ms for p in made], floor_ms)
                if len(made) < len(got):
                    line += "; %d not pressed (%s)" % (len(got) - len(made), ", ".join(sorted({p.missed for p in got if p.missed})))
                steps = [p.step for p in made if p.step is not None]
                owns = [p.own for p in made if p.own]
                if steps:
                    line += "; largest step at the change %d (median %d; the tone's own %d)" % (
                        max(steps), statistics.median(steps), max(owns) if owns else 0)
                    stepped = [p for p in made if p.step is not None and p.own and p.step > 1.5 * p.own]
                    if stepped:
                        line += "; %d stepped beyond 1.5 x the sound's own, %d of them with dropouts beside" % (
                            len(stepped), sum(1 for p in stepped if p.breaks))
                    edged = [p.edge_step for p in made if p.edge_step]
                    if edged:
                        line += "; a dropout's edge within %d ms of the change in %d, stepping up to %d" % (
                            STEP_S * 1000, len(edged), max(edged))
                print(line)
                for part, k in (("  to the page's event", 0), ("  then to the command sent", 1)):
                    values = [p.trace[k] for p in made if p.trace[k] is not None]
                    if values:
                        print("    %-26s median %5.0f ms (%4.0f-%5.0f)" % (part, statistics.median(values), min(values),
                                                                          max(values)))
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--record":
        sys.exit(record(*sys.argv[2:]))
    sys.exit(main())
