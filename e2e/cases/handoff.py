"""The desktop hand-off with real DAWs under a real window manager: Insert goes to the DAW used
last and lands where that DAW can confirm it (Audacity, through its scripting pipe); a DAW that
pastes only its own clipboard gets no keystroke and the page says to drag; and a drag of the
region out of the window leaves the next click working."""
import json
import os
import subprocess
import time

from harness.core import *  # noqa: F401,F403
from harness.ui import *  # noqa: F401,F403
from harness.audio import *  # noqa: F401,F403
from harness.daws import *  # noqa: F401,F403
from harness.life import data_dir_of
from harness import xshot

ORDER = 40

LONG_SECONDS = 8.0
OTHER_HZ = 880.0


def make_handoff_library(root):
    """A long tone to cut a region from, and another to play after the drag."""
    for name, seconds, hz in (("long_tone.wav", LONG_SECONDS, 440), ("other_tone.wav", 3, OTHER_HZ)):
        path = os.path.join(root, "Tones", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run(["sox", "-n", "-r", "48000", "-c", "1", "-b", "16", path, "synth", str(seconds), "sine", str(hz),
                        "vol", "0.5"], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # Enough files that indexing shows its progress before it ends.
    for i in range(40):
        sox(os.path.join(root, "Room", "room_noise_%02d.wav" % i), 0.5, "brownnoise", "vol", 0.2)
    return 42


INSERT_SCRIPT = (
    "var b = Array.prototype.find.call(document.querySelectorAll('.sonvex-preview-actions .sonvex-action-button'),"
    "  function (e) { return e.textContent.indexOf('Insert') >= 0; });"
    "if (!b || b.disabled) return false; b.click(); return true;")
TOAST_SCRIPT = "var t = document.querySelector('.sonvex-toast'); return t ? t.textContent : null"
PREVIEW_NAME_SCRIPT = "var n = document.querySelector('.sonvex-preview-name'); return n ? n.textContent : null"


def insert_and_read(wd, expect_word):
    """Presses Insert and answers the notice it brings (the one naming `expect_word`)."""
    if not wd.script(INSERT_SCRIPT):
        return "(no Insert button to press)"
    text = wd.wait_for("var t = document.querySelector('.sonvex-toast');"
                       "return t && t.textContent.indexOf(%s) >= 0 ? t.textContent : null" % json.dumps(expect_word), 30)
    return text or "(no such notice; the page shows %r)" % wd.script(TOAST_SCRIPT)


def new_clips(before, after):
    rest = list(after or [])
    for c in before or []:
        if c in rest:
            rest.remove(c)
    return rest


def hand_off_to_daws(app, base, ours, region_seconds):
    wd, env = app.wd, app.env
    daws = []
    try:
        audacity, why = start_audacity(base)
        if not check(audacity is not None, "Audacity runs with its scripting pipe enabled (%s)" % (why or "ready")):
            return
        daws.append(audacity)
        ardour, why = start_ardour(base)
        if ardour:
            daws.append(ardour)
        else:
            print("  (Ardour cannot start here: %s; its checks are skipped)" % why)
        clips_before = audacity_clips()

        if ardour:
            # Ardour used last: it pastes only its own clipboard, so it gets no keystroke and the
            # page says to drag.
            session_before = ardour_session_contents(ardour.session_file)
            activate(env, audacity.window)
            activate(env, ardour.window)
            activate(env, ours)
            text = insert_and_read(wd, "Ardour")
            check(text == "Ardour doesn't take sounds from Insert - drag the region into Ardour.",
                  "with Ardour used last, Insert shows the drag hint (%r)" % text)
            check(audacity_clips() == clips_before, "nothing went to Audacity, used before Ardour")
            saved = save_ardour(ardour)
            session_after = ardour_session_contents(ardour.session_file)
            check(bool(saved) and session_after == session_before and session_before[1] == 0,
                  "Ardour's saved session is unchanged, without a region (%s -> %s, saved: %s)"
                  % (session_before, session_after, bool(saved)))

        # Audacity used last: the region arrives as a new track at Audacity's cursor. The project
        # gets a track of its own first, so the cursor can stand past its start.
        other = os.path.join(app.library, "Tones", "other_tone.wav")
        pipe_command("Import2: Filename=\"%s\"" % other)
        pipe_command("SelectTime: Start=1.5 End=1.5")
        clips_before = audacity_clips()
        activate(env, audacity.window)
        activate(env, ours)
        text = insert_and_read(wd, "Sent to")
        check(text == "Sent to Audacity", "with Audacity used last, Insert answers \"Sent to Audacity\" (%r)" % text)
        added = new_clips(clips_before, audacity_clips())
        check(len(added) == 1 and abs(added[0][0] - 1.5) < 0.01 and
              abs((added[0][1] - added[0][0]) - region_seconds) < 0.01,
              "Audacity holds one new clip of the region's length (%.3f s) at its cursor (1.5 s): %s"
              % (region_seconds, added))

        lmms, why = start_lmms(base)
        if lmms:
            daws.append(lmms)
            activate(env, lmms.window)
            activate(env, ours)
            text = insert_and_read(wd, "LMMS")
            check(text == "LMMS doesn't take sounds from Insert - drag the region into LMMS.",
                  "with LMMS used last, Insert shows the drag hint (%r)" % text)
        else:
            print("  (LMMS cannot start here: %s; its check is skipped)" % why)

        qtractor, why = start_qtractor(base)
        if qtractor:
            daws.append(qtractor)
            activate(env, qtractor.window)
            activate(env, ours)
            text = insert_and_read(wd, "Qtractor")
            check(text == "Sent to Qtractor - click where the clip should go",
                  "with Qtractor used last, Insert pastes and says to click where the clip goes (%r)" % text)
        else:
            print("  (Qtractor cannot start here: %s; its check is skipped)" % why)
    finally:
        for daw in daws:
            daw.stop()
            if getattr(daw, "jack", None):
                daw.jack.stop()


REGION_CENTRE_SCRIPT = (
    "var host = document.querySelector('.sonvex-waveform-canvas > div');"
    "var r = host && host.shadowRoot && host.shadowRoot.querySelector('[part~=region]');"
    "if (!r) return null; var b = r.getBoundingClientRect();"
    "return {x: Math.round(b.left + b.width / 2), y: Math.round(b.top + b.height / 2)};")


def drag_out_then_click(app, ours):
    """A real pointer drags the region body out of the window and lets go over the desktop; one
    real click on another row's play button must then play that row."""
    wd, env = app.wd, app.env
    x0, y0, width, _ = geometry(env, ours)
    centre = wd.script(REGION_CENTRE_SCRIPT)
    row = app_row_play_centre(wd, "other_tone.wav")
    if not check(centre is not None and row is not None, "the region and the other row are on screen (%s, %s)"
                 % (centre, row)):
        return
    ended, playing, freq, level = drag_and_click_once(app, ours, x0, y0, width, centre, row)
    check(ended, "the region was dragged out of the window and the drag ended over the desktop")
    check(playing, "one click on the other row's play button opens and plays it")
    check(abs(freq - OTHER_HZ) < OTHER_HZ * 0.02 and level > -20,
          "the sink's monitor records that row's %.0f Hz tone (%.1f Hz at %.1f dBFS)" % (OTHER_HZ, freq, level))
    wd.script("var s = document.querySelector('.sonvex-preview [aria-label=Stop]'); if (s) s.click();")


def print_drag_log_lines(env):
    """What the host and the page logged of the drag, to tell a drag that never started from one
    that never ended."""
    # A window started for a test keeps its data where the test said.
    diagnostics = os.path.join(env.get("SONVEX_TEST_DATA_DIR") or data_dir_of(env), "diagnostics")
    for name in sorted(os.listdir(diagnostics)) if os.path.isdir(diagnostics) else []:
        with open(os.path.join(diagnostics, name), errors="replace") as log:
            for line in log:
                if "drag" in line.lower():
                    print("  (%s: %s)" % (name, line.strip()[:300]))


def drag_and_click_once(app, ours, x0, y0, width, centre, row):
    """One real drag of the region out of the window, then one real click on the other row's play
    button: (the drag ended, the row played, the monitor's frequency, its level)."""
    wd, env = app.wd, app.env
    activate(env, ours)
    # The drag ends with a page-made pointer-up: count those to know the drag ran and ended.
    wd.script("window.__sonvexDragEnds = 0; if (!window.__sonvexDragEndsHooked) {"
              "  window.__sonvexDragEndsHooked = true;"
              "  document.addEventListener('pointerup', function (e) {"
              "    if (!e.isTrusted) window.__sonvexDragEnds++; }, true); }")
    sx, sy = x0 + centre["x"], y0 + centre["y"]
    xdotool(env, "mousemove", sx, sy)
    time.sleep(0.2)
    # Which window the press goes to, for the report when the drag does not end.
    pressed_on = xdotool(env, "getmouselocation", "--shell").rpartition("WINDOW=")[2]
    xdotool(env, "mousedown", "1")
    for k in range(1, 13):
        xdotool(env, "mousemove", sx + k * 12, sy)
        time.sleep(0.05)
    outside = min(x0 + width + 150, 1590)
    xdotool(env, "mousemove", outside, sy)
    time.sleep(0.3)
    xdotool(env, "mousemove", outside + 5, sy + 5)
    time.sleep(0.3)
    xdotool(env, "mouseup", "1")
    notice = wd.script(TOAST_SCRIPT)
    ended = wd.wait_for("return window.__sonvexDragEnds > 0", 10)
    if ended is not True:
        print("  (the drag did not end on the page; its notice: %r; pressed on window %s, ours %s; windows"
              " bottom to top: %s)" % (notice, pressed_on, ours, stacked_window_names(env)))
        print_drag_log_lines(env)
        xshot.save_display(env, "handoff-drag-not-ended.png")
    time.sleep(0.5)
    # The presses and clicks that reach the page from here on, for the report when the row does not play.
    wd.script("window.__sonvexClicksSeen = [];"
              "['pointerdown', 'click'].forEach(function (type) {"
              "  document.addEventListener(type, function (e) {"
              "    if (!e.isTrusted || !window.__sonvexClicksSeen) return;"
              "    var t = e.target; window.__sonvexClicksSeen.push([type, e.clientX, e.clientY,"
              "      t && t.className && String(t.className).slice(0, 60)]); }, true); });")
    # The click goes where the row's play button is now and nothing lies over it: the drag's notice
    # may cover a row near the bottom of the list until it goes.
    clear = wait_until(lambda: play_button_clear(wd, "other_tone.wav"), 10)
    if not clear:
        print("  (the other row's play button was not clear to click in 10 s: %s)"
              % play_button_clear(wd, "other_tone.wav", report=True))
    row = clear or row
    with MonitorRecording() as rec:
        mark = rec.mark()
        xdotool(env, "mousemove", x0 + row["x"], y0 + row["y"])
        time.sleep(0.1)
        xdotool(env, "click", "1")
        playing = wd.wait_for("var p = document.querySelector('.sonvex-preview');"
                              "return !!p && p.textContent.indexOf('other_tone') >= 0"
                              "  && !!p.querySelector('.sonvex-play-button[aria-label=Pause]')", 10)
        if heard_after(rec, mark, "the other row"):
            time.sleep(0.5)  # the span measured
    if playing is not True:
        print("  (the click at %s: the page saw %s; under it now: %r; the row's play button now at %s; pointer: %s)"
              % ((row["x"], row["y"]), wd.script("return window.__sonvexClicksSeen"),
                 wd.script("var e = document.elementFromPoint(arguments[0], arguments[1]);"
                           "return e && String(e.className).slice(0, 60)", row["x"], row["y"]),
                 app_row_play_centre(wd, "other_tone.wav"),
                 xdotool(env, "getmouselocation", "--shell").replace("\n", " ")))
        xshot.save_display(env, "handoff-click-after-drag.png")
    wd.script("window.__sonvexClicksSeen = null;")
    freq, level = tone_measure(rec.samples)
    return ended is True, playing is True, freq, level


def stacked_window_names(env):
    out = subprocess.run(["xprop", "-root", "_NET_CLIENT_LIST_STACKING"], env=env, capture_output=True,
                         text=True).stdout
    ids = out.partition("#")[2].replace(",", " ").split()
    return [(w, xdotool(env, "getwindowname", int(w, 16))) for w in ids]


def play_button_clear(wd, name, report=False):
    """The centre of the named row's play button when that button is what lies there, else None (and
    the button is scrolled to the middle of the list); with `report`, what lies there instead."""
    file_id = row_of(wd, name)
    if not file_id:
        return "no row" if report else None
    seen = wd.script("var b = document.querySelector('[role=listbox] [data-file-id=\"%s\"] .sonvex-row-play');"
                     "if (!b) return null; var r = b.getBoundingClientRect();"
                     "var x = Math.round(r.left + r.width / 2), y = Math.round(r.top + r.height / 2);"
                     "var e = document.elementFromPoint(x, y);"
                     "if (!e || !b.contains(e)) b.scrollIntoView({block: 'center'});"
                     "return {x: x, y: y, clear: !!e && b.contains(e), over: e && String(e.className).slice(0, 60)};"
                     % file_id)
    if report:
        return seen
    return {"x": seen["x"], "y": seen["y"]} if seen and seen["clear"] else None


def app_row_play_centre(wd, name):
    file_id = row_of(wd, name)
    if not file_id:
        return None
    return wd.script("var b = document.querySelector('[role=listbox] [data-file-id=\"%s\"] .sonvex-row-play');"
                     "if (!b) return null; var r = b.getBoundingClientRect();"
                     "return {x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2)};" % file_id)


def case_handoff_daws_and_drag(tmp):
    print("== hand-off: Insert into the real DAW used last, the drag hint, and a drag out that keeps the next click")
    with audacity_pipe_held():
        hand_off_session(tmp)


def hand_off_session(tmp):
    base = os.path.join(tmp, "handoff-programs")
    os.makedirs(base, exist_ok=True)
    wm, why = start_window_manager(base)
    if not check(wm is not None, "a window manager keeps the stacking order (%s)" % (why or "xfwm4")):
        return
    app = AppSession(tmp, "handoff", library=make_handoff_library)
    try:
        if not app.start() or not app.choose_library_and_index():
            return
        wd = app.wd
        ours = wait_until(lambda: (window_ids(app.env, "Sonvex Ornit") or [None])[0], 15)
        if not check(ours is not None, "the application's window is found"):
            return
        # The rows must be the search's own: a click into the list the search is replacing lands on
        # whatever row then lies under the pointer.
        settled = search_for(wd, "tone")
        names, ok = wait_rows(wd, lambda n: "long_tone.wav" in n and "other_tone.wav" in n)
        if not check(settled and ok, "both tones are listed (%s)" % [n for n in names if "tone" in n]):
            return
        click_row(wd, "long_tone.wav", ".sonvex-row-play")
        # The region's length below is the long tone's: the preview must be showing that file.
        shown = wd.wait_for("var p = document.querySelector('.sonvex-preview');"
                            "var n = p && p.querySelector('.sonvex-preview-name');"
                            "return !!n && n.textContent === 'long_tone.wav'"
                            "  && !!p.querySelector('.sonvex-play-button[aria-label=Pause]')", 10)
        if not check(shown is True, "the long tone's play button opens it in the preview and plays it (%r)"
                     % wd.script(PREVIEW_NAME_SCRIPT)):
            return
        wd.script("document.querySelector('.sonvex-preview [aria-label=Stop]').click()")
        pointer_drag(wd, ".sonvex-waveform-canvas", 0.2, 0.6)
        region = wd.wait_for(WAVE_REGION_SCRIPT, 5)
        width = 100 - region["left"] - region["right"] if region else 0
        if not check(width > 20, "a region is selected on the waveform (%s)" % region):
            return
        # The page renders the region with bounds in whole milliseconds.
        start_ms = round(region["left"] / 100 * LONG_SECONDS * 1000)
        end_ms = round((100 - region["right"]) / 100 * LONG_SECONDS * 1000)
        hand_off_to_daws(app, base, ours, (end_ms - start_ms) / 1000.0)
        drag_out_then_click(app, ours)
    except Exception as e:
        check_raised("hand-off session", e)
    finally:
        app.stop()
        wm.stop()


CASES = [case_handoff_daws_and_drag]
