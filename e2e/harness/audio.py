"""Listening to the real sound server: a library of tones, recording the null sink's monitor while
the page plays, and the page controls the audition cases drive."""
import json
import os
import subprocess
import time

from harness.core import *  # noqa: F401,F403
from harness.ui import *  # noqa: F401,F403

# ---------------------------------------------------------------------------
# The audition road: playing a result on the real sound server, rate and pitch, the waveform's
# two stages of detail, a region copied to the clipboard, a missing file, the help dialog.

TONE_HZ = 1000.0
# Long enough that the engine's analysis is still under way when the coarse peaks arrive.
TONE_SECONDS = 30
MONITOR = "sonvex_test_sink.monitor"
MONITOR_RATE = 48000


def tone(path, seconds, hz):
    """A mono 16-bit sine at half scale and the monitor's rate, written with sox."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run(["sox", "-n", "-r", str(MONITOR_RATE), "-c", "1", "-b", "16", path, "synth", str(seconds), "sine",
                    str(hz), "vol", "0.5"], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_audition_library(root):
    """A long steady tone to measure, a file to delete after indexing, and two others."""
    tone(os.path.join(root, "Tones", "steady_tone.wav"), TONE_SECONDS, TONE_HZ)
    tone(os.path.join(root, "Tones", "ghost_tone.wav"), 2, 700)
    sox(os.path.join(root, "Noise", "rain_bed.flac"), 2.0, "whitenoise", "vol", 0.3)
    sox(os.path.join(root, "Noise", "room_tone.wav"), 2.0, "brownnoise", "vol", 0.2)
    return 4


def start_bench_sessions(tmp, programs, sessions, library=make_audition_library):
    """One session of the tone library (or `library`) per labelled program ({label: program}), put in
    `sessions` as it starts (the caller stops them), each with its library indexed; False, with the
    label printed, when one does not come up."""
    for label, program in programs.items():
        app = AppSession(tmp, label, library=library, app=program)
        sessions[label] = app
        if not app.start() or not app.choose_library_and_index():
            print("bench: %s did not come up" % label)
            return False
    return True


class BusyLoops:
    """N processes that spin at normal priority, each pinned to one core in turn (so they spread over
    the machine rather than where the scheduler first puts them), each for at most `seconds` (so
    none outlives a run that died), ended early by their process ids."""

    def __init__(self, n, seconds=3600):
        self.n, self.seconds, self.procs = n, seconds, []

    def __enter__(self):
        cores = sorted(os.sched_getaffinity(0))
        for i in range(self.n):
            core = cores[i % len(cores)]
            # timeout passes the TERM below on to the loop it runs.
            self.procs.append(subprocess.Popen(["timeout", str(int(self.seconds)), "sh", "-c", "while :; do :; done"],
                                               preexec_fn=lambda core=core: os.sched_setaffinity(0, {core})))
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.terminate()
        for p in self.procs:
            p.wait(timeout=10)
        return False


def _recorder_priority():
    """The recorder's clock is how far it has written: on a busy machine a starved recorder falls
    behind and every mark taken from it reads late. Where the system allows it, it runs at a
    real-time priority; elsewhere as it is."""
    try:
        os.sched_setscheduler(0, os.SCHED_RR, os.sched_param(10))
    except OSError:
        pass


class MonitorRecording:
    """Records the null sink's monitor, or another source, (mono, 16-bit) while the block runs; from
    the test environment's sound server, or the one at `server`."""

    def __init__(self, device=MONITOR, server=None):
        self.device = device
        self.server = server

    def __enter__(self):
        # Into a file: a pipe nobody reads fills in well under a second and parec then drops audio.
        self.out = tempfile.TemporaryFile()
        server = ["--server=" + self.server] if self.server else []
        self.proc = subprocess.Popen(["parec"] + server + ["--device=" + self.device, "--format=s16le",
                                                           "--rate=%d" % MONITOR_RATE, "--channels=1", "--raw",
                                                           "--latency-msec=20"],
                                     stdout=self.out, stderr=subprocess.DEVNULL, preexec_fn=_recorder_priority)
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.out.seek(0)
        data = self.out.read()
        self.out.close()
        n = len(data) // 2
        import struct
        self.samples = struct.unpack("<%dh" % n, data[:n * 2])
        return False

    def wait_heard(self, mark, seconds, level=64):
        """Waits, for at most `seconds`, until a sample at or above `level` has been recorded after
        sample `mark`; whether one was. A busy machine may take more than a second from a click to
        the sound, which a fixed recording time would take for silence."""
        import struct

        def heard():
            data = os.pread(self.out.fileno(), os.fstat(self.out.fileno()).st_size, mark * 2)
            n = len(data) // 2
            return any(abs(v) >= level for v in struct.unpack("<%dh" % n, data[:n * 2]))

        return bool(wait_until(heard, seconds))

    def wait_silent(self, seconds, timeout, level=64):
        """Waits, for at most `timeout` seconds, until the last `seconds` recorded hold no sample at or
        above `level`; whether they did."""
        import struct
        need = int(seconds * MONITOR_RATE)

        def quiet():
            have = os.fstat(self.out.fileno()).st_size // 2
            if have < need:
                return False
            data = os.pread(self.out.fileno(), need * 2, (have - need) * 2)
            n = len(data) // 2
            return n == need and all(abs(v) < level for v in struct.unpack("<%dh" % n, data[:n * 2]))

        return bool(wait_until(quiet, timeout))

    def mark(self):
        """The index of the sample being recorded now, as far as parec has written it out (its
        20 ms of buffering make a later onset read up to that much late)."""
        wait_until(lambda: os.fstat(self.out.fileno()).st_size > 0, 5)
        return os.fstat(self.out.fileno()).st_size // 2


class PrivateSoundServer:
    """A sound server of the case's own (its own runtime directory and socket, one null sink named
    "private_sink"), which the case may stop and start again at the same address. Ended by its
    process id, never by name: other runs use the same program."""

    def __init__(self, base):
        self.dir = os.path.join(base, "private-pulse")
        os.makedirs(self.dir, mode=0o700, exist_ok=True)
        self.address = "unix:" + os.path.join(self.dir, "native")
        self.proc = None

    def start(self):
        env = dict(os.environ, HOME=self.dir, XDG_RUNTIME_DIR=self.dir, PULSE_RUNTIME_PATH=self.dir)
        # Nothing reaches it but its own address: with a display it would start a session bus for
        # that display, stay on it, and take the bus's one sound-server name from other runs there.
        for name in ("PULSE_SERVER", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
            env.pop(name, None)
        log = open(os.path.join(self.dir, "pulse.log"), "a")
        self.proc = subprocess.Popen(
            ["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=no",
             "--system=no", "-n",
             "--load=module-native-protocol-unix socket=%s auth-anonymous=1" % os.path.join(self.dir, "native"),
             "--load=module-null-sink sink_name=private_sink rate=48000 channels=2"],
            env=env, cwd=self.dir, stdout=log, stderr=subprocess.STDOUT)
        log.close()
        if wait_until(self.answers, 10):
            return True
        # Kept for the failing check: why the server did not come up.
        with open(os.path.join(self.dir, "pulse.log"), errors="replace") as f:
            print("  (the sound server did not answer within 10 s; exit %s; its log ends: %s)"
                  % (self.proc.poll(), " | ".join(f.read().splitlines()[-8:])))
        return False

    def answers(self):
        return subprocess.run(["pactl", "-s", self.address, "info"], capture_output=True, timeout=10).returncode == 0

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        self.proc = None


def onset_ms(samples, mark, level=64):
    """Milliseconds from sample `mark` to the first sample at or above `level` after it, or None.
    The null sink is digital silence until something plays."""
    for i in range(max(0, mark), len(samples)):
        if abs(samples[i]) >= level:
            return (i - mark) * 1000.0 / MONITOR_RATE
    return None


def tone_measure(samples):
    """(frequency in Hz, RMS level in dBFS) of the sounding part of a recording, or (0, -inf)."""
    import math
    loud = [i for i, v in enumerate(samples) if abs(v) > 1000]
    if len(loud) < MONITOR_RATE // 10:
        return 0.0, float("-inf")
    part = samples[loud[0]:loud[-1] + 1]
    # Rising zero crossings at sub-sample positions; the median period is the pitch. Counting
    # crossings over the whole span would read a dropout on a loaded machine as a lower pitch.
    rising = [i - 1 + part[i - 1] / float(part[i - 1] - part[i])
              for i in range(1, len(part)) if part[i - 1] < 0 <= part[i]]
    if len(rising) < 3:
        return 0.0, float("-inf")
    periods = sorted(b - a for a, b in zip(rising, rising[1:]))
    freq = MONITOR_RATE / periods[len(periods) // 2]
    rms = math.sqrt(sum(v * v for v in part) / len(part)) / 32768.0
    return freq, 20 * math.log10(max(rms, 1e-9))


PLAY_BUTTON_SCRIPT = ("var b = document.querySelector('.sonvex-preview .sonvex-play-button');"
                      "return b ? b.getAttribute('aria-label') : null")


def stop_preview(wd, timeout=10):
    """Presses the panel's Stop and waits until its play button offers Play again; whether it did
    (when not, says what the button shows)."""
    wd.script("var b = document.querySelector('.sonvex-preview [aria-label=Stop]'); b && b.click()")
    if wd.wait_for("var b = document.querySelector('.sonvex-preview .sonvex-play-button');"
                   "return !!b && b.getAttribute('aria-label') === 'Play'", timeout):
        return True
    print("  (the panel did not stop in %d s: its play button reads %r)" % (timeout, wd.script(PLAY_BUTTON_SCRIPT)))
    return False


def heard_after(rec, mark, what, timeout=10):
    """Waits until the recording hears sound after sample `mark`; whether it did (when not, says so)."""
    if rec.wait_heard(mark, timeout):
        return True
    print("  (nothing was heard of %s within %d s)" % (what, timeout))
    return False


def record_while_playing(wd, seconds=1.2):
    """Starts playback from the top with the panel's Stop and Play, and records the sink for `seconds`
    from when the sound is heard."""
    stop_preview(wd)
    with MonitorRecording() as rec:
        mark = rec.mark()
        wd.script("document.querySelector('.sonvex-preview .sonvex-play-button').click()")
        if heard_after(rec, mark, "the panel's file after Play"):
            time.sleep(seconds)  # the span measured
    wd.script("document.querySelector('.sonvex-preview [aria-label=Stop]').click()")
    return tone_measure(rec.samples)


def set_range(wd, label, value):
    # A controlled range input hears a value set through the element's own setter and an input event.
    return wd.script(
        "var e = document.querySelector('.sonvex-preview input[aria-label=' + arguments[0] + ']');"
        "if (!e || e.disabled) return false;"
        "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(e, String(arguments[1]));"
        "e.dispatchEvent(new Event('input', {bubbles: true})); return true;", label, value)


def set_linked(wd, on):
    wd.script("var c = document.querySelector('.sonvex-link-toggle input');"
              "if (c.checked !== arguments[0]) c.click();", on)
    return wd.wait_for("return document.querySelector('.sonvex-link-toggle input').checked === %s"
                       % ("true" if on else "false"), 5)


def playhead_text_seconds(text):
    """The seconds a playhead text ("m:ss.mmm") shows, or None."""
    m = re.match(r"(\d+):(\d+)\.(\d+)", text or "")
    return int(m.group(1)) * 60 + int(m.group(2)) + int(m.group(3)) / 1000.0 if m else None


def playhead_seconds(wd):
    return playhead_text_seconds(wd.script("var e = document.querySelector('.sonvex-playhead'); return e ? e.textContent : ''"))


def click_on_page(wd, css):
    """Clicks the element and returns the page's own time of the click, in seconds."""
    return wd.script("document.querySelector(arguments[0]).click(); return performance.now()", css) / 1000.0


# Each change of the playhead's text is stamped with the page's time as it lands, and with the wall
# clock (the one this harness reads too). A busy page may run a script before its next frame, and a
# script asked for may run well after it was asked, so a text read by a script can be older than the
# time of the read, and the read later than the ask; the stamps say when the text was drawn. The call
# that installs the watch reads the text as is. The watch also keeps every text drawn since the last
# reading (a page that answers few readings may still draw often), and the largest step back between
# two texts drawn one after the other.
PLAYHEAD_DRAWN_SCRIPT = (
    "var e = document.querySelector('.sonvex-playhead'), now = performance.now(), wall = Date.now();"
    "if (!e) return null;"
    "var w = window.__sonvexPlayheadDrawn;"
    "var secs = function (t) { var m = /(\\d+):(\\d+)\\.(\\d+)/.exec(t || '');"
    "  return m ? +m[1] * 60 + +m[2] + +m[3] / 1000 : null; };"
    "if (!w || w.el !== e) {"
    "  if (w) w.observer.disconnect();"
    "  w = window.__sonvexPlayheadDrawn = {el: e, text: null, at: null, atWall: null, since: now, sinceWall: wall,"
    "    last: secs(e.textContent), back: 0, got: []};"
    "  w.observer = new MutationObserver(function () {"
    "    w.text = e.textContent; w.at = performance.now(); w.atWall = Date.now();"
    "    var s = secs(w.text);"
    "    if (s !== null && w.last !== null) w.back = Math.max(w.back, w.last - s);"
    "    if (s !== null) { w.last = s; if (w.got.length < 10000) w.got.push([w.at, s]); } });"
    "  w.observer.observe(e, {characterData: true, childList: true, subtree: true});"
    "  return {read: e.textContent, now: now, wall: wall, drawn: null, at: null, atWall: null, since: null,"
    "    sinceWall: null, back: 0, got: []};"
    "}"
    "return {read: e.textContent, now: now, wall: wall, drawn: w.text, at: w.at, atWall: w.atWall, since: w.since,"
    "  sinceWall: w.sinceWall, back: w.back, got: w.got.splice(0)};")


def playhead_watch(wd):
    """Starts stamping the playhead's draws now, so that the first reading of playhead_rate knows
    how old the text it reads is."""
    wd.script(PLAYHEAD_DRAWN_SCRIPT)


PLAYHEAD_WATCH_END_SCRIPT = ("var w = window.__sonvexPlayheadDrawn;"
                             "if (w) w.observer.disconnect(); window.__sonvexPlayheadDrawn = null;")


def playhead_rate(wd, seconds=1.5, every=0.1):
    """How many seconds of sound the playhead moves per second of the page's clock, by a straight-line
    fit over the texts the page drew while it was polled every `every` s (each text it drew, not only
    those the polls read), each at the page's time of drawing. A WebDriver round trip slowed by a busy machine, or a script that runs before the page's
    next frame, does not bend the slope. The fit wants draws spanning `seconds`: a busy page may go
    most of a second without drawing while its scripts still run, so polling goes on until it has
    them, for at most three times as long.
    Returns (rate or None, the first reading's text as seconds); playhead_rate.back_s is the
    largest step back between two texts drawn one after the other while it read."""
    points = []
    first = None
    dated = None
    polls = 0
    back = 0.0
    started = time.monotonic()

    def enough():
        return len(points) >= 5 and points[-1][0] - points[0][0] >= seconds

    try:
        while True:
            asked = time.time()
            r = wd.script(PLAYHEAD_DRAWN_SCRIPT)
            polls += 1
            if r and first is None:
                # When the text it read was drawn, when the watch knows; a text not drawn since the
                # watch began is at least as old as the watch, and when it was drawn is not known.
                known = True
                if r["at"] is not None and r["drawn"] == r["read"]:
                    drawn = (r["at"], r["atWall"])
                elif r["at"] is None and r["since"] is not None:
                    drawn, known = (r["since"], r["sinceWall"]), False
                else:
                    drawn = (r["now"], r["wall"])
                first = {"page_s": r["now"] / 1000.0, "t": playhead_text_seconds(r["read"]),
                         "stale": (r["now"] - drawn[0]) / 1000.0, "late": r["wall"] / 1000.0 - asked}
                if known:
                    dated = (drawn[1] / 1000.0, first["t"])
            elif r and dated is None and r["got"]:
                # The first text drawn since, at the wall-clock time of its drawing.
                at, t = r["got"][0]
                dated = ((at + r["wall"] - r["now"]) / 1000.0, t)
            if r:
                back = max(back, r["back"])
            # From the first reading on: the text it read, then every text drawn after it.
            drawn = (r["got"] if points else [(r["at"], playhead_text_seconds(r["drawn"]))]) if r else []
            for at, t in drawn:
                if at is not None and t is not None and (not points or points[-1][0] < at / 1000.0):
                    points.append((at / 1000.0, t))
            waited = time.monotonic() - started
            if (waited >= seconds and enough()) or waited >= 3 * seconds:
                break
            time.sleep(every)
    finally:
        wd.script(PLAYHEAD_WATCH_END_SCRIPT)
    # Kept for a failing check to print: when the texts were drawn (about 30 of them) and what they
    # read, how many there were, and how often the page was asked.
    step = max(1, len(points) // 30)
    playhead_rate.readings = {"drawn": [(round(w - points[0][0], 2), t) for w, t in points[::step]],
                              "draws": len(points), "polls": polls, "over_s": round(time.monotonic() - started, 2)}
    playhead_rate.back_s = round(back, 3)
    # The page's time of the first reading, in seconds, to set against the page's time of a click.
    playhead_rate.first_page_s = first["page_s"] if first else None
    # How long before that reading its text was drawn (0 when the watch started with the reading).
    playhead_rate.first_stale_s = first["stale"] if first else 0.0
    # The first text whose drawing the watch saw (that reading's, or else the next one drawn) as
    # (wall-clock time of its drawing, seconds it shows), or None; and how long after it was asked
    # for the page ran the first reading.
    playhead_rate.first_dated = dated
    playhead_rate.first_late_s = first["late"] if first else None
    first_t = first["t"] if first else None
    if len(points) < 3:
        return None, first_t
    return slope_of(points), first_t


def slope_of(points):
    """The slope of the least-squares line through (x, y) points, or None when x does not vary."""
    mx = sum(x for x, _ in points) / len(points)
    my = sum(y for _, y in points) / len(points)
    var = sum((x - mx) ** 2 for x, _ in points)
    return sum((x - mx) * (y - my) for x, y in points) / var if var > 0 else None


# The engine's anchors as the page receives them, kept from the call that starts the watch.
ANCHOR_WATCH_SCRIPT = (
    "var done = arguments[arguments.length - 1];"
    "var old = window.__sonvexAnchors; if (old && old.stop) old.stop();"
    "var w = window.__sonvexAnchors = {got: [], stop: null};"
    "window.__SONVEX_IPC__.listen('native-audio-event', function (e) {"
    "  if (e && e.payload && e.payload.kind === 'anchor') w.got.push(e.payload); }).then("
    "  function (un) { w.stop = un; done(true); }, function () { done(false); });")
ANCHOR_READ_SCRIPT = "var w = window.__sonvexAnchors; return w ? w.got : null;"
ANCHOR_WATCH_END_SCRIPT = ("var w = window.__sonvexAnchors; if (w && w.stop) w.stop();"
                           "window.__sonvexAnchors = null;")
# Anchors that restate a playback going on; any other reason (a play, a seek) moves the play position.
RESTATING_ANCHORS = ("drift", "latency", "starved", "refill")


def engine_watch(wd):
    """Starts keeping the engine's anchors; engine_rate reads them."""
    return wd.async_script(ANCHOR_WATCH_SCRIPT) is True


def engine_anchors(wd):
    """Ends the watch engine_watch started; the anchors it kept as (engine seconds at which the
    position is heard, position, reason, output latency)."""
    try:
        got = wd.script(ANCHOR_READ_SCRIPT) or []
    finally:
        wd.script(ANCHOR_WATCH_END_SCRIPT)
    return [(a["mono_us"] / 1e6 + a["latency_s"], a["pos_s"], a.get("reason"), a["latency_s"]) for a in got]


def engine_rate(wd, seconds=2.0):
    """How many seconds of the file the engine plays per second of its clock, by a straight-line fit
    over the anchors it sent since engine_watch, once they span `seconds` of its clock (waiting at
    most four times as long). Each anchor says which position is heard at which moment of the
    engine's clock, so a busy page that gets them late does not bend the slope; playback held for
    data, or sound that reached the output late, does. An anchor that moved the play position (a
    play, a seek) voids the reading. Returns the rate or None; engine_rate.readings keeps
    (engine seconds from the first, position, reason) of each anchor."""
    started = time.monotonic()
    got = []

    def heard(a):
        return a["mono_us"] / 1e6 + a["latency_s"]

    try:
        while True:
            got = wd.script(ANCHOR_READ_SCRIPT) or []
            if len(got) >= 3 and heard(got[-1]) - heard(got[0]) >= seconds:
                break
            if time.monotonic() - started >= 4 * seconds:
                break
            time.sleep(0.2)
    finally:
        wd.script(ANCHOR_WATCH_END_SCRIPT)
    points = [(heard(a), a["pos_s"]) for a in got]
    engine_rate.readings = [(round(w - points[0][0], 3), round(p, 3), a.get("reason"))
                            for (w, p), a in zip(points, got)]
    if len(points) < 3 or any(a.get("reason") not in RESTATING_ANCHORS for a in got):
        return None
    return slope_of(points)


DRAWN_ROW_SCRIPT = ("var rows = document.querySelectorAll('[role=listbox] [data-file-id]');"
                    "for (var i = 0; i < rows.length; i++)"
                    "  if (rows[i].textContent.indexOf(arguments[0]) >= 0) return rows[i].getAttribute('data-file-id');"
                    "return null;")

# The list draws only the rows in view: scroll the results to where the named row sits.
SCROLL_TO_ROW_SCRIPT = ("var names = window.__sonvexResultRows || [], i = names.indexOf(arguments[0]);"
                        "var box = document.querySelector('[data-testid=results-scroll]');"
                        "if (i < 0 || !box) return false;"
                        "box.scrollTop = Math.max(0, box.scrollHeight * i / names.length - box.clientHeight / 2);"
                        "box.dispatchEvent(new Event('scroll')); return true;")


def row_of(wd, name):
    """The file id of the named row, scrolling the results until it is drawn; None when it is not listed."""
    ref = wd.script(DRAWN_ROW_SCRIPT, name)
    if ref or not wd.script(SCROLL_TO_ROW_SCRIPT, name):
        return ref
    return wait_until(lambda: wd.script(DRAWN_ROW_SCRIPT, name), 5)


def click_row(wd, name, part=".sonvex-row-name-text"):
    file_id = row_of(wd, name)
    if file_id:
        find(wd, "[role=listbox] [data-file-id='%s'] %s" % (file_id, part)).click()
    return file_id


WAVE_REGION_SCRIPT = (
    # The selected region as the waveform draws it: its box against the wave's full width.
    "var host = document.querySelector('.sonvex-waveform-canvas > div');"
    "var root = host && host.shadowRoot; if (!root) return null;"
    "var r = root.querySelector('[part~=region]'); if (!r) return null;"
    "return {left: parseFloat(r.style.left), right: parseFloat(r.style.right)};")


def pointer_drag(wd, css, from_frac, to_frac):
    """Presses, moves and releases the mouse across an element, in fractions of its width."""
    box = wd.script("var b = document.querySelector(arguments[0]).getBoundingClientRect();"
                    "return {x: b.left, y: b.top, w: b.width, h: b.height};", css)
    y = int(box["y"] + box["h"] / 2)
    x0, x1 = int(box["x"] + box["w"] * from_frac), int(box["x"] + box["w"] * to_frac)
    steps = [{"type": "pointerMove", "duration": 0, "x": x0, "y": y, "origin": "viewport"},
             {"type": "pointerDown", "button": 0}]
    for k in range(1, 9):
        steps.append({"type": "pointerMove", "duration": 40, "x": x0 + (x1 - x0) * k // 8, "y": y, "origin": "viewport"})
    steps.append({"type": "pointerUp", "button": 0})
    wd.s("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                           "actions": steps}]})
    wd.s("DELETE", "/actions")


def press_key(wd, key):
    wd.s("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
        {"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]}]})
    wd.s("DELETE", "/actions")


def clipboard_uris(env):
    r = subprocess.run(["xclip", "-selection", "clipboard", "-t", "text/uri-list", "-o"], env=env,
                       capture_output=True, text=True, timeout=10)
    return [u.strip() for u in r.stdout.splitlines() if u.strip() and not u.startswith("#")] if r.returncode == 0 else []


