"""The audition road: the real folder chooser of the first-run screen, playing a result on the real
sound server, rate and pitch, the waveform's two stages of detail and its ruler, looping, a region
copied to the clipboard, a missing file, the help dialog."""
import json
import os
import re
import shutil
import subprocess
import sys
import time
import urllib.parse
import wave

from harness.core import *  # noqa: F401,F403
from harness.ui import *  # noqa: F401,F403
from harness.audio import *  # noqa: F401,F403
from harness import xshot

ORDER = 30

APP_TITLE = "Sonvex Ornit"

RESULTS_TOP_SCRIPT = "return document.querySelector('[data-testid=results-scroll]').getBoundingClientRect().top"

RULER_SCRIPT = (
    # The ruler's shown labels against its box, and the tick lines drawn through one.
    "var host = document.querySelector('.sonvex-waveform-canvas > div');"
    "var root = host && host.shadowRoot; var t = root && root.querySelector('[part=timeline]');"
    "if (!t) return null; var box = t.getBoundingClientRect();"
    "var labels = Array.prototype.filter.call(t.querySelectorAll('.sonvex-ruler-label'),"
    "  function (l) { return getComputedStyle(l).visibility !== 'hidden'; }).map(function (l) {"
    "  return l.getBoundingClientRect(); });"
    "var ticks = Array.prototype.filter.call(t.querySelectorAll('[part~=timeline-notch-tick]'),"
    "  function (n) { return getComputedStyle(n).visibility !== 'hidden'; }).map(function (n) {"
    "  return n.getBoundingClientRect().left; });"
    "return {labels: labels.length,"
    "  outside: labels.filter(function (r) { return r.left < box.left - 0.5 || r.right > box.right + 0.5; }).length,"
    "  crossed: ticks.filter(function (x) { return labels.some(function (r) { return x > r.left && x < r.right; });"
    "  }).length};")


def titled_windows(env):
    """The shown windows called by the program's title: the main window, and a dialog it opened."""
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % APP_TITLE], env=env,
                       capture_output=True, text=True)
    return [w for w in r.stdout.split() if w]


def case_setup_folder_chooser(tmp):
    print("== the first-run folder chooser: opens titled in the home folder, a typed path answers it, the next"
          " one opens where the last choice was")
    home = os.path.join(tmp, "chooser-home")
    for folder in ("Field Recordings", "Sounds"):
        os.makedirs(os.path.join(home, folder), exist_ok=True)

    def library(root):
        sox(os.path.join(root, "Tones", "a.wav"), 0.5, "sine", 440)
        return 1
    app = AppSession(tmp, "chooser", {"HOME": home}, library=library, answer_dialogs=False)
    try:
        if not app.start():
            return
        wd = app.wd
        if not check(wd.wait_for("return !!document.querySelector('[data-testid=setup-screen]')", 60) is True,
                     "a first run shows the setup screen"):
            return
        placeholder = wd.script("return document.querySelector('.sonvex-setup-path').placeholder")
        check(placeholder == "/media/sfx  or  /mnt/nas/sfx", "the path field gives Linux examples (%r)" % placeholder)
        main_windows = titled_windows(app.env)
        before = len(main_windows)

        def dialog_window():
            """The chooser's window, given the keyboard: without a window manager keys go to the
            window under the pointer, which an earlier case may have left anywhere."""
            new = [w for w in titled_windows(app.env) if w not in main_windows]
            if new:
                subprocess.run(["xdotool", "mousemove", "--window", new[0], "200", "200"], env=app.env)
                subprocess.run(["xdotool", "windowfocus", "--sync", new[0]], env=app.env)
            return new
        def drawn(window):
            """The chooser as painted once it looks like a dialog, or as it last looked after 20 s."""
            seen = [None]

            def look():
                seen[0] = xshot.window_drawn(app.env, window)
                return xshot.looks_like_a_dialog(seen[0])
            wait_until(look, 20)
            return seen[0]
        find(wd, "button.sonvex-setup-pick").click()
        opened = wait_until(dialog_window, 10)
        check(bool(opened), "the folder chooser opens as a window titled %r" % APP_TITLE)
        if opened:
            shown = drawn(opened[0])
            check(xshot.looks_like_a_dialog(shown),
                  "the chooser is drawn: its light background and the text on it, not solid black (%r)" % shown)
        xshot.save_display(app.env, "setup-folder-chooser.png")
        # Ctrl+L, a path and Enter answer the chooser with that folder. The path is pasted (typed keys
        # race the location field's listing of folders), and Delete drops the completion the field
        # may have offered for the only folder inside.
        clip = subprocess.Popen(["xclip", "-selection", "clipboard", "-quiet"], stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=app.env, text=True)
        clip.stdin.write(app.library)
        clip.stdin.close()
        try:
            for keys in ("ctrl+l", "ctrl+a", "ctrl+v", "Delete", "Return"):
                time.sleep(0.5)
                subprocess.run(["xdotool", "key", keys], env=app.env)
        finally:
            clip.terminate()
            clip.wait(timeout=10)
        picked = wd.wait_for("var b = document.querySelector('button.sonvex-setup-pick');"
                             "return b && b.textContent === %s ? b.textContent : null" % json.dumps(app.library), 10)
        check(picked is not None, "a typed path answers the chooser with that folder (%r)" % picked)
        # The next chooser starts in the folder just chosen (its Tones folder shows); Escape cancels it.
        find(wd, "button.sonvex-setup-pick").click()
        again = wait_until(dialog_window, 10)
        check(bool(again), "the chooser opens again")
        if again:
            shown = drawn(again[0])
            check(xshot.looks_like_a_dialog(shown), "the chooser is drawn again, not solid black (%r)" % shown)
        xshot.save_display(app.env, "setup-folder-chooser-again.png")
        subprocess.run(["xdotool", "key", "Escape"], env=app.env)
        closed = wait_until(lambda: len(titled_windows(app.env)) == before, 10)
        # The page hears of the cancel after the window has gone: read once it shows the folder again.
        kept = wd.wait_for("var b = document.querySelector('button.sonvex-setup-pick');"
                           "return b && b.textContent === %s ? b.textContent : null" % json.dumps(app.library), 10)
        kept = kept or wd.script("return document.querySelector('button.sonvex-setup-pick').textContent")
        check(bool(closed) and kept == app.library, "Escape closes it and keeps the folder chosen (%r)" % kept)
    except Exception as e:
        check_raised("folder chooser session", e)
    finally:
        app.stop()


def check_window_priority(app):
    """The window's thread and the page's process take the user's pause and seek, and run raised
    where the system allows it (as root it does); the search service runs as the program was started."""
    host = case_pids_of(app.base, os.path.realpath(app.app), "SONVEX_TEST_DATA_DIR")
    pages = []
    for pid in case_processes(app.base):
        try:
            with open("/proc/%d/comm" % pid) as f:
                if f.read().startswith("WebKitWebProces"):
                    pages.append(pid)
        except OSError:
            pass
    services = sidecar_pids_of(app.base, app.app)
    if not check(len(host) == 1 and pages and services, "the window, its page's process and its search service are"
                 " found (%s, %s, %s)" % (host, pages, services)):
        return
    started = os.nice(0)
    window, page, service = nice_of(host[0]), [nice_of(p) for p in pages], [nice_of(p) for p in services]
    raised = window < started if os.geteuid() == 0 else window <= started
    check(raised and set(page) == {window} and set(service) == {started},
          "the window and its page's process run raised alike, the search service as started (window %d, page %s,"
          " search service %s, started at %d)" % (window, page, service, started))


def case_audition_waveform_region_and_help(tmp):
    print("== audition: a result plays on the sound server, rate and pitch, waveform detail, a region copied,"
          " a missing file, help")
    # The analysis is held back 1.5 s, so the coarse peaks are on screen before the dense
    # analysis replaces them however fast or loaded the machine is.
    app = AppSession(tmp, "audition", {"SONVEX_NATIVE_ANALYSIS_DELAY_MS": "1500"},
                     library=make_audition_library)
    try:
        if not app.start() or not app.choose_library_and_index():
            return
        check_window_priority(app)
        wd = app.wd
        search_for(wd, "tone")
        # The query's own rows, not the browse list that holds the same files (a later query would
        # clear what has been heard).
        names, ok = wait_rows(wd, lambda n: "steady_tone.wav" in n and "ghost_tone.wav" in n and "rain_bed.flac" not in n)
        if not check(ok, "the tone files are listed (%s)" % names):
            return
        os.remove(os.path.join(app.library, "Tones", "ghost_tone.wav"))
        clear = wd.script(
            "var z = document.querySelector('.sonvex-row-zoom').getBoundingClientRect();"
            "var t = document.querySelector('[role=listbox] [data-file-id] .sonvex-row-tools').getBoundingClientRect();"
            "return z.left >= t.right || z.bottom <= t.top ? null : [z.left, z.bottom, t.right, t.top];")
        check(clear is None, "the row-zoom control lies clear of the first row's buttons (%s)" % clear)
        rows_top = wd.script(RESULTS_TOP_SCRIPT)

        # Clicking a result's play button opens it in the preview panel and plays it.
        watched = engine_watch(wd)
        with MonitorRecording() as rec:
            launch_mark = rec.mark()
            launch_at = time.time()
            file_id = click_row(wd, "steady_tone.wav", ".sonvex-row-play")
            playing = wd.wait_for("return !!document.querySelector('.sonvex-preview .sonvex-play-button[aria-label=Pause]')", 10)
            started = time.time()
            playhead_watch(wd)
            # The playhead is read once the waveform has been drawn, not while the page draws it.
            if not wd.wait_for("return (window.__sonvexWaveformTrace || []).some(function (e) {"
                               "  return e.fileId === %s; })" % int(file_id), 10):
                print("  (the waveform was not drawn in 10 s: %s)" % wd.script("return window.__sonvexWaveformTrace || []"))
            w0 = time.time()
            rate, t0 = playhead_rate(wd, 1.0)
        anchors = engine_anchors(wd) if watched else []
        check(playing is True, "clicking the result's play button starts playback in the preview panel")
        first_click_ms = onset_ms(rec.samples, launch_mark)
        freq, level = tone_measure(rec.samples)
        check(abs(freq - TONE_HZ) < TONE_HZ * 0.02 and level > -20,
              "the sink's monitor records the %.0f Hz tone (%.1f Hz at %.1f dBFS)" % (TONE_HZ, freq, level))
        check(rate is not None and abs(rate - 1.0) < 0.2, "the playhead moves with the sound (%s s a second)" % rate)
        # The first file after launch starts the audio runtime; its cursor is still where the sound is.
        # Measured against the sound the sink recorded: on a busy machine the page shows Pause well
        # after the sound has started.
        # A busy page may not have drawn for a while when it is read, and may run the reading well
        # after it was asked: the text is set against the sound at the wall-clock time it was drawn.
        # A cursor drawn ahead that waits for the sound stands still from there, so it is judged by
        # how far ahead it was drawn.
        # A text already there when the watch began was drawn at a time not known: the next one is
        # judged.
        drawn_at, shown = playhead_rate.first_dated or (None, None)
        heard_for = (drawn_at - (launch_at + first_click_ms / 1000.0)
                     if first_click_ms is not None and drawn_at is not None else None)
        first_anchor = anchors[0][0] if anchors else 0
        check(shown is not None and heard_for is not None and abs(shown - heard_for) < 0.35,
              "the playhead is where the sound is (%s s, %s s after the sound started; first read %s s, drawn %.2f s"
              " before it was read; Pause shown %.2f s before the reading was asked, which the page ran %s s late;"
              " anchors (heard at, position, reason, latency) %s)"
              % (shown, heard_for and round(heard_for, 3), t0, playhead_rate.first_stale_s, w0 - started,
                 round(playhead_rate.first_late_s or 0, 3), [(round(h - first_anchor, 3), round(p, 3), r, round(lat, 3))
                                               for h, p, r, lat in anchors[:8]]))
        heard = wd.script("var r = document.querySelector('[role=listbox] [data-file-id=\"%s\"]');"
                          "return [!!r && r.hasAttribute('data-auditioned'),"
                          "  (document.body.textContent.match(/Clear [0-9]+ heard/) || [null])[0]]" % file_id)
        check(heard == [True, "Clear 1 heard"], "the played row is marked heard (%s)" % heard)
        moved = wd.script(RESULTS_TOP_SCRIPT)
        check(moved == rows_top, "the rows stay where they were when the heard chip appears (%s -> %s)" % (rows_top, moved))
        progress = wd.script("var host = document.querySelector('.sonvex-waveform-canvas > div');"
                             "var p = host && host.shadowRoot && host.shadowRoot.querySelector('[part~=progress]');"
                             "return p ? parseFloat(p.style.width) : null")
        check(progress is not None and progress > 0, "the waveform's cursor has moved (%s%%)" % progress)

        # The waveform draws the coarse peaks first, then the engine's dense analysis.
        complete = wd.wait_for("var t = window.__sonvexWaveformTrace || [];"
                               "return t.some(function (e) { return e.fileId === %s && e.source === 'native'"
                               "  && e.trueMinMax; })" % int(file_id), 20)
        trace = [e for e in (wd.script("return window.__sonvexWaveformTrace || []") or []) if e["fileId"] == int(file_id)]
        print("  (waveform trace: %s)" % [(e["source"], e["coarse"], round(e["covered"], 3), round(e["at"])) for e in trace])
        # Which arrives first is a race; what matters is that the coarse peaks are on screen (alone, or
        # filling what the analysis has not reached) before the analysis is complete.
        first_coarse = next((i for i, e in enumerate(trace) if e["coarse"] and e["covered"] < 1), None)
        first_full = next((i for i, e in enumerate(trace) if e["source"] == "native" and e["covered"] == 1), None)
        check(first_coarse is not None and trace[first_coarse]["buckets"] > 0 and
              (first_full is None or first_coarse < first_full),
              "the coarse peaks are drawn before the analysis is complete (%s)" % (trace[first_coarse:first_coarse + 1]
                                                                                   if first_coarse is not None else trace[:2]))
        check(complete is True and trace[-1]["source"] == "native" and trace[-1]["trueMinMax"] and trace[-1]["covered"] == 1,
              "then the dense analysis replaces them (%s)" % (trace[-1:] if trace else trace))
        check(wd.script("return !document.querySelector('[data-sonvex-detail=coarse]')") is True,
              "no coarse-only marker once the analysis is in")
        screenshot(wd, "main-screen-preview.png")

        # Rate 2 with pitch linked to it doubles the frequency; a pitch shift with kept timing moves it alone.
        check(set_linked(wd, True) is True and set_range(wd, "Speed", 2) is True, "speed 2 with pitch and rate linked")
        freq, level = record_while_playing(wd)
        check(abs(freq - 2 * TONE_HZ) < 2 * TONE_HZ * 0.02, "rate 2 sounds an octave up (%.1f Hz at %.1f dBFS)" % (freq, level))
        set_range(wd, "Speed", 1)
        check(set_linked(wd, False) is True and set_range(wd, "Pitch", 7) is True, "pitch +7 semitones with timing kept")
        expected = TONE_HZ * 2 ** (7 / 12.0)
        stop_preview(wd)
        with MonitorRecording() as rec:
            mark = rec.mark()
            wd.script("document.querySelector('.sonvex-preview .sonvex-play-button').click()")
            heard_after(rec, mark, "the shifted tone")
            rate, _ = playhead_rate(wd, 1.0)
        wd.script("document.querySelector('.sonvex-preview [aria-label=Stop]').click()")
        freq, level = tone_measure(rec.samples)
        check(abs(freq - expected) < expected * 0.02, "a +7 semitone shift sounds %.0f Hz (%.1f Hz at %.1f dBFS)"
              % (expected, freq, level))
        check(rate is not None and abs(rate - 1.0) < 0.2, "the timing is kept (the playhead moves %s s a second; read %s)"
              % (rate, playhead_rate.readings))
        was_set = set_range(wd, "Pitch", 0)
        back = wd.wait_for("var r = document.querySelectorAll('.sonvex-preview .sonvex-readout');"
                           "return r.length > 1 && parseFloat(r[1].textContent) === 0", 5)
        # On a miss, what tells a slider the page never heard from one set back again: whether the
        # value was set, and what the slider holds now.
        check(back is True, "the pitch is back at 0 (%s; set %s, the slider %s)" % (wd.script(
            "return Array.prototype.map.call(document.querySelectorAll('.sonvex-preview .sonvex-readout'),"
            "  function (e) { return e.textContent; })"), was_set, wd.script(
            "return Array.prototype.map.call(document.querySelectorAll('.sonvex-preview input[aria-label=Pitch]'),"
            "  function (e) { return [e.value, e.disabled]; })")))

        # A region dragged across the waveform and copied: the clipboard holds a 24-bit WAV of its length.
        pointer_drag(wd, ".sonvex-waveform-canvas", 0.25, 0.6)
        region = wd.wait_for(WAVE_REGION_SCRIPT, 5)
        readout = wd.script("var e = document.querySelector('.sonvex-region-readout'); return e && e.textContent")
        width = 100 - region["left"] - region["right"] if region and region["left"] is not None and region["right"] is not None else 0
        if not check(width > 20, "dragging across the waveform selects a region (%s, %r)" % (region, readout)):
            return
        duration = float(TONE_SECONDS)
        start, length = region["left"] / 100 * duration, width / 100 * duration
        screenshot(wd, "waveform-region.png")
        find(wd, ".sonvex-preview-actions .sonvex-action-button").click()
        uris = wait_until(lambda: [u for u in clipboard_uris(app.env) if u.startswith("file://")], 20) or []
        if check(len(uris) == 1, "the clipboard holds one file URI (%s)" % uris):
            import urllib.parse
            import wave
            path = urllib.parse.unquote(uris[0][len("file://"):])
            try:
                with wave.open(path) as w:
                    width, rate, frames, chans = w.getsampwidth(), w.getframerate(), w.getnframes(), w.getnchannels()
                check(width == 3, "the copied file is a 24-bit WAV (%d bytes a sample)" % width)
                check(abs(frames / float(rate) - length) < 0.005,
                      "it holds the region's length (%.4f s for %.4f s from %.3f s)" % (frames / float(rate), length, start))
            except (OSError, wave.Error) as e:
                check(False, "the copied file reads as WAV (%s: %s)" % (path, e))

        # A file deleted after indexing shows its badge and text.
        ghost = click_row(wd, "ghost_tone.wav", ".sonvex-row-play")
        badge = wd.wait_for("var r = document.querySelector('[role=listbox] [data-file-id=\"%s\"][data-unavailable]');"
                            "var b = r && r.querySelector('.sonvex-unavailable-badge'); return b && b.textContent" % ghost, 15)
        check(badge == "missing", "the deleted file's row carries the \"missing\" badge (%r)" % badge)
        banner = wd.wait_for("var b = document.querySelector('.sonvex-unavailable-cover'); return b && b.innerText", 10)
        check(bool(banner) and banner.startswith("File Missing - It is no longer at the indexed location."),
              "the preview says the file is missing (%r)" % banner)

        # L loops the long tone; the next file auditioned starts with looping off and ends by itself.
        click_row(wd, "steady_tone.wav", ".sonvex-row-play")
        wd.wait_for("return !!document.querySelector('.sonvex-preview .sonvex-play-button[aria-label=Pause]')", 10)
        wd.script("document.activeElement && document.activeElement.blur()")
        press_key(wd, "l")
        looped = wd.wait_for("return document.querySelector('.sonvex-preview [aria-label=Loop]')"
                             ".getAttribute('aria-pressed') === 'true'", 5)
        check(looped is True, "L loops the file being auditioned")
        click_row(wd, "room_tone.wav", ".sonvex-row-play")
        started = wd.wait_for("var n = document.querySelector('.sonvex-preview-name');"
                              "return n && n.textContent === 'room_tone.wav' &&"
                              " !!document.querySelector('.sonvex-preview .sonvex-play-button[aria-label=Pause]')", 10)
        loop_off = wd.script("return document.querySelector('.sonvex-preview [aria-label=Loop]').getAttribute('aria-pressed')")
        check(started is True and loop_off == "false", "the next file plays with looping off (%s, %s)" % (started, loop_off))
        # Looping would bring the playhead back to the start while playing goes on. Read until the
        # file has ended (or for 10 s: it lasts 2).
        samples = []
        # The button and the playhead are read in one call: the page changes both at the end together.
        until = time.monotonic() + 10
        while True:
            label, text = wd.script("var e = document.querySelector('.sonvex-playhead');"
                                    "return [document.querySelector('.sonvex-preview .sonvex-play-button')"
                                    "  .getAttribute('aria-label'), e ? e.textContent : '']")
            samples.append((label, playhead_text_seconds(text)))
            if label == "Play" or time.monotonic() >= until:
                break
            time.sleep(0.1)
        playing_at = [t for label, t in samples if label == "Pause" and t is not None]
        wrapped = any(b < a - 0.5 for a, b in zip(playing_at, playing_at[1:]))
        check(samples[-1][0] == "Play" and not wrapped,
              "the 2 s file stops at its end instead of repeating (%s)" % samples)

        # A region from 1.5 s to the end of the 2 s file: the ruler's labels stay inside it and
        # no tick line crosses one.
        pointer_drag(wd, ".sonvex-waveform-canvas", 0.75, 0.995)
        region = wd.wait_for(WAVE_REGION_SCRIPT, 5)
        start = region["left"] / 100 * 2.0 if region and region["left"] is not None else None
        check(start is not None and abs(start - 1.5) < 0.05, "a region starts at 1.5 s (%s)" % start)
        ruler = wd.script(RULER_SCRIPT)
        check(ruler and ruler["labels"] > 0 and not ruler["outside"] and not ruler["crossed"],
              "the ruler's labels are all inside it and clear of tick lines (%s)" % ruler)
        screenshot(wd, "preview-region-1.5s.png")

        # The window at its least width: the waveform and its ruler follow it, with no scroll bar, and
        # the preview's controls stay on one line inside it.
        main_window = (titled_windows(app.env) or [None])[0]
        size = wd.script("return [window.innerWidth, window.innerHeight]")
        if check(main_window is not None, "the main window is found by its title"):
            subprocess.run(["xdotool", "windowsize", main_window, "800", str(size[1])], env=app.env)
            narrowed = wd.wait_for("return window.innerWidth === 800", 10)
            # Read once the waveform has followed the narrower window (or as it is after 10 s).
            fits_script = ("var host = document.querySelector('.sonvex-waveform-canvas > div');"
                           "var s = host && host.shadowRoot && host.shadowRoot.querySelector('.scroll');"
                           "return s ? [s.scrollWidth, s.clientWidth] : null")
            wd.wait_for("var f = (function () {" + fits_script + "})(); return !!f && f[0] <= f[1]", 10)
            fits = wd.script(fits_script)
            ruler = wd.script(RULER_SCRIPT)
            check(narrowed is True and fits and fits[0] <= fits[1] and ruler and not ruler["outside"],
                  "in a narrower window the waveform fits without a scroll bar (%s, %s)" % (fits, ruler))
            controls = wd.script("var c = document.querySelector('.sonvex-preview-controls');"
                                 "var t = document.querySelector('.sonvex-time');"
                                 "return [c.scrollWidth, c.clientWidth, t.getBoundingClientRect().height]")
            check(controls[0] <= controls[1] and controls[2] < 20,
                  "the preview's controls fit on one line (%s)" % controls)
            screenshot(wd, "preview-narrow-window.png")
            subprocess.run(["xdotool", "windowsize", main_window, str(size[0]), str(size[1])], env=app.env)
            wd.wait_for("return window.innerWidth === %d" % size[0], 10)

        # Click to sound for one-shots, once the engine runs: reported, not held to a number. The
        # recording goes on until the sound is heard (a busy machine can take over a second), for at
        # most 10 s, which a one-shot that never sounds runs into.
        one_shots, shown = {}, {}
        for query, name in (("rain", "rain_bed.flac"), ("room", "room_tone.wav")):
            search_for(wd, query)
            wait_rows(wd, lambda n, name=name: name in n)
            with MonitorRecording() as rec:
                mark = rec.mark()
                click_row(wd, name, ".sonvex-row-play")
                rec.wait_heard(mark, 10)
            shown[name] = wd.script("var n = document.querySelector('.sonvex-preview-name');"
                                    "var b = document.querySelector('.sonvex-preview .sonvex-play-button');"
                                    "return [n && n.textContent, b && b.getAttribute('aria-label')]")
            stop_preview(wd)
            one_shots[name] = onset_ms(rec.samples, mark)
        fmt = lambda ms: "none heard" if ms is None else "%.0f ms" % ms
        print("  (click to sound: first file after launch %s; FLAC one-shot %s; WAV one-shot %s)"
              % (fmt(first_click_ms), fmt(one_shots["rain_bed.flac"]), fmt(one_shots["room_tone.wav"])))
        check(all(ms is not None for ms in one_shots.values()),
              "each one-shot sounds after its click (%s; the panel showed %s)" % (one_shots, shown))

        # "?" opens the shortcuts and Escape closes them.
        wd.script("document.activeElement && document.activeElement.blur()")
        press_key(wd, "?")
        opened = wd.wait_for("return !!document.querySelector('[role=dialog][aria-label=\"Keyboard shortcuts\"]')", 5)
        check(opened is True, "\"?\" opens the keyboard shortcuts")
        if opened:
            screenshot(wd, "help-dialog.png")
            for _ in range(3):
                press_key(wd, "\ue004")
            inside = wd.script("return !!document.activeElement.closest('[role=dialog]')")
            check(inside is True, "Tab stays inside the dialog")
        press_key(wd, "\ue00c")
        closed = wd.wait_for("return !document.querySelector('[role=dialog]')", 5)
        check(closed is True, "Escape closes them")
    except Exception as e:
        check_raised("audition session", e)
    finally:
        app.stop()



# Where the page saw each press and release, from the waveform's own box at that moment: the
# fraction of the whole file under the pointer, and the fraction one pixel is.
PRESS_WATCH_SCRIPT = (
    "var seen = window.__sonvexPresses = [];"
    "['pointerdown', 'pointerup'].forEach(function (type) { window.addEventListener(type, function (e) {"
    "  var host = document.querySelector('.sonvex-waveform-canvas > div');"
    "  var w = host && host.shadowRoot && host.shadowRoot.querySelector('.wrapper');"
    "  if (!w) return; var b = w.getBoundingClientRect();"
    "  seen.push({type: type, x: e.clientX, at: (e.clientX - b.left) / b.width, px: 1 / b.width}); }, true); });"
    "return true;")

WAVE_WIDTH_SCRIPT = ("var host = document.querySelector('.sonvex-waveform-canvas > div');"
                     "var w = host && host.shadowRoot && host.shadowRoot.querySelector('.wrapper');"
                     "var c = document.querySelector('.sonvex-waveform-canvas');"
                     "return w && c ? [w.getBoundingClientRect().width, c.getBoundingClientRect().width] : null")

EXPORTED_BOUNDS = re.compile(r"_(\d+)-(\d+)(?:_[rp][-0-9.]+)*_[0-9a-f]{8}\.wav$")


def drag_waveform(app, window, from_frac, to_frac):
    """The X pointer pressed, moved and released across the visible waveform (fractions of its
    width); what the page saw of the press and the release, or None."""
    wd = app.wd
    box = wd.script("var b = document.querySelector('.sonvex-waveform-canvas').getBoundingClientRect();"
                    "return [b.left, b.top, b.width, b.height];")
    y = int(box[1] + box[3] / 2)
    x0, x1 = int(box[0] + box[2] * from_frac), int(box[0] + box[2] * to_frac)
    wd.script("window.__sonvexPresses.length = 0; return true;")
    xdo = lambda *a: subprocess.run(["xdotool"] + [str(v) for v in a], env=app.env, capture_output=True, timeout=30)
    xdo("mousemove", "--window", window, x0, y)
    xdo("mousedown", "1")
    # A person's drag: a few moves a little apart.
    for k in range(1, 9):
        xdo("mousemove", "--window", window, x0 + (x1 - x0) * k // 8, y)
        time.sleep(0.03)
    xdo("mouseup", "1")
    return wd.wait_for("var s = window.__sonvexPresses;"
                       "var d = s.filter(function (e) { return e.type === 'pointerdown'; });"
                       "var u = s.filter(function (e) { return e.type === 'pointerup'; });"
                       "return d.length && u.length ? {press: d[0], release: u[0]} : null", 10)


def copied_region(app, before):
    """Copies the region and answers the copied file's path once the clipboard holds a file URI that
    is not in `before` (to which it is added), or None."""
    find(app.wd, ".sonvex-preview-actions .sonvex-action-button").click()
    uris = wait_until(lambda: [u for u in clipboard_uris(app.env) if u.startswith("file://") and u not in before], 20)
    if not uris:
        return None
    before.append(uris[0])
    return urllib.parse.unquote(uris[0][len("file://"):])


def case_region_spans_press_to_release(tmp):
    print("== a region dragged across the waveform, either way and zoomed in, is exported from the press to"
          " the release")
    app = AppSession(tmp, "region-span", library=make_audition_library)
    try:
        if not app.start() or not app.choose_library_and_index():
            return
        wd = app.wd
        search_for(wd, "tone")
        names, ok = wait_rows(wd, lambda n: "steady_tone.wav" in n)
        if not check(ok, "the long tone is listed (%s)" % names):
            return
        click_row(wd, "steady_tone.wav", ".sonvex-row-play")
        drawn = wait_until(lambda: (lambda w: w if w and w[0] > 0 else None)(wd.script(WAVE_WIDTH_SCRIPT)), 20)
        window = (titled_windows(app.env) or [None])[0]
        if not check(drawn is not None and window is not None, "the tone's waveform is drawn in the window (%s)" % drawn):
            return
        wd.script(PRESS_WATCH_SCRIPT)
        duration = float(TONE_SECONDS)
        copied = []
        for label, zoom_steps, frm, to in (("to the right", 0, 0.3, 0.55), ("to the left", 0, 0.7, 0.45),
                                           ("to the left, zoomed in", 4, 0.6, 0.35),
                                           ("to the right, zoomed in", 0, 0.2, 0.5)):
            if zoom_steps:
                for _ in range(zoom_steps):
                    find(wd, ".sonvex-preview [aria-label='Zoom in']").click()
                want = 1.2 ** zoom_steps * 0.99
                zoomed = wait_until(lambda: (lambda w: w if w and w[0] >= w[1] * want else None)(wd.script(WAVE_WIDTH_SCRIPT)), 10)
                if not check(zoomed is not None, "the waveform zooms in %d stages (%s)" % (zoom_steps, wd.script(WAVE_WIDTH_SCRIPT))):
                    return
            # A press on the region there is would drag that region out: each drag starts afresh.
            wd.script("var b = document.querySelector('.sonvex-preview [aria-label=\"Clear selection\"]'); b && b.click();"
                      "return true;")
            cleared = wd.wait_for("return !document.querySelector('.sonvex-region-readout')", 5)
            if not check(cleared is True, "no region is selected before the drag %s" % label):
                return
            seen = drag_waveform(app, window, frm, to)
            if not check(seen is not None, "a drag %s reaches the page as a press and a release (%s)"
                         % (label, wd.script("return window.__sonvexPresses"))):
                continue
            press, release = seen["press"]["at"] * duration, seen["release"]["at"] * duration
            pixel = seen["press"]["px"] * duration
            start, end = max(0.0, min(press, release)), min(duration, max(press, release))
            path = copied_region(app, copied)
            bounds = EXPORTED_BOUNDS.search(path or "")
            if not check(bounds is not None, "the region %s is copied as a file named with its bounds (%s)" % (label, path)):
                continue
            start_ms, end_ms = int(bounds.group(1)), int(bounds.group(2))
            # Within one pixel's time, and the half millisecond the name rounds to.
            near = lambda ms, t: abs(ms / 1000.0 - t) <= pixel + 0.0005
            check(near(start_ms, start) and near(end_ms, end),
                  "the region dragged %s is exported from %.4f s to %.4f s: pressed at %.4f s, released at %.4f s"
                  " (a pixel is %.4f s; %s)" % (label, start_ms / 1000.0, end_ms / 1000.0, press, release, pixel, seen))
            try:
                with wave.open(path) as w:
                    length = w.getnframes() / float(w.getframerate())
                check(abs(length - (end_ms - start_ms) / 1000.0) <= 0.001,
                      "the file copied %s holds %.4f s, the %.4f s its name says" % (label, length, (end_ms - start_ms) / 1000.0))
            except (OSError, wave.Error) as e:
                check(False, "the file copied %s reads as WAV (%s: %s)" % (label, path, e))
    except Exception as e:
        check_raised("region span session", e)
    finally:
        app.stop()


DAMAGED_FILE_TEXT = "This file is damaged - Sonvex plays only the part of its audio it could read"


def make_damaged_library(root):
    """A FLAC tone cut short, as a copy that stopped partway leaves it, and a whole file beside it."""
    path = os.path.join(root, "Chimes", "cut_chime.flac")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run(["sox", "-n", "-r", "48000", "-c", "1", "-b", "16", path, "synth", "4", "sine", str(TONE_HZ),
                    "vol", "0.5"], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(path, "r+b") as f:
        f.truncate(os.path.getsize(path) * 2 // 5)
    sox(os.path.join(root, "Chimes", "whole_chime.wav"), 1.0, "sine", 660)
    return 2


def case_damaged_flac_plays_what_it_holds(tmp):
    print("== a FLAC file cut short plays the audio before the cut, and the page says the file is damaged")
    app = AppSession(tmp, "damaged", library=make_damaged_library)
    try:
        if not app.start() or not app.choose_library_and_index():
            return
        wd = app.wd
        search_for(wd, "chime")
        names, ok = wait_rows(wd, lambda n: "cut_chime.flac" in n)
        if not check(ok, "the cut file is indexed and listed (%s)" % names):
            return
        with MonitorRecording() as rec:
            # The recorder must be running before the click: the file holds under two seconds of
            # sound, which a recorder slow to start on a busy machine would miss.
            mark = rec.mark()
            click_row(wd, "cut_chime.flac", ".sonvex-row-play")
            notice = wd.wait_for("var t = document.querySelector('.sonvex-toast');"
                                 "return t && t.textContent.indexOf('damaged') >= 0 ? t.textContent : null", 15)
            if heard_after(rec, mark, "the cut file"):
                time.sleep(0.5)  # the span measured
        freq, level = tone_measure(rec.samples)
        check(abs(freq - TONE_HZ) < TONE_HZ * 0.02 and level > -20,
              "the sink's monitor records the tone before the cut (%.1f Hz at %.1f dBFS)" % (freq, level))
        check(notice == DAMAGED_FILE_TEXT, "the page says the file is damaged (%r)" % notice)
        # It plays to the end of what it holds (about 1.6 s of the 4) and stops by itself.
        stopped = wd.wait_for("return document.querySelector('.sonvex-preview .sonvex-play-button')"
                              ".getAttribute('aria-label') === 'Play'", 10)
        check(stopped is True, "playback ends at the cut")
    except Exception as e:
        check_raised("damaged file session", e)
    finally:
        app.stop()


CASES = [case_setup_folder_chooser, case_audition_waveform_region_and_help, case_region_spans_press_to_release,
         case_damaged_flac_plays_what_it_holds]
