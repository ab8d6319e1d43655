"""Gestures a real pointer makes on the window, heard on the sound server or seen by another program:
holding a row with nothing selected plays it while held; a sound file dragged in from another
program onto the search field is searched by its audio; and the selected region dragged out to
another program ten times in a row arrives there every time."""
import json
import os
import queue
import subprocess
import threading
import time
import urllib.parse

from harness.core import *  # noqa: F401,F403
from harness.ui import *  # noqa: F401,F403
from harness.audio import *  # noqa: F401,F403
from harness.daws import geometry, xdotool

ORDER = 45

PEER = os.path.join(BUILD, "host", "sonvex-dnd-peer")
LONG_SECONDS = 8.0
HELD_HZ = 660.0
DRAGS = 10


def make_gesture_library(root):
    """A tone to hold, a long tone to cut a region from, and a little noise."""
    for name, seconds, hz in (("held_tone.wav", 4, HELD_HZ), ("long_tone.wav", LONG_SECONDS, 440)):
        path = os.path.join(root, "Tones", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run(["sox", "-n", "-r", "48000", "-c", "1", "-b", "16", path, "synth", str(seconds), "sine", str(hz),
                        "vol", "0.5"], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sox(os.path.join(root, "Noise", "room_noise.wav"), 1.0, "brownnoise", "vol", 0.2)
    return 3


class Peer:
    """Another program's window (a drop target or a drag source) and the lines it prints."""

    def __init__(self, env, role, title, box, uris=()):
        self.title = title
        self.lines = queue.Queue()
        self.proc = subprocess.Popen([PEER, role, title] + [str(v) for v in box] + list(uris), env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        threading.Thread(target=self._read, daemon=True).start()
        self.ready = self.next_line(10) == "ready"

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.strip())

    def next_line(self, timeout):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def stop(self):
        end_process(self.proc)


def page_point(app, window, css):
    """The screen point at the middle of the first element matching `css`, or None."""
    x0, y0, _, _ = geometry(app.env, window)
    at = app.wd.script("var e = document.querySelector(arguments[0]); if (!e) return null;"
                       "var b = e.getBoundingClientRect(); return [b.left + b.width / 2, b.top + b.height / 2];", css)
    return None if at is None else (x0 + int(at[0]), y0 + int(at[1]))


def glide(env, start, end, steps=12, pause=0.04):
    for k in range(1, steps + 1):
        xdotool(env, "mousemove", start[0] + (end[0] - start[0]) * k // steps, start[1] + (end[1] - start[1]) * k // steps)
        time.sleep(pause)


PLAYING_SCRIPT = "return !!document.querySelector('.sonvex-preview .sonvex-play-button[aria-label=Pause]')"
# The page ends a drag the desktop took over with a pointer-up of its own making.
DRAG_ENDS_SCRIPT = ("window.__sonvexDragEnds = 0; if (!window.__sonvexDragEndsHooked) {"
                    "  window.__sonvexDragEndsHooked = true;"
                    "  document.addEventListener('pointerup', function (e) {"
                    "    if (!e.isTrusted) window.__sonvexDragEnds++; }, true); }")


def peer_shown(env, peer, timeout=10):
    """Whether the other program's window is on screen under its title (waits up to `timeout`)."""
    return bool(wait_until(lambda: window_ids(env, peer.title, visible_only=True), timeout))


def hold_row_with_nothing_selected(app, window):
    """Press and hold a row while no file is selected: the row is heard while held."""
    wd, env = app.wd, app.env
    file_id = row_of(wd, "held_tone.wav")
    point = page_point(app, window, "[role=listbox] [data-file-id='%s'] .sonvex-row-name-text" % file_id)
    if not check(point is not None and wd.script("return !document.querySelector('.sonvex-preview')") is True,
                 "the held row is on screen and no file is selected (%s)" % (point,)):
        return
    xdotool(env, "mousemove", *point)
    time.sleep(0.2)
    with MonitorRecording() as rec:
        xdotool(env, "mousedown", "1")
        playing = wd.wait_for(PLAYING_SCRIPT, 10)
        time.sleep(1.2)
        xdotool(env, "mouseup", "1")
    freq, level = tone_measure(rec.samples)
    check(playing is True, "holding the row opens it in the preview panel and plays it")
    check(abs(freq - HELD_HZ) < HELD_HZ * 0.02 and level > -20,
          "the sink's monitor records the held row's %.0f Hz tone (%.1f Hz at %.1f dBFS)" % (HELD_HZ, freq, level))
    shown = wd.wait_for("var n = document.querySelector('.sonvex-preview-name');"
                        "return n && !document.querySelector('.sonvex-preview .sonvex-play-button[aria-label=Pause]')"
                        "  ? n.textContent : null", 10)
    # What the output still held when playback stopped drains within a moment; then it stays silent
    # (the 4 s tone would still be sounding).
    with MonitorRecording() as after:
        silent = after.wait_silent(0.6, 2.0)
    _, level_after = tone_measure(after.samples)
    check(shown == "held_tone.wav" and silent,
          "letting go silences it; the row stays the selected file (%r, %.1f dBFS over %.1f s)"
          % (shown, level_after, len(after.samples) / float(MONITOR_RATE)))


def drop_outside_file_on_search(app, window, outside):
    """A FLAC from outside the library dragged from another program onto the search field."""
    wd, env = app.wd, app.env
    x0, y0, width, _ = geometry(env, window)
    source = Peer(env, "source", "Outside Files", (x0 + width + 20, y0 + 40, 200, 200),
                  ["file://" + urllib.parse.quote(outside)])
    try:
        if not check(source.ready and peer_shown(env, source), "another program offers a file outside the library to drag"):
            return
        start = (x0 + width + 120, y0 + 140)
        field = page_point(app, window, "input[aria-label=Search]")
        xdotool(env, "mousemove", *start)
        time.sleep(0.2)
        xdotool(env, "mousedown", "1")
        glide(env, start, (start[0] - 30, start[1]), steps=3)
        glide(env, (start[0] - 30, start[1]), field)
        time.sleep(0.3)
        xdotool(env, "mousemove", field[0] + 4, field[1])
        time.sleep(0.3)
        xdotool(env, "mouseup", "1")
        name = os.path.basename(outside)
        shown = wd.wait_for("var b = document.querySelector('[data-testid=example-box]');"
                            "return b && !document.querySelector('.sonvex-spinner') ? b.textContent : null", 30)
        error = wd.script("var e = document.querySelector('.sonvex-query-overlay.is-error');"
                          "return e ? e.textContent : null")
        names, listed = wait_rows(wd, lambda n: len(n) > 0, 30)
        check(shown == "Similar to:\u00a0" + name and error is None,
              "the drop searches by the file's audio: the example box names it, with no error (%r, %r)" % (shown, error))
        # The dropped file is a 660 Hz tone: the library's own 660 Hz tone sounds most like it.
        check(listed and names[:1] == ["held_tone.wav"], "the library's sounds are listed by their likeness to it (%s)"
              % names)
    finally:
        source.stop()


REGION_SCRIPT = (
    "var host = document.querySelector('.sonvex-waveform-canvas > div');"
    "var r = host && host.shadowRoot && host.shadowRoot.querySelector('[part~=region]');"
    "if (!r) return null; var b = r.getBoundingClientRect();"
    "return [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)];")


def drag_region_out_ten_times(app, window):
    """The selected region dragged out to another program's window, ten times in a row."""
    wd, env = app.wd, app.env
    click_row(wd, "long_tone.wav", ".sonvex-row-play")
    wd.wait_for(PLAYING_SCRIPT, 10)
    wd.script("document.querySelector('.sonvex-preview [aria-label=Stop]').click()")
    pointer_drag(wd, ".sonvex-waveform-canvas", 0.2, 0.6)
    if not check(wd.wait_for(WAVE_REGION_SCRIPT, 5) is not None, "a region is selected on the waveform"):
        return
    # The region is rendered ahead of time; the drag hands over that file.
    cache = os.path.join(app.env["SONVEX_TEST_DATA_DIR"], "cache", "regions")
    rendered = wait_until(lambda: [n for n in os.listdir(cache) if not n.endswith(".tmp")] if os.path.isdir(cache) else [], 15)
    check(bool(rendered), "the region is rendered ahead of the drag (%s)" % rendered)
    # Drawing the region plays it: stopped, so that whatever plays later is what a drag started.
    stop_preview(wd)
    x0, y0, width, _ = geometry(env, window)
    target = Peer(env, "target", "Drop Here", (x0 + width + 20, y0 + 40, 260, 260))
    try:
        if not check(target.ready and peer_shown(env, target), "another program's window takes dropped files"):
            return
        # Each drag ends on the page with a pointer-up the page makes: counted to know it ended.
        wd.script(DRAG_ENDS_SCRIPT)
        centre = wd.script(REGION_SCRIPT)
        press = (x0 + centre[0], y0 + centre[1])
        inside_target = (x0 + width + 150, y0 + 170)
        delivered, played = [], []
        for _ in range(DRAGS):
            xdotool(env, "mousemove", *press)
            time.sleep(0.2)
            xdotool(env, "mousedown", "1")
            glide(env, press, (press[0] + 60, press[1]), steps=6)
            glide(env, (press[0] + 60, press[1]), inside_target, steps=8)
            time.sleep(0.3)
            xdotool(env, "mousemove", inside_target[0] + 5, inside_target[1] + 5)
            time.sleep(0.3)
            xdotool(env, "mouseup", "1")
            line = target.next_line(5)
            delivered.append(line.split()[1:] if line and line.startswith("drop") else None)
            # Judged once the page has had the drag's end.
            ends = len(played) + 1
            if not wd.wait_for("return window.__sonvexDragEnds >= %d" % ends, 10):
                print("  (the page had %s drag ends after drag %d)" % (wd.script("return window.__sonvexDragEnds"), ends))
            played.append(wd.script(PLAYING_SCRIPT))
        paths = [urllib.parse.unquote(u[0][len("file://"):]) if u and len(u) == 1 else None for u in delivered]
        check(all(p is not None and p.startswith(cache + os.sep) and os.path.isfile(p) for p in paths) and
              len(set(paths)) == 1,
              "each of %d drags in a row delivers the one rendered region file (%s)" % (DRAGS, paths))
        check(not any(played), "no drag press starts playback (%s)" % played)
        notice = wd.script("var t = document.querySelector('.sonvex-toast'); return t ? t.textContent : null")
        check(notice is None, "and no notice shows (%r)" % notice)
    finally:
        target.stop()


def case_hold_drop_and_drag_out(tmp):
    print("== gestures: holding a row with nothing selected plays it; a file from another program dropped on the"
          " search field is searched by its audio; ten region drags to another program all arrive")
    app = AppSession(tmp, "gestures", library=make_gesture_library)
    outside = os.path.join(app.base, "Elsewhere", "Outside Take.flac")
    os.makedirs(os.path.dirname(outside), exist_ok=True)
    subprocess.run(["sox", "-n", "-r", "44100", "-c", "1", "-b", "16", outside, "synth", "2", "sine", str(HELD_HZ),
                    "vol", "0.5"], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not check(os.access(PEER, os.X_OK), "the other program's helper is built (%s)" % PEER):
            return
        if not app.start() or not app.choose_library_and_index():
            return
        window = wait_until(lambda: (window_ids(app.env, "Sonvex Ornit") or [None])[0], 15)
        if not check(window is not None, "the application's window is found"):
            return
        names, ok = wait_rows(app.wd, lambda n: "held_tone.wav" in n and "long_tone.wav" in n)
        if not check(ok, "the tones are listed (%s)" % names):
            return
        hold_row_with_nothing_selected(app, window)
        drop_outside_file_on_search(app, window, outside)
        drag_region_out_ten_times(app, window)
    except Exception as e:
        check_raised("gestures session", e)
    finally:
        app.stop()


CASES = [case_hold_drop_and_drag_out]
