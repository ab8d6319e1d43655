"""When things go wrong: the output device vanishing while a file plays (the output prompt, then a new sink
and Retry bring sound back), a start while the sound server answers nothing (the page and the index come
up at once; the sound once the server answers), the search service stopping while a long file streams
(the stall prompt after 2 s, gone after it answers again), a bundle without its search service (the
start-up fault screen, whose button starts the program again), and a restart through session recovery
(the delivery and engine prompts, the session stored, the relaunched program putting it back and
starting its search service unraised by the window's thread; a snapshot older than 30 minutes is ignored
and removed)."""
import json
import os
import shutil
import signal
import subprocess
import time

from harness.core import *  # noqa: F401,F403
from harness.ui import *  # noqa: F401,F403
from harness.audio import *  # noqa: F401,F403
from harness.daws import geometry, start_window_manager, xdotool
from harness.life import host_records
from harness import xshot

ORDER = 50

LONG_TONE_SECONDS = 120
NEW_SINK = "sonvex_e2e_new_sink"


def make_health_library(root):
    """The steady tone of the audition cases and a long one that streams well past its resident window."""
    n = make_audition_library(root)
    os.makedirs(os.path.join(root, "Long"), exist_ok=True)
    subprocess.run(["sox", "-n", "-r", "48000", "-c", "1", "-b", "16", os.path.join(root, "Long", "long_tone.wav"),
                    "synth", str(LONG_TONE_SECONDS), "sine", str(TONE_HZ), "vol", "0.5"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return n + 1


def program_data_dir(tmp, name):
    """The program's own data directory in a case's environment. A relaunched program has no test
    switches, so a case that relaunches points the test one at this same place."""
    return os.path.join(tmp, name, "data", "app.sonvex.ornit")


def log_records(path):
    try:
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]
    except (OSError, ValueError):
        return []


def web_records(data_dir, event):
    return [r for r in log_records(os.path.join(data_dir, "diagnostics", "sonvex-web.log")) if r.get("event") == event]


def dump_logs(data_dir):
    """The last records of both logs, when a check about a window the test does not drive fails."""
    for name in ("sonvex-web.log", "sonvex-host.log"):
        for r in log_records(os.path.join(data_dir, "diagnostics", name))[-20:]:
            print("  (%s %s %s %s)" % (name[7:10], r.get("launch_id", "")[:8], r.get("event"),
                                      json.dumps(r.get("fields"))[:160]))


def existing_library(count):
    """For a second window on a case's data: the library is already there."""
    return lambda root: count


# ---------------------------------------------------------------------------
# The status line and its detail popover

TOP_ALERT = ("var b = document.querySelector('.sonvex-status-line [data-alert-id]');"
             "return b ? {id: b.getAttribute('data-alert-id'), text: b.textContent} : null")


def top_alert(wd):
    return wd.script(TOP_ALERT)


def wait_alert(wd, alert_id, timeout):
    """Seconds until the status line's top alert is `alert_id` (polled every 50 ms), or None."""
    start = time.monotonic()
    while time.monotonic() - start < timeout:
        a = top_alert(wd)
        if a and a["id"] == alert_id:
            return time.monotonic() - start
        time.sleep(0.05)
    return None


def wait_alert_gone(wd, alert_id, timeout):
    return wd.wait_for("var b = document.querySelector('.sonvex-status-line [data-alert-id=\"%s\"]'); return !b"
                       % alert_id, timeout)


def open_detail(wd):
    wd.script("var b = document.querySelector('.sonvex-status-line button[data-alert-id]');"
              "if (b && b.getAttribute('aria-expanded') !== 'true') b.click();")
    return wd.wait_for("return !!document.querySelector('[role=dialog][aria-label=\"Status detail\"]')", 5)


def close_detail(wd):
    wd.script("var b = document.querySelector('.sonvex-status-line button[data-alert-id]');"
              "if (b && b.getAttribute('aria-expanded') === 'true') b.click();")


def detail_text(wd, alert_id):
    return wd.script("var d = document.querySelector('[data-detail-id=\"%s\"]'); return d ? d.textContent : null"
                     % alert_id)


def press_in_detail(wd, alert_id, label):
    return wd.script("var d = document.querySelector('[data-detail-id=\"%s\"]'); if (!d) return false;"
                     "var bs = d.querySelectorAll('button');"
                     "for (var i = 0; i < bs.length; i++) if (bs[i].textContent === arguments[0]) { bs[i].click(); return true; }"
                     "return false;" % alert_id, label)


def play_row(wd, name):
    """Plays a result from its row's play button and waits for the panel to play it."""
    click_row(wd, name, ".sonvex-row-play")
    return wd.wait_for("return !!document.querySelector('.sonvex-preview .sonvex-play-button[aria-label=Pause]')", 15)


def searched(wd, query, name):
    search_for(wd, query)
    names, ok = wait_rows(wd, lambda n: name in n)
    return check(ok, "the search for %r lists %s (%s)" % (query, name, names))


def start_playing_steady_tone(app):
    """Brings a window on the health library up and plays the steady tone; False when the window or
    the search does not come up."""
    if not app.start() or not app.choose_library_and_index() or not searched(app.wd, "steady", "steady_tone.wav"):
        return False
    check(play_row(app.wd, "steady_tone.wav") is True, "the steady tone plays")
    return True


# ---------------------------------------------------------------------------
# The sound server

def since_click(clicked):
    """Page seconds from a click to the first playhead reading taken after it."""
    first = getattr(playhead_rate, "first_page_s", None)
    return None if first is None or clicked is None else round(first - clicked, 2)


def played_on_from(held, at, clicked):
    """Whether the first reading after a Play click shows the sound going on from where it was held:
    not before it, and no further past it than the time the page has had since the click."""
    since = since_click(clicked)
    return None not in (held, at, since) and held - 0.2 < at < held + since + 0.2


def pactl(*args):
    return subprocess.run(["pactl"] + list(args), capture_output=True, text=True, timeout=20)


def module_ids(name, arg_part=""):
    out = pactl("list", "short", "modules").stdout
    return [line.split("\t")[0] for line in out.splitlines()
            if len(line.split("\t")) > 1 and line.split("\t")[1] == name and arg_part in line]


def restore_test_sink():
    """Puts the test environment's sound server back as it was: its null sink, the fallback sink, the default."""
    for mid in module_ids("module-null-sink", "sink_name=" + NEW_SINK):
        pactl("unload-module", mid)
    if not module_ids("module-null-sink", "sink_name=sonvex_test_sink"):
        pactl("load-module", "module-null-sink", "sink_name=sonvex_test_sink", "rate=48000", "channels=2")
    if not module_ids("module-always-sink"):
        pactl("load-module", "module-always-sink")
    pactl("set-default-sink", "sonvex_test_sink")


def record_tone(wd, monitor, seconds=1.2):
    """Plays the panel's file from the top and measures what the given monitor hears meanwhile. A file
    the engine had to give up loads again at this press, so the recording starts once it plays."""
    stop_preview(wd)
    wd.script("document.querySelector('.sonvex-preview .sonvex-play-button').click()")
    playing = wd.wait_for("return !!document.querySelector('.sonvex-preview .sonvex-play-button[aria-label=Pause]')", 10)
    with MonitorRecording(monitor) as rec:
        time.sleep(seconds)  # the span measured
    wd.script("document.querySelector('.sonvex-preview [aria-label=Stop]').click()")
    return (playing is True,) + tone_measure(rec.samples)


# ---------------------------------------------------------------------------

def case_health_output_device_gone(tmp):
    print("== health: the output sink unloaded while playing shows the output prompt; a new sink and Retry"
          " bring sound back")
    if not os.environ.get("SONVEX_TEST_PULSE"):
        check(False, "the test environment's sound server runs (SONVEX_TEST_PULSE)")
        return
    app = AppSession(tmp, "health-output", library=make_health_library)
    try:
        if not start_playing_steady_tone(app):
            return
        wd = app.wd
        # The sink is taken away from a stream that is delivering sound.
        with MonitorRecording() as rec:
            check(heard_after(rec, rec.mark(), "the steady tone"), "the test sink hears the tone")
        # Without the fallback sink the server has no output at all once the test sink goes.
        for mid in module_ids("module-always-sink") + module_ids("module-null-sink", "sink_name=sonvex_test_sink"):
            pactl("unload-module", mid)
        waited = wait_alert(wd, "output-device-blocked", 15)
        if not check(waited is not None, "the output prompt shows once the sink is gone (after %s s; top alert %s)"
                     % (waited and round(waited, 1), top_alert(wd))):
            return
        check(top_alert(wd)["text"].startswith("No audio output device"),
              "its summary says there is no output device (%r)" % top_alert(wd)["text"])
        check(open_detail(wd) is True, "the prompt opens its detail")
        text = detail_text(wd, "output-device-blocked") or ""
        check(text.startswith("Sonvex found no audio output device - none is configured, or the one it was using was"
                              " disconnected. Sonvex cannot play any audio until the output opens. Connect"),
              "the detail explains and advises (%r)" % text[:160])
        check("Retry" in text and "Sound settings" in text, "with Retry and Sound settings")
        screenshot(wd, "prompt-output-blocked.png")

        # Retry with no device at all: the host tries again at once, and the prompt stays.
        host_log = os.path.join(app.base, "app-data", "diagnostics", "sonvex-host.log")
        failed_opens = lambda: [r for r in log_records(host_log)  # noqa: E731
                                if r.get("event") == "native_audio.stream_open_failed"
                                and r.get("fields", {}).get("cause") == "device_change"]
        # The host's own try at the device change has failed and been recorded.
        if not wait_until(failed_opens, 10):
            print("  (no failed open of the output was recorded in 10 s)")
        before = len(failed_opens())
        check(press_in_detail(wd, "output-device-blocked", "Retry") is True, "Retry is pressed with no device")
        retried = wait_until(lambda: len(failed_opens()) > before and failed_opens(), 10)
        check(bool(retried), "the host tried to open the output again (%s)" % (retried and retried[-1]["fields"]))
        check(top_alert(wd)["id"] == "output-device-blocked", "and the prompt stays while there is no device")

        r = pactl("load-module", "module-null-sink", "sink_name=" + NEW_SINK, "rate=48000", "channels=2")
        check(r.returncode == 0, "a new sink is loaded (module %s)" % r.stdout.strip())
        pactl("set-default-sink", NEW_SINK)
        # The host may already be reconnecting on the device change the server announced; Retry asks now.
        pressed = press_in_detail(wd, "output-device-blocked", "Retry")
        print("  (Retry %s)" % ("pressed" if pressed else "not needed: the prompt had already gone"))
        check(wait_alert_gone(wd, "output-device-blocked", 15) is True, "the prompt goes once the output opens")
        playing, freq, level = record_tone(wd, NEW_SINK + ".monitor")
        check(playing, "Play plays the file again")
        check(abs(freq - TONE_HZ) < TONE_HZ * 0.02 and level > -20,
              "the new sink's monitor records the %.0f Hz tone (%.1f Hz at %.1f dBFS)" % (TONE_HZ, freq, level))
    except Exception as e:
        check_raised("output prompt session", e)
    finally:
        app.stop()
        restore_test_sink()


TOAST_TEXT = "var t = document.querySelector('.sonvex-toast'); return t && t.textContent"
OUTPUT_LOST = "Playback stopped because the audio output went away - press Play to go on from here"


# How long the sound server's client library waits for an answer before it gives up, and a bound
# well short of it for a start that did not wait (which takes milliseconds).
STILL_SERVER_GIVE_UP_S = 30
NOT_WAITED_MS = 20_000


def case_health_starts_while_the_sound_server_answers_nothing(tmp):
    print("== health: a start while the sound server takes connections but answers nothing (held still) shows"
          " the page and indexes; once the server answers, the tone plays on it")
    app = None
    env, base = case_env(tmp, "health-still-server")
    server = PrivateSoundServer(base)
    held = False
    try:
        if not check(server.start(), "a sound server of the case's own starts (%s)" % server.address):
            return
        os.kill(server.proc.pid, signal.SIGSTOP)
        held = True
        app = AppSession(tmp, "health-still-server", {"PULSE_SERVER": server.address}, library=make_audition_library)
        if not check(app.start(), "the window answers its session while the sound server answers nothing"):
            return
        # The setup step sets up the output watcher between these two records, on the window's
        # thread. Had it waited for the server, it would have gone on only when the server's client
        # library gave up on it: however slow the machine, a span that long is that wait.
        data = os.path.join(app.base, "app-data")
        wait_until(lambda: host_records(data, "app.start") and host_records(data, "sidecar.spawn"))
        began = [r["mono_ms"] for r in host_records(data, "app.start")]
        spawned = [r["mono_ms"] for r in host_records(data, "sidecar.spawn")]
        span = spawned[0] - began[0] if began and spawned else None
        check(span is not None and span < NOT_WAITED_MS,
              "the setup step went on to the search service without waiting for the server (%s ms; its client"
              " library gives up after %d s)" % (span, STILL_SERVER_GIVE_UP_S))
        if not app.choose_library_and_index():
            return
        check(held_still(server.proc.pid), "the sound server was held still all along")
        os.kill(server.proc.pid, signal.SIGCONT)
        held = False
        if not searched(app.wd, "steady", "steady_tone.wav"):
            return
        check(play_row(app.wd, "steady_tone.wav") is True, "the steady tone plays once the server answers")
        with MonitorRecording("private_sink.monitor", server.address) as rec:
            heard_after(rec, rec.mark(), "the tone on the server's sink")
            rate, _ = playhead_rate(app.wd, 1.0)
        app.wd.script("document.querySelector('.sonvex-preview [aria-label=Stop]').click()")
        freq, level = tone_measure(rec.samples)
        check(abs(freq - TONE_HZ) < TONE_HZ * 0.02 and level > -20,
              "the server's sink hears the %.0f Hz tone (%.1f Hz at %.1f dBFS)" % (TONE_HZ, freq, level))
        check(rate is not None and abs(rate - 1.0) < 0.2, "and the playhead moves with it (%s s a second)" % rate)
    except Exception as e:
        check_raised("still sound server session", e)
    finally:
        if held:
            os.kill(server.proc.pid, signal.SIGCONT)
        if app:
            app.stop()
        server.stop()


def case_health_sound_server_away_and_back(tmp):
    print("== health: the sound server killed while playing shows the output prompt; when it is back the prompt"
          " goes by itself and Play plays on from where the sound stopped; the sink being played unloaded with"
          " another present: the page says why playback stopped and Play goes on there")
    app = None
    env, base = case_env(tmp, "health-server")
    server = PrivateSoundServer(base)
    try:
        if not check(server.start(), "a sound server of the case's own starts (%s)" % server.address):
            return
        app = AppSession(tmp, "health-server", {"PULSE_SERVER": server.address}, library=make_health_library)
        if not start_playing_steady_tone(app):
            return
        wd = app.wd
        # Far enough into the file to tell where it stops from its start.
        played = wait_until(lambda: (playhead_seconds(wd) or 0) >= 2.5, 20)
        check(bool(played), "the tone plays on to 2.5 s (%s s)" % playhead_seconds(wd))
        played_at = playhead_seconds(wd) or 0
        server.stop()
        stopped_at = time.monotonic()
        waited = wait_alert(wd, "output-device-blocked", 15)
        if not check(waited is not None and top_alert(wd)["text"].startswith("No audio output device"),
                     "the output prompt says there is no output device (after %s s; top alert %s)"
                     % (waited and round(waited, 1), top_alert(wd))):
            return
        told = wd.wait_for(TOAST_TEXT, 10)
        check(told == OUTPUT_LOST, "the page says why playback stopped (%r)" % told)
        paused = wd.wait_for("return !document.querySelector('.sonvex-preview .sonvex-play-button[aria-label=Pause]')", 10)
        held = playhead_seconds(wd)
        check(paused is True and held is not None and held > 2.0,
              "playback stops where the sound stopped (%s s; it was at %s s %.1f s before)"
              % (held, played_at, time.monotonic() - stopped_at))

        if not check(server.start(), "the sound server starts again at the same address"):
            return
        back = time.monotonic()
        gone = wait_alert_gone(wd, "output-device-blocked", 10)
        check(gone is True, "the prompt goes once the server is back, with nothing pressed (%.1f s)" % (time.monotonic() - back))
        check(playhead_seconds(wd) == held, "the place is kept meanwhile (%s s)" % playhead_seconds(wd))

        clicked = click_on_page(wd, ".sonvex-preview .sonvex-play-button")
        playing = wd.wait_for("return !!document.querySelector('.sonvex-preview .sonvex-play-button[aria-label=Pause]')", 15)
        check(playing is True, "Play plays again")
        with MonitorRecording("private_sink.monitor", server.address) as rec:
            heard_after(rec, rec.mark(), "the tone on the server's sink")
            rate, at = playhead_rate(wd, 1.0)
        wd.script("document.querySelector('.sonvex-preview [aria-label=Stop]').click()")
        check(played_on_from(held, at, clicked),
              "it plays on from %s s, not from the start (%s s at %s s after the click)"
              % (held, at, since_click(clicked)))
        freq, level = tone_measure(rec.samples)
        check(abs(freq - TONE_HZ) < TONE_HZ * 0.02 and level > -20,
              "the server's sink hears the %.0f Hz tone (%.1f Hz at %.1f dBFS)" % (TONE_HZ, freq, level))

        # The sink being played unloaded while another one stays: the output reopens on it at once,
        # the page says why playback stopped, and Play goes on there from the same place.
        fallback = subprocess.run(["pactl", "-s", server.address, "load-module", "module-null-sink",
                                   "sink_name=fallback_sink", "rate=48000", "channels=2"],
                                  capture_output=True, text=True, timeout=20).stdout.strip()
        check(fallback != "", "a fallback sink is loaded (module %s)" % fallback)
        wd.script("document.querySelector('.sonvex-preview .sonvex-play-button').click()")
        wd.wait_for("return !!document.querySelector('.sonvex-preview .sonvex-play-button[aria-label=Pause]')", 15)
        # The sink is taken away from a stream that is delivering sound.
        with MonitorRecording("private_sink.monitor", server.address) as rec:
            check(heard_after(rec, rec.mark(), "the tone on the server's sink"), "the server's sink hears the tone again")
        check(wd.wait_for("return !document.querySelector('.sonvex-toast')", 10) is True, "the earlier notice has gone")
        host_log = os.path.join(app.base, "app-data", "diagnostics", "sonvex-host.log")
        opened = lambda: [r["fields"].get("cause") for r in log_records(host_log)  # noqa: E731
                          if r.get("event") == "native_audio.stream_opened"]
        opened_before = len(opened())
        modules = subprocess.run(["pactl", "-s", server.address, "list", "short", "modules"], capture_output=True,
                                 text=True, timeout=20).stdout.splitlines()
        for line in modules:
            if "sink_name=private_sink" in line:
                subprocess.run(["pactl", "-s", server.address, "unload-module", line.split("\t")[0]], timeout=20)
        told = wd.wait_for(TOAST_TEXT, 10)
        check(told == OUTPUT_LOST, "the page says why playback stopped (%r)" % told)
        held = playhead_seconds(wd)
        check(top_alert(wd) is None or top_alert(wd)["id"] != "output-device-blocked",
              "no output prompt: the fallback sink took over (%s)" % top_alert(wd))
        # The stream's death reopens the output at once; the default sink's change, which the page
        # answers a moment later, reopens it once more. A user's press comes after both.
        if not wait_until(lambda: len(opened()) >= opened_before + 2, 10):
            print("  (the output opened %s since the sink went, not twice)" % opened()[opened_before:])
        clicked = click_on_page(wd, ".sonvex-preview .sonvex-play-button")
        with MonitorRecording("fallback_sink.monitor", server.address) as rec:
            heard_after(rec, rec.mark(), "the tone on the fallback sink")
            rate, at = playhead_rate(wd, 1.0)
        wd.script("document.querySelector('.sonvex-preview [aria-label=Stop]').click()")
        check(played_on_from(held, at, clicked),
              "Play goes on from %s s (%s s at %s s after the click)" % (held, at, since_click(clicked)))
        freq, level = tone_measure(rec.samples)
        check(abs(freq - TONE_HZ) < TONE_HZ * 0.02 and level > -20,
              "on the fallback sink (%.1f Hz at %.1f dBFS)" % (freq, level))
    except Exception as e:
        check_raised("sound server session", e)
    finally:
        if app:
            app.stop()
        server.stop()


def case_health_source_stall(tmp):
    print("== health: the search service stopped while a long file streams shows the stall prompt after 2 s;"
          " it goes once the service answers again")
    app = AppSession(tmp, "health-stall", library=make_health_library)
    stopped = []
    try:
        if not app.start() or not app.choose_library_and_index():
            return
        wd = app.wd
        if not searched(wd, "long", "long_tone.wav"):
            return
        check(play_row(wd, "long_tone.wav") is True, "the long tone plays")
        # Long enough for the fill to have its resident window and to be reading at the play head's
        # pace: three seconds into the file.
        into = wait_until(lambda: (playhead_seconds(wd) or 0) >= 3.0, 20)
        check(bool(into), "the long tone plays on to 3 s (%s s)" % playhead_seconds(wd))
        pids = app.sidecar_pids()
        if not check(len(pids) >= 1, "the search service is found through /proc (%s)" % pids):
            return
        t0 = time.monotonic()
        for pid in pids:
            os.kill(pid, signal.SIGSTOP)
            stopped.append(pid)
        shown_after = wait_alert(wd, "source-stalled", 12)
        check(shown_after is not None and shown_after >= 2.0,
              "the stall prompt shows after the stall has lasted 2 s (%s s after SIGSTOP)"
              % (shown_after and round(shown_after, 2)))
        if shown_after is None:
            return
        check(top_alert(wd)["text"].startswith("Source not responding - retrying"),
              "its summary says so (%r)" % top_alert(wd)["text"])
        open_detail(wd)
        import re
        counted = r"This file's source is not responding \((\d+)s\)\."
        wait_until(lambda: re.match(counted, detail_text(wd, "source-stalled") or ""), 5)
        text = detail_text(wd, "source-stalled") or ""
        m = re.match(counted, text)
        check(m is not None and int(m.group(1)) >= 2, "the prompt counts the seconds of the stall (%r)" % text[:80])
        check("Retry now" in text, "and offers Retry now")
        screenshot(wd, "prompt-source-stalled.png")
        playing = wd.script("return !!document.querySelector('.sonvex-preview .sonvex-play-button[aria-label=Pause]')")
        check(playing is True, "the file keeps playing from what is already read")

        for pid in stopped:
            os.kill(pid, signal.SIGCONT)
        t1 = time.monotonic()
        stopped.clear()
        gone = wait_alert_gone(wd, "source-stalled", 15)
        check(gone is True, "the prompt goes once the service answers again (%.1f s after SIGCONT, %.1f s stopped)"
              % (time.monotonic() - t1, t1 - t0))
        # What plays is read from the engine's anchors, which say when each position is heard by the
        # engine's own clock: a page slowed by a busy machine neither hides a stall nor makes one.
        # The drawn playhead is read over a few seconds, as the page may wait for the sound to catch
        # up with a playhead it had drawn ahead.
        check(engine_watch(wd), "the engine's anchors are watched")
        rate, _ = playhead_rate(wd, 3.0)
        played = engine_rate(wd, 2.0)
        check(played is not None and abs(played - 1.0) < 0.1,
              "playback goes on with the clock (the engine plays %s s of the file a second; anchors %s)"
              % (played, engine_rate.readings))
        check(rate is not None and abs(rate - 1.0) < 0.2, "the playhead moves with it (%s s a second; read %s)"
              % (rate, playhead_rate.readings))
        check(playhead_rate.back_s == 0, "and never steps back (by %s s at most)" % playhead_rate.back_s)
    except Exception as e:
        check_raised("stall session", e)
    finally:
        for pid in stopped:
            try:
                os.kill(pid, signal.SIGCONT)
            except OSError:
                pass
        app.stop()


def case_health_startup_fault_screen(tmp):
    print("== health: a bundle without its search service shows the start-up fault screen; its button relaunches")
    env, base = case_env(tmp, "health-fault")
    data_dir = program_data_dir(tmp, "health-fault")
    env["SONVEX_TEST_DATA_DIR"] = data_dir
    bundle = os.path.join(base, "bundle")
    # The program itself (a link to the built one) and its resources without the search service.
    shutil.copytree(os.path.join(os.path.dirname(APP), "resources"), os.path.join(bundle, "resources"),
                    ignore=shutil.ignore_patterns(os.path.basename(SIDECAR_EXE)))
    program = os.path.join(bundle, os.path.basename(APP))
    os.link(os.path.realpath(APP), program)
    port = free_port()
    log = open(os.path.join(base, "webdriver.log"), "w")
    driver = subprocess.Popen(["WebKitWebDriver", "--port=%d" % port], env=env, stdout=log, stderr=subprocess.STDOUT)
    wd = WebDriver(port)
    first = []
    try:
        if not check(wait_port(port), "WebKitWebDriver listens"):
            return
        wd.start(program, [AUTOMATION_SWITCH])
        shown = wd.wait_for("var s = document.querySelector('[data-testid=startup-fault-screen]');"
                            "return s ? s.getAttribute('data-fault-kind') : null", 60)
        check(shown == "sidecar_start_failed", "the start-up fault screen shows for the missing search service (%s)" % shown)
        if not shown:
            return
        heading = wd.script("return document.querySelector('.sonvex-fault-title').textContent")
        check(heading == "Sonvex's search engine did not start", "its heading (%r)" % heading)
        advice = wd.script("return document.querySelector('.sonvex-fault-advice').textContent")
        check(advice == "Restart Sonvex. If it still will not start, reinstall Sonvex Ornit.", "its advice (%r)" % advice)
        detail = wd.script("var d = document.querySelector('[data-testid=startup-fault-detail]'); return d && d.textContent")
        check(bool(detail), "the technical detail is shown (%r)" % detail)
        check(wd.script("return !document.querySelector('[data-testid=starting-screen], [role=list], [role=listbox]')") is True,
              "nothing else is drawn")
        screenshot(wd, "startup-fault-screen.png")

        first = case_pids_of(base, program, "SONVEX_TEST_DATA_DIR")
        check(len(first) == 1, "one program runs from the bundle (%s)" % first)
        # The window may close right after the click: read the button in the same script. When even
        # that answer is lost to the closing window, the relaunch below is what shows the press.
        try:
            pressed = wd.script("var b = document.querySelector('.sonvex-fault-button'); b.click();"
                                "return [b.disabled, b.textContent]")
            check(pressed == [True, "Restarting…"], "the button turns into a disabled Restarting… (%s)" % pressed)
        except RuntimeError as e:
            print("  (the press answered: %s)" % e)
        again = wait_until(lambda: [p for p in case_pids_of(base, program, "SONVEX_TEST_DATA_DIR") if p not in first], 40)
        check(bool(again), "the program starts again from the same bundle (%s after %s)" % (again, first))
        check(wait_until(lambda: not any(os.path.exists("/proc/%d" % p) for p in first), 20) is True,
              "and the first one has ended")
        # The relaunched window, not driven by the test, reaches its own fault screen.
        shown = lambda: [r for r in web_records(data_dir, "startup_fault.rendered")  # noqa: E731
                         if r.get("fields", {}).get("kind") == "sidecar_start_failed"]
        # Both windows' records: the first one's went out before it closed for the restart.
        twice = wait_until(lambda: len({r.get("launch_id") for r in shown()}) >= 2, 60)
        check(twice is True, "the first window and the relaunched one both recorded their fault screen (%d launches)"
              % len({r.get("launch_id") for r in shown()}))
        if not twice:
            dump_logs(data_dir)
    except Exception as e:
        check_raised("fault screen session", e)
    finally:
        wd.stop()
        driver.terminate()
        try:
            driver.wait(timeout=10)
        except subprocess.TimeoutExpired:
            driver.kill()
        log.close()
        for pid in case_pids_of(base, program, "SONVEX_TEST_DATA_DIR"):
            try:
                os.kill(pid, signal.SIGTERM)
            except OSError:
                pass
        # Asked to end; whatever has not ended after its exit handling had time is made to.
        wait_until(lambda: not case_pids_of(base, program, "SONVEX_TEST_DATA_DIR"), 10)
        for pid in case_pids_of(base, program, "SONVEX_TEST_DATA_DIR"):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


FAULT_SCREEN_TEXTS = (
    "var q = function (s) { var e = document.querySelector(s); return e ? e.textContent : null; };"
    "var screen = document.querySelector('[data-testid=startup-fault-screen]');"
    "return screen && {kind: screen.getAttribute('data-fault-kind'), heading: q('.sonvex-fault-title'),"
    " explanation: q('.sonvex-fault-explanation'), advice: q('.sonvex-fault-advice'),"
    " detail: q('[data-testid=startup-fault-detail]'), all: screen.textContent}")

# A small file system, filled, in place of the data home, in a mount namespace of the driver's own
# (and so of the window it starts): nothing outside it sees the mount.
FULL_DISK = ("mount -t tmpfs -o size=2m tmpfs \"$0\" && { head -c 4M /dev/zero >\"$0/filler\" 2>/dev/null; true; }"
             " && exec \"$@\"")


def newer_settings(data_dir):
    os.makedirs(data_dir, exist_ok=True)
    settings = os.path.join(data_dir, "config.json")
    with open(settings, "w") as f:
        f.write('{"schema_version": 2, "library_roots": [], "from_a_later_version": true}\n')
    return settings


def case_health_startup_fault_reasons(tmp):
    print("== health: the start-up fault screen says why the search service refused to start: a settings file of a"
          " newer version, a full disk under the data folder")
    private_mounts = os.geteuid() == 0 and subprocess.run(["unshare", "-m", "true"], stderr=subprocess.DEVNULL).returncode == 0
    faults = [("health-newer-settings", None)]
    if private_mounts:
        faults.append(("health-full-disk", FULL_DISK))
    else:
        print("  (no private mounts here: the full disk is not tried)")
    for name, wrap in faults:
        data_dir = program_data_dir(tmp, name)
        s = AppSession(tmp, name, extra_env={"SONVEX_TEST_DATA_DIR": data_dir}, library=lambda path: [],
                       answer_dialogs=False, wrap=wrap)
        wd = s.wd
        settings = before = None
        if wrap is None:
            settings = newer_settings(data_dir)
            with open(settings, "rb") as f:
                before = f.read()
        try:
            if not s.start():
                continue
            shown = wd.wait_for(FAULT_SCREEN_TEXTS, 60)
            if not check(bool(shown) and shown["kind"] == "sidecar_start_failed", "%s: the start-up fault screen shows (%s)"
                         % (name, shown and shown["kind"])):
                continue
            print("  (%s)" % json.dumps(shown))
            screenshot(wd, "startup-fault-%s.png" % name)
            check("<unredacted" not in shown["all"] and "reinstall " not in shown["all"].lower()
                  and "ExitStatus" not in shown["all"],
                  "%s: no redaction placeholder, no exit status, no advice to reinstall" % name)
            if wrap is None:
                check(shown["heading"] == "Sonvex's search engine did not start", "its heading (%r)" % shown["heading"])
                check(settings in shown["explanation"] and "newer version" in shown["explanation"]
                      and "update the application" in shown["explanation"],
                      "it gives the search service's own sentence, naming the file and what to do (%r)"
                      % shown["explanation"])
                check((shown["detail"] or "").startswith("the settings file at %s was written by a newer version" % settings),
                      "the detail line is the service's line as it wrote it (%r)" % shown["detail"])
                with open(settings, "rb") as f:
                    check(f.read() == before, "the settings file is left byte for byte")
            else:
                check(shown["heading"] == "The disk holding Sonvex's data folder is full", "its heading (%r)" % shown["heading"])
                check("in the folder %s, but the disk holding it is full" % data_dir in shown["explanation"],
                      "it names the folder and the full disk (%r)" % shown["explanation"])
                check(shown["advice"].startswith("Free some space on that disk"), "it says to free space (%r)" % shown["advice"])
                check(bool(shown["detail"]) and data_dir in shown["detail"],
                      "the detail line gives the search service's words (%r)" % shown["detail"])
        except Exception as e:
            check_raised("%s session" % name, e)
        finally:
            s.stop()


def case_health_fault_screen_tooltip_leaves_it_drawn(tmp):
    print("== health: under a window manager that does not composite, the fault screen's detail tooltip over"
          " Restart Sonvex goes when the pointer leaves, and the button it covered is drawn again")
    name = "health-fault-tooltip"
    programs = os.path.join(tmp, name + "-programs")
    os.makedirs(programs, exist_ok=True)
    wm, why = start_window_manager(programs)
    if not check(wm is not None, "a window manager runs (%s)" % (why or "xfwm4")):
        return
    data_dir = program_data_dir(tmp, name)
    newer_settings(data_dir)
    s = AppSession(tmp, name, extra_env={"SONVEX_TEST_DATA_DIR": data_dir}, library=lambda path: [],
                   answer_dialogs=False)
    env = s.env
    try:
        if not s.start():
            return
        wd = s.wd
        shown = wd.wait_for(FAULT_SCREEN_TEXTS, 60)
        if not check(bool(shown) and shown["kind"] == "sidecar_start_failed" and bool(shown["detail"]),
                     "the start-up fault screen shows with its detail line (%s)" % (shown and shown["kind"])):
            return
        window = (wait_until(lambda: window_ids(env, "Sonvex Ornit", visible_only=True), 20) or [None])[0]
        origin = window and geometry(env, window)[:2]
        if not check(origin is not None, "the window is on the screen (%s at %s)" % (window, origin)):
            return
        detail, button = element_box(wd, "[data-testid=startup-fault-detail]"), element_box(wd, ".sonvex-fault-button")

        # The pointer rests on the page's empty corner: the screen as drawn without a tooltip.
        xdotool(env, "mousemove", "--window", window, 8, 8)
        check(wait_until(lambda: not xshot.tooltips(env), 10) is not None, "no tooltip shows at first")
        wd.async_script("var done = arguments[0];"
                        "requestAnimationFrame(function () { requestAnimationFrame(function () { done(null); }); });")
        before = xshot.grab_display(env)
        # Then on the detail line: its tooltip shows below the pointer, over the button.
        xdotool(env, "mousemove", "--window", window, int((detail[0] + detail[2]) / 2),
                int((detail[1] + detail[3]) / 2))
        tips = wait_until(lambda: xshot.tooltips(env), 10) or []
        covered = tips and xshot.box_of(tips[0])
        on_button = covered and xshot.intersection(covered, xshot.page_box(origin, button))
        if not check(len(tips) == 1 and bool(on_button),
                     "resting on the detail line shows its tooltip over Restart Sonvex (%s over %s)" % (tips, button)):
            return
        check(xshot.differing(before, xshot.grab_display(env), covered) > 0.2, "the picture of the screen shows it")
        # The pointer leaves: the tooltip goes and what it covered is drawn as before.
        xdotool(env, "mousemove", "--window", window, 8, 8)
        check(wait_until(lambda: not xshot.tooltips(env), 10) is not None, "the tooltip goes when the pointer leaves")
        seen = []

        def drawn_again():
            seen[:] = [xshot.differing(before, xshot.grab_display(env), covered)]
            return seen[0] == 0
        wait_until(drawn_again, 5)
        if not check(seen == [0], "where the tooltip was, the button and the page are drawn again as they were"
                     " (%.0f%% of its pixels differ)" % (100 * seen[0])):
            xshot.save_display(env, "fault-screen-after-tooltip.png")
    except Exception as e:
        check_raised("%s session" % name, e)
    finally:
        s.stop()
        wm.stop()


# ---------------------------------------------------------------------------
# Restart through recovery

PANEL_STATE = (
    "var q = document.querySelector('input[aria-label=Search]');"
    "var n = document.querySelector('.sonvex-preview-name');"
    "var r = document.querySelector('.sonvex-region-readout');"
    "var ro = document.querySelectorAll('.sonvex-preview .sonvex-readout');"
    "return {query: q ? q.value : null, file: n ? n.textContent : null, region: r ? r.textContent : null,"
    " speed: ro.length > 0 ? ro[0].textContent : null, pitch: ro.length > 1 ? ro[1].textContent : null,"
    " linked: (document.querySelector('.sonvex-link-toggle input') || {}).checked};")


def program_pids(base):
    return case_pids_of(base, os.path.realpath(APP), "SONVEX_TEST_DATA_DIR")


def end_pids(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except OSError:
            pass
    wait_until(lambda: not any(os.path.exists("/proc/%d" % p) for p in pids), 15)
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def check_relaunch_unraised(app, relaunched):
    """The relaunch's wait script is started by the window's thread once its page has loaded, when
    what that thread starts no longer shares its raised priority: the program the script becomes,
    and what that program starts (its search service), begin at the priority the first program was
    started at, however high the window's thread runs."""
    started = os.nice(0)
    services = [p for p in sidecar_pids_of(app.base, app.app) if parent_of(p) in relaunched]
    nices = [nice_of(p) for p in services]
    check(bool(services) and set(nices) == {started},
          "the relaunched program's search service runs as the first program was started, not raised as the"
          " window's thread was (nice %s, started at %d)" % (nices, started))


def case_health_recovery_restart(tmp):
    print("== health: the engine prompts on a stopped sound server; Restart Sonvex stores the session and the"
          " relaunched program puts back the query, the file, the region, speed and pitch; a stale snapshot is removed")
    pulse = int(os.environ.get("SONVEX_TEST_PULSE_PID", "0") or 0)
    if not check(pulse > 0, "the test environment's sound server is known by its process id (%s)" % pulse):
        return
    data_dir = program_data_dir(tmp, "health-recovery")
    same_data = {"SONVEX_TEST_DATA_DIR": data_dir}
    app = AppSession(tmp, "health-recovery", same_data, library=make_health_library)
    snapshot_path = os.path.join(data_dir, "recovery-snapshot.json")
    pulse_stopped = False
    relaunched = []
    try:
        if not app.start() or not app.choose_library_and_index():
            return
        wd = app.wd
        if not searched(wd, "long", "long_tone.wav"):
            return
        check(play_row(wd, "long_tone.wav") is True, "the long tone plays")
        wd.wait_for("return !!document.querySelector('.sonvex-waveform-canvas')", 10)
        # The region is drawn on the wave once the wave is drawn.
        if not wd.wait_for("return (window.__sonvexWaveformTrace || []).length > 0", 10):
            print("  (the waveform was not drawn in 10 s)")
        pointer_drag(wd, ".sonvex-waveform-canvas", 0.2, 0.45)
        region = wd.wait_for("var r = document.querySelector('.sonvex-region-readout'); return r && r.textContent", 5)
        check(bool(region), "a region is selected (%r)" % region)
        set_linked(wd, False)
        set_range(wd, "Speed", 1.5)
        set_range(wd, "Pitch", 3)
        before = wd.script(PANEL_STATE)
        check(before["speed"] == "1.50x" and before["pitch"] == "+3.00", "speed 1.5 and pitch +3 are set (%s)" % before)
        if not wd.script("return !!document.querySelector('.sonvex-preview .sonvex-play-button[aria-label=Pause]')"):
            wd.script("document.querySelector('.sonvex-preview .sonvex-play-button').click()")
        # The sound server is stopped under a stream that is delivering sound.
        with MonitorRecording() as rec:
            check(heard_after(rec, rec.mark(), "the long tone"), "the test sink hears the long tone")

        # A stopped sound server: playback runs but nothing is delivered.
        os.kill(pulse, signal.SIGSTOP)
        pulse_stopped = True
        waited = wait_alert(wd, "playback-alert-delivery", 15)
        check(waited is not None, "the delivery prompt shows (%s s)" % (waited and round(waited, 1)))
        if waited is None:
            return
        check(top_alert(wd)["text"].startswith("Playing, but no sound is reaching your output"),
              "its summary (%r)" % top_alert(wd)["text"])
        open_detail(wd)
        screenshot(wd, "prompt-delivery.png")
        # Reconnecting closes the stream, a device call the stopped server never answers.
        check(press_in_detail(wd, "playback-alert-delivery", "Reconnect output") is True, "Reconnect output is pressed")
        waited = wait_alert(wd, "playback-alert-engine_unresponsive", 20)
        check(waited is not None, "the engine prompt shows once the device call hangs (%s s)" % (waited and round(waited, 1)))
        if waited is None:
            return
        close_detail(wd)
        open_detail(wd)
        text = detail_text(wd, "playback-alert-engine_unresponsive") or ""
        check(text.startswith("Sonvex asked your audio device to start and it has not answered"),
              "the engine prompt explains (%r)" % text[:100])
        screenshot(wd, "prompt-engine-unresponsive.png")
        first = program_pids(app.base)
        try:
            pressed = press_in_detail(wd, "playback-alert-engine_unresponsive", "Restart Sonvex")
        except RuntimeError as e:
            # The window may already be closing for the relaunch as the answer comes back.
            print("  (the press answered: %s)" % e)
            pressed = True
        check(pressed is True, "Restart Sonvex is pressed")
        stored = wait_until(lambda: os.path.exists(snapshot_path) and open(snapshot_path).read(), 10)
        os.kill(pulse, signal.SIGCONT)
        pulse_stopped = False
        if not check(bool(stored), "the session is stored before the restart"):
            return
        snap = json.loads(stored)
        search, app_section, preview = (snap["sections"].get(k) for k in ("search", "app", "preview"))
        check(snap["reason"] == "restart-sonvex.engine_unresponsive" and "failedSections" not in snap,
              "the snapshot is whole and names its reason (%s)" % snap["reason"])
        check(search["query"] == "long" and app_section["selectedFile"]["relative_path"].endswith("long_tone.wav")
              and preview["region"] is not None,
              "it holds the query, the selected file and the region (%s, %s)" % (search["query"], preview["region"]))

        captured = wait_until(lambda: web_records(data_dir, "app.recovery_capture"), 20)
        check(bool(captured) and captured[-1]["fields"].get("snapshot_via") == "file-only",
              "the closing window recorded the capture (%s)" % (captured and captured[-1]["fields"].get("snapshot_via")))
        relaunched = wait_until(lambda: [p for p in program_pids(app.base) if p not in first], 40) or []
        check(bool(relaunched), "the program starts again (%s after %s)" % (relaunched, first))
        restore = wait_until(lambda: web_records(data_dir, "app.recovery_restore"), 120)
        fields = restore[-1]["fields"] if restore else {}
        check(bool(restore) and fields.get("search_applied") is True and fields.get("file_ok") is True
              and fields.get("preview_file_match") is True and fields.get("restore_lost") is None,
              "the relaunched program restores the whole session (%s)" % fields)
        check(not os.path.exists(snapshot_path), "and removes the stored snapshot")
        check_relaunch_unraised(app, relaunched)
        if not restore:
            dump_logs(data_dir)
            for r in log_records(os.path.join(data_dir, "diagnostics", "sonvex-host.log")):
                if r.get("event", "").startswith("web."):
                    print("  (the page: %s %s)" % (r.get("event"), json.dumps(r.get("fields"))))
            dump_process_tree(relaunched)
        app.wd.stop()
        end_pids(relaunched)
        relaunched = []
        end_case_sidecars(app.base)

        # The same stored session, put back under the test's own window: what the user sees.
        with open(snapshot_path, "w") as f:
            f.write(stored)
        second = AppSession(tmp, "health-recovery", same_data, library=existing_library(app.files))
        try:
            if not second.start():
                return
            wd = second.wd
            told = wd.wait_for("var t = document.querySelector('.sonvex-toast'); return t && t.textContent", 60)
            check(told == "Your session was restored", "the restart tells that the session was restored (%r)" % told)
            after = wd.wait_for("var s = (function () {" + PANEL_STATE + "})(); return s.file && s.region ? s : null", 20)
            check(after is not None and after["query"] == "long" and after["file"] == "long_tone.wav",
                  "the query and the selected file are back (%s)" % after)
            check(after is not None and after["region"] == before["region"], "the region is back (%s)" % (after or {}).get("region"))
            check(after is not None and after["speed"] == "1.50x" and after["pitch"] == "+3.00" and after["linked"] is False,
                  "speed 1.5 and pitch +3 are kept (%s)" % after)
            screenshot(wd, "session-restored.png")
            # The held engine loads at the first play and sounds the kept settings: 1.5 x speed, +3 st.
            expected = TONE_HZ * 2 ** (3 / 12.0)
            wd.script("document.querySelector('.sonvex-preview .sonvex-play-button').click()")
            playing = wd.wait_for(
                "return !!document.querySelector('.sonvex-preview .sonvex-play-button[aria-label=Pause]')", 15)
            check(playing is True, "the first play loads the held file and plays it")
            # The first segments of a freshly loaded stream may take a moment: measure after them,
            # once the sound is heard and the playhead has gone on by what 2.5 s play at this speed.
            with MonitorRecording() as rec:
                heard_after(rec, rec.mark(), "the restored file")
                begun = playhead_seconds(wd) or 0
                if not wait_until(lambda: (playhead_seconds(wd) or 0) >= begun + 2.5 * 1.5, 15):
                    print("  (the playhead went from %s s to %s s in 15 s)" % (begun, playhead_seconds(wd)))
                rate, a = playhead_rate(wd, 1.5)
            wd.script("document.querySelector('.sonvex-preview [aria-label=Stop]').click()")
            seek = json.loads(stored)["sections"]["preview"]["seek"]
            check(a is not None and seek < a < preview["region"]["end"],
                  "it plays on from the restored place inside the region (%s s, from %.2f s)" % (a, seek))
            check(rate is not None and abs(rate - 1.5) < 0.2, "at 1.5 times the speed (the playhead moves %s s a second; read %s)" % (rate, playhead_rate.readings))
            freq, level = tone_measure(rec.samples)
            check(abs(freq - expected) < expected * 0.02,
                  "the restored file plays with its pitch (%.1f Hz for %.1f Hz, %.1f dBFS)" % (freq, expected, level))
        finally:
            second.stop()

        # A snapshot 31 minutes old is ignored and removed; speed and pitch start from their defaults.
        stale = json.loads(stored)
        stale["ts"] = int(time.time() * 1000) - 31 * 60 * 1000
        with open(snapshot_path, "w") as f:
            f.write(json.dumps(stale))
        third = AppSession(tmp, "health-recovery", same_data, library=existing_library(app.files))
        try:
            if not third.start():
                return
            wd = third.wd
            reaped = wait_until(lambda: web_records(data_dir, "app.recovery_reap"), 30)
            check(bool(reaped) and reaped[-1]["fields"].get("reason") == "stale",
                  "the stale snapshot is reaped as stale (%s)" % (reaped and reaped[-1]["fields"]))
            check(wait_until(lambda: not os.path.exists(snapshot_path), 10) is True, "and its file is removed")
            wd.wait_for("return document.querySelectorAll('[data-file-id]').length > 0", 30)
            state = wd.script("return {query: document.querySelector('input[aria-label=Search]').value,"
                              " file: !!document.querySelector('.sonvex-preview'),"
                              " rate: localStorage.getItem('sonvex-rate'), pitch: localStorage.getItem('sonvex-pitch-shift')}")
            check(state == {"query": "", "file": False, "rate": None, "pitch": None},
                  "nothing is restored and speed and pitch start from their defaults (%s)" % state)
        finally:
            third.stop()
    except Exception as e:
        check_raised("recovery session", e)
    finally:
        if pulse_stopped:
            os.kill(pulse, signal.SIGCONT)
        end_pids(relaunched)
        app.stop()


CASES = [case_health_startup_fault_screen, case_health_startup_fault_reasons,
         case_health_fault_screen_tooltip_leaves_it_drawn, case_health_output_device_gone,
         case_health_starts_while_the_sound_server_answers_nothing, case_health_sound_server_away_and_back,
         case_health_source_stall,
         case_health_recovery_restart]
