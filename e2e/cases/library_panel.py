"""Property filters, the library management panel and the models heal's status in the real window:
filter chips narrow a browse and a search, Control+Shift+X clears them; F stars the focused row and
Control+C copies two selected rows as two files; from the panel a second library is added and
indexed, disabled, enabled and removed, a reindex is stopped, a diagnostics bundle is exported; a
heal driven by a local model feed shows its progress in the status line."""
import base64
import json
import os
import shutil
import subprocess
import threading
import time
import urllib.parse
import zipfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from harness.core import *  # noqa: F401,F403
from harness.ui import *  # noqa: F401,F403
from harness.audio import clipboard_uris, press_key, row_of
from harness.life import bundle_without_models
from cases.library_sidebar import control_click, service_call, wait_names

ORDER = 45

CONTROL, SHIFT, ENTER = "\ue009", "\ue008", "\ue007"


def tone(path, rate, channels, seconds, hz):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run(["sox", "-n", "-r", str(rate), "-c", str(channels), "-b", "16", path, "synth", str(seconds),
                    "sine", str(hz)], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def property_name(rate, channels, seconds):
    return "tone_%dk_%s_%s.wav" % (rate // 1000, "mono" if channels == 1 else "stereo",
                                    "short" if seconds < 1 else "long")


PROPERTIES = [(rate, ch, sec) for rate in (44100, 48000) for ch in (1, 2) for sec in (0.5, 2.0)]
ALL_TONES = sorted(property_name(*p) for p in PROPERTIES)


def make_property_library(root):
    """Eight tones: 44.1 or 48 kHz, mono or stereo, half a second or two seconds."""
    for i, (rate, ch, sec) in enumerate(PROPERTIES):
        tone(os.path.join(root, "Tones", property_name(rate, ch, sec)), rate, ch, sec, 300 + 110 * i)
    return len(PROPERTIES)


def chord(wd, *keys):
    """Presses the keys together, in order, and lets go in reverse."""
    actions = [{"type": "keyDown", "value": k} for k in keys] + [{"type": "keyUp", "value": k} for k in reversed(keys)]
    wd.s("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
    wd.s("DELETE", "/actions")


def click_text(wd, scope, text):
    """Clicks the button under `scope` whose text is `text` (by script: some show only under the pointer)."""
    return wd.script("var bs = document.querySelectorAll(arguments[0] + ' button');"
                     "for (var i = 0; i < bs.length; i++) if (bs[i].textContent.trim() === arguments[1]) {"
                     "  if (bs[i].disabled) return 'disabled'; bs[i].click(); return true; }"
                     "return false;", scope, text)


def text_of(wd, css):
    return wd.script("var e = document.querySelector(arguments[0]); return e ? e.textContent : null", css)


def set_up_library(app, paths, count):
    wd = app.wd
    if not check(wd.wait_for("return !!document.querySelector('[data-testid=setup-screen]')", 60) is True,
                 "a first run shows the setup screen"):
        return False
    reply = service_call(wd, "POST", "/library/setup", {"paths": paths})
    if not check(bool(reply) and reply.get("success") is True, "the library is set up (%s)" % reply):
        return False
    return check(wait_count(wd, count, 120), "indexing ends and the main screen counts all %d files" % count)


def browse_total(wd, n, timeout=20):
    """The results pane counts n files in all ("Showing 100 of n files")."""
    return wd.wait_for("return /Showing [0-9,]+ of %s files/.test(document.body.textContent)" % format(n, ","),
                       timeout) is True


def wait_count(wd, count, timeout=60):
    return wd.wait_for("var n = document.querySelector('.sonvex-file-count');"
                       "return !document.querySelector('.sonvex-status-ingest [data-testid=ingest-chip]') && !!n"
                       "  && n.textContent.replace(/[^0-9]/g, '') === '%d'" % count, timeout) is True


def case_filters_favourite_and_multi_copy(tmp):
    print("== property filters narrow a browse and a search, Ctrl+Shift+X clears them; F stars the focused row;"
          " Ctrl+C copies two selected rows as two files")
    app = AppSession(tmp, "filters", library=make_property_library)
    try:
        if not app.start() or not set_up_library(app, [app.library], app.files):
            return
        wd = app.wd
        names, ok = wait_names(wd, ALL_TONES)
        check(ok, "browsing lists all eight tones (%s)" % names)

        find(wd, "button[aria-label=Filters]").click()
        check(wd.wait_for("return !!document.querySelector('[role=dialog][aria-label=\"Search filters\"]')", 5) is True,
              "the Filters button opens the filter popover")
        click_text(wd, "[aria-label='Search filters']", "44.1k")
        names, ok = wait_names(wd, [n for n in ALL_TONES if "_44k_" in n])
        check(ok, "44.1 kHz only narrows the browse (%s)" % names)
        click_text(wd, "[aria-label='Search filters']", "Mono")
        names, ok = wait_names(wd, ["tone_44k_mono_long.wav", "tone_44k_mono_short.wav"])
        check(ok, "mono only narrows it further (%s)" % names)
        find(wd, "input[aria-label='Max duration seconds']").type("1" + ENTER)
        names, ok = wait_names(wd, ["tone_44k_mono_short.wav"])
        check(ok, "shorter than 1 s leaves the one short mono 44.1 kHz tone (%s)" % names)
        chips = wd.script("return Array.prototype.map.call(document.querySelectorAll('.sonvex-chips-left .sonvex-chip'),"
                          " function (c) { return c.textContent; })")
        check(chips == ["44.1 kHz", "Mono", "≤ 0m 01s", "Clear filters"], "the chip row shows the three filters (%s)" % chips)
        badge = text_of(wd, ".sonvex-filters-badge")
        check(badge == "3", "the Filters button counts three groups (%r)" % badge)
        screenshot(wd, "filter-popover.png")
        press_key(wd, "\ue00c")  # Escape
        check(wd.wait_for("return !document.querySelector('[aria-label=\"Search filters\"]')"
                          " && document.activeElement === document.querySelector('button[aria-label=Filters]')", 5)
              is True, "Escape closes the popover and gives the focus back to its button")

        # A chip's x lifts that filter alone.
        find(wd, "button[aria-label='Remove Mono filter']").click()
        names, ok = wait_names(wd, ["tone_44k_mono_short.wav", "tone_44k_stereo_short.wav"])
        check(ok, "removing the Mono chip brings the short stereo tone back (%s)" % names)
        find(wd, "button[aria-label=Filters]").click()
        click_text(wd, "[aria-label='Search filters']", "Mono")
        press_key(wd, "\ue00c")

        search_for(wd, "tone")
        names, ok = wait_rows(wd, lambda n: n == ["tone_44k_mono_short.wav"])
        check(ok, "a search keeps to the filters (%s)" % names)
        chord(wd, CONTROL, SHIFT, "x")
        names, ok = wait_rows(wd, lambda n: sorted(n) == ALL_TONES)
        check(ok, "Ctrl+Shift+X clears the filters: the search finds every tone again (%s)" % names)
        check(wd.script("return document.querySelectorAll('.sonvex-chips-left .sonvex-chip').length") == 0,
              "no filter chip is left")
        check(click_clear_search(wd, app.base), "the search settles and shows its Clear button")
        names, ok = wait_names(wd, ALL_TONES)
        check(ok and not wd.script("return !!document.querySelector('.sonvex-query-clear')"),
              "clearing the search browses every tone again (%s)" % names)

        # F stars the row the arrow keys reached (no file is selected).
        wd.script("document.activeElement && document.activeElement.blur && document.activeElement.blur()")
        press_key(wd, "\ue015")  # ArrowDown
        focused = wd.wait_for("var r = document.querySelector('[role=listbox] [data-focused]');"
                              "return r ? r.getAttribute('data-file-id') : null", 5)
        first = row_names(wd)[0]
        check(focused is not None and not wd.script("return !!document.querySelector('.sonvex-preview')"),
              "ArrowDown focuses the first row without selecting a file")
        press_key(wd, "f")
        star = "[role=listbox] [data-file-id='%s'] .sonvex-row-star" % focused
        check(wd.wait_for("var s = document.querySelector(%s); return s && s.getAttribute('aria-pressed') === 'true'"
                          % json.dumps(star), 5) is True, "F stars the focused row")
        stored = wait_until(lambda: [os.path.basename(p) for p in
                                     (service_call(wd, "GET", "/favorites").get("data") or {}).get("paths", [])], 5)
        check(stored == [first], "the search service keeps the star of %s (%s)" % (first, stored))

        # Two rows selected, then Control+C: two files on the clipboard.
        a, b = "tone_44k_mono_long.wav", "tone_48k_stereo_short.wav"
        find(wd, "[role=listbox] [data-file-id='%s'] .sonvex-row-name-text" % row_of(wd, a)).click()
        wd.wait_for("return !!document.querySelector('.sonvex-preview')", 10)
        control_click(wd, "[role=listbox] [data-file-id='%s'] .sonvex-row-name-text" % row_of(wd, b))
        selected = wd.wait_for("return document.body.textContent.indexOf('2 selected') >= 0", 5)
        check(selected is True, "Control-click adds a second row to the selection")
        wd.script("document.activeElement && document.activeElement.blur && document.activeElement.blur();"
                  "window.getSelection().removeAllRanges()")
        chord(wd, CONTROL, "c")
        uris = wait_until(lambda: (lambda u: u if len(u) == 2 else None)(clipboard_uris(app.env)), 30) or []
        files = [urllib.parse.unquote(urllib.parse.urlparse(u).path) for u in uris]
        check(len(files) == 2 and all(os.path.isfile(f) and open(f, "rb").read(4) == b"RIFF" for f in files),
              "Ctrl+C puts two WAV files on the clipboard (%s)" % files)
        stems = sorted(n[:-4] for n in (a, b))
        check(all(any(stem in os.path.basename(f) for f in files) for stem in stems),
              "one for each selected row (%s)" % [os.path.basename(f) for f in files])
    except Exception as e:
        check_raised("filters session", e)
    finally:
        app.stop()


def case_library_panel(tmp):
    print("== the library panel: add and index a second library, disable and enable it, stop a reindex,"
          " remove the library, export a diagnostics bundle")
    exports = os.path.join(tmp, "panel-exports")
    os.makedirs(exports, exist_ok=True)
    bundle = os.path.join(exports, "support-bundle.zip")
    # Indexing pauses between batches of 64 files, so its progress can be seen and a reindex stopped.
    app = AppSession(tmp, "panel", {"SONVEX_DEV_SIDECAR_INDEX_BATCH_PAUSE_MS": "2500", DIALOG_ANSWER_ENV: bundle})
    # More than one batch, so the pause between them shows the progress.
    second, extra = os.path.join(app.base, "Second"), 70
    for i in range(extra):
        sox(os.path.join(second, "Hits", "hit_%02d.wav" % i), 0.3, "sine", 900 + 10 * i)
    try:
        if not app.start() or not set_up_library(app, [app.library], app.files):
            return
        wd = app.wd
        panel = "[role=dialog][aria-label='Library management']"
        find(wd, ".sonvex-file-count").click()
        hardware = wd.wait_for("var h = document.querySelector('[data-testid=panel-hardware]'); return h && h.textContent", 10)
        check(bool(hardware) and "CPU only" in hardware and "No acceleration" in hardware,
              "the panel shows the hardware the search service reports (%r)" % hardware)
        rows = wd.script("return Array.prototype.map.call(document.querySelectorAll('[data-library-root]'),"
                         " function (r) { return r.getAttribute('data-library-root'); })")
        check(rows == [app.library], "it lists the one library (%s)" % rows)
        screenshot(wd, "library-panel.png")

        find(wd, "input[aria-label='Library folder path']").type(second)
        click_text(wd, panel, "Add & Index")
        chip = wd.wait_for("var c = document.querySelector('[data-testid=ingest-chip]'); return c ? c.textContent : null", 20)
        check(bool(chip), "adding a library starts indexing, shown in the status line (%r)" % chip)
        check(wd.wait_for("return !!Array.prototype.find.call(document.querySelectorAll(arguments[0] + ' button'),"
                          " function (b) { return b.textContent === 'Stop Index'; })".replace("arguments[0]", json.dumps(panel)),
                          10) is True, "the panel offers Stop Index while indexing")
        screenshot(wd, "status-line-indexing.png")
        total = app.files + extra
        check(wait_count(wd, total, 120), "the second library is indexed: %d files" % total)
        rows = wd.script("return Array.prototype.map.call(document.querySelectorAll('[data-library-root]'),"
                         " function (r) { return r.getAttribute('data-library-root'); })")
        check(rows == [app.library, second], "the panel lists both libraries (%s)" % rows)

        second_row = "%s [data-library-root=%s]" % (panel, json.dumps(second))
        check(browse_total(wd, total), "browsing counts both libraries")
        check(click_text(wd, second_row, "Disable") is True, "the second library's Disable is there")
        tag = wd.wait_for("var r = document.querySelector(%s);"
                          "return r && r.textContent.indexOf('disabled') >= 0" % json.dumps(second_row), 10)
        check(tag is True, "a disabled library is tagged")
        check(browse_total(wd, app.files), "its files leave browsing")
        check(click_text(wd, second_row, "Enable") is True, "a disabled library offers Enable")
        check(browse_total(wd, total), "enabled again, its files are back")

        # A full reindex runs, and stops after its current batch.
        wd.script("var c = Array.prototype.find.call(document.querySelectorAll(arguments[0] + ' label'),"
                  " function (l) { return l.textContent.indexOf('Force full re-index') >= 0; }); c.querySelector('input').click();",
                  panel)
        check(click_text(wd, panel, "Reindex") is True, "Reindex is offered")
        stop = wd.wait_for("return !!Array.prototype.find.call(document.querySelectorAll(%s),"
                           " function (b) { return b.textContent === 'Stop Index' && !b.disabled; })"
                           % json.dumps(panel + " button"), 20)
        check(stop is True, "the reindex runs (Stop Index is offered)")
        click_text(wd, panel, "Stop Index")
        stopping = wd.wait_for("var c = document.querySelector('[data-testid=ingest-chip]');"
                               "return c && c.textContent.indexOf('Stopping after current batch') >= 0", 5)
        check(stopping is True, "the status line says it stops after the current batch")
        ended = wd.wait_for("return !document.querySelector('[data-testid=ingest-chip]')", 30)
        log = (service_call(wd, "GET", "/library/status").get("data") or {}).get("log") or []
        check(ended is True and any(l.startswith("Indexing stopped") for l in log),
              "the reindex stops early (%s)" % [l for l in log if "stopped" in l or "complete" in l][-2:])

        # Removing the second library: asked first, then the status line reports it.
        wd.script("document.querySelector(arguments[0] + ' button[aria-label^=Remove]').click()", second_row)
        confirm = wd.wait_for("var r = document.querySelector('[data-testid=confirm-remove-row]'); return r && r.textContent", 5)
        check(bool(confirm) and "Remove this library?" in confirm, "removing asks first (%r)" % confirm)
        click_text(wd, "[data-testid=confirm-remove-row]", "Yes")
        notice = wd.wait_for("var n = document.querySelector('[data-testid=removal-notice][data-phase=done]');"
                             "return n ? n.textContent : null", 30)
        check(notice is not None and "Second" in notice and "%d files left the index." % extra in notice,
              "the status line reports the removal (%r)" % notice)
        check(wd.wait_for("return !document.querySelector(%s)" % json.dumps(panel), 5) is True,
              "the panel closes once the library is removed")
        paths = (service_call(wd, "GET", "/library/setup").get("data") or {}).get("paths")
        check(paths == [app.library], "only the first library is left (%s)" % paths)

        # A diagnostics bundle to the place the save dialog answered.
        find(wd, ".sonvex-file-count").click()
        wd.wait_for("return !!document.querySelector(%s)" % json.dumps(panel), 5)
        wd.script("var c = Array.prototype.find.call(document.querySelectorAll(arguments[0] + ' label'),"
                  " function (l) { return l.textContent.indexOf('Include library folder names') >= 0; });"
                  " c.querySelector('input').click();", panel)
        click_text(wd, panel, "Export diagnostics…")
        message = wd.wait_for("var m = document.querySelector('[data-testid=export-message]'); return m && m.textContent", 30)
        check(message == "Saved support-bundle.zip", "the export reports the saved file (%r)" % message)
        names = []
        try:
            with zipfile.ZipFile(bundle) as z:
                check(z.testzip() is None, "the bundle is a valid ZIP archive")
                names = z.namelist()
                manifest = json.loads(z.read("manifest.json"))
        except (OSError, zipfile.BadZipFile, KeyError, ValueError) as e:
            manifest = {"error": str(e)}
        check(names[:1] == ["manifest.json"] and "config.redacted.json" in names and names[-1] == "health.json"
              and any(n.startswith("logs/") for n in names), "it holds the manifest, logs, configuration and health (%s)" % names)
        check(isinstance(manifest, dict) and "error" not in manifest, "its manifest reads as JSON")
    except Exception as e:
        check_raised("library panel session", e)
    finally:
        app.stop()


class ModelFeed:
    """A model feed on 127.0.0.1: the files scripts/models-feed wrote, under /dl/. While `down`, the
    manifest answers 503; the archive goes out in small slices, slowly enough to be watched."""

    def __init__(self, root):
        self.root, self.down, self.requests = root, True, []
        feed = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                feed.requests.append(self.path)
                rel = self.path[4:] if self.path.startswith("/dl/") else ""
                full = os.path.realpath(os.path.join(feed.root, rel))
                if feed.down and rel.endswith("manifest.json"):
                    self.send_response(503)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if not rel or not full.startswith(feed.root + os.sep) or not os.path.isfile(full):
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                with open(full, "rb") as f:
                    body = f.read()
                start = 0
                tag = '"v%d"' % len(body)
                rng = self.headers.get("Range", "")
                if rng.startswith("bytes=") and rng.endswith("-") and self.headers.get("If-Range", tag) == tag:
                    start = int(rng[6:-1])
                self.send_response(206 if start else 200)
                self.send_header("ETag", tag)
                self.send_header("Content-Length", str(len(body) - start))
                if start:
                    self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(body) - 1, len(body)))
                self.end_headers()
                slow = rel.endswith(".tar.gz")
                try:
                    for at in range(start, len(body), 32768):
                        self.wfile.write(body[at:at + 32768])
                        if slow:
                            time.sleep(0.1)
                except OSError:
                    pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self):
        return "http://127.0.0.1:%d/dl" % self.server.server_address[1]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def case_models_heal_in_status_line(tmp):
    print("== a models heal driven by a local feed: the fault with Retry download, then the download's progress"
          " in the status line")
    work = os.path.join(tmp, "heal-feed")
    models = os.path.join(ROOT, "sidecar", "models")
    model_set = os.path.join(work, "model-set")
    shutil.copytree(models, model_set, ignore=shutil.ignore_patterns(".sonvex-models-version"))
    os.makedirs(os.path.join(model_set, "weights"), exist_ok=True)
    with open(os.path.join(model_set, "weights", "w.bin"), "wb") as f:
        f.write(os.urandom(2_400_000))  # incompressible: about 8 s at the feed's pace
    pub, sec = os.path.join(work, "test.pub"), os.path.join(work, "test.key")
    subprocess.run(["minisign", "-G", "-W", "-f", "-p", pub, "-s", sec], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    feed_root = os.path.join(work, "feed")
    subprocess.run([os.path.join(ROOT, "scripts", "models-feed"),
                    os.path.join(feed_root, "models", "sonvex-models-v1"), sec, model_set],
                   check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(ROOT, "host", "context", "config.json")) as f:
        config = json.load(f)
    with open(pub, "rb") as f:
        config["plugins"]["updater"]["pubkey"] = base64.b64encode(f.read()).decode()
    config_path = os.path.join(work, "config.json")
    with open(config_path, "w") as f:
        json.dump(config, f)

    feed = ModelFeed(os.path.realpath(feed_root))
    app = AppSession(tmp, "heal", {"SONVEX_TEST_CONFIG": config_path, "SONVEX_MODELS_BASE_URL": feed.url()},
                     library=make_property_library, app=bundle_without_models(os.path.join(tmp, "heal")))
    # Models from an older release in the data directory: the start-up heal finds the feed down
    # and the service starts on them.
    stable = os.path.join(app.env["SONVEX_TEST_DATA_DIR"], "models")
    shutil.copytree(models, stable)
    with open(os.path.join(stable, ".sonvex-models-version"), "w") as f:
        f.write("sonvex-models-v0")
    try:
        if not app.start() or not set_up_library(app, [app.library], app.files):
            return
        wd = app.wd
        fault = wd.wait_for("var a = document.querySelector('[data-alert-id=models-heal-fault]');"
                            "return a ? a.textContent : null", 30)
        check(fault is not None and fault.startswith("Sound-matching models are outdated"),
              "the status line shows the heal's fault (%r)" % fault)
        find(wd, "[data-alert-id=models-heal-fault]").click()
        retry = wd.wait_for("return !!Array.prototype.find.call(document.querySelectorAll('[aria-label=\"Status detail\"] button'),"
                            " function (b) { return b.textContent === 'Retry download'; })", 5)
        check(retry is True, "its detail offers Retry download")
        feed.down = False
        click_text(wd, "[aria-label='Status detail']", "Retry download")
        progress = wd.wait_for("var a = document.querySelector('[data-alert-id=models-heal-progress]');"
                               "return a && / KB \\/ | MB \\/ /.test(a.textContent) ? a.textContent : null", 30)
        check(progress is not None and progress.startswith("Restoring sound-matching models"),
              "the status line shows the download with its byte counts (%r)" % progress)
        check(wd.script("return !!Array.prototype.find.call(document.querySelectorAll("
                        "'[data-alert-id=models-heal-progress] button'), function (b) { return b.textContent === 'Cancel'; })")
              is True, "with a Cancel button while downloading")
        screenshot(wd, "status-line-heal.png")
        later = wd.wait_for("var a = document.querySelector('[data-alert-id=models-heal-progress]');"
                            "return a && a.textContent !== %s ? a.textContent : null" % json.dumps(progress), 15)
        check(later is not None, "the progress moves on (%r)" % later)
        healed = wd.wait_for("return !document.querySelector('[data-alert-id=models-heal-progress]')"
                             " && !document.querySelector('[data-alert-id=models-heal-fault]')", 60)
        marker = open(os.path.join(stable, ".sonvex-models-version")).read().strip() if os.path.exists(
            os.path.join(stable, ".sonvex-models-version")) else None
        check(healed is True and marker == "sonvex-models-v1",
              "the heal ends: the status line is clear and the new models are in place (%s)" % marker)
    except Exception as e:
        check_raised("models heal session", e)
    finally:
        app.stop()
        feed.close()


CASES = [case_filters_favourite_and_multi_copy, case_library_panel, case_models_heal_in_status_line]
