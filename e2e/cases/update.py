"""The self-update in the real window, on a copy of the bundle in a temporary folder: a feed on
127.0.0.1 made by scripts/release with a test key offers 1.0.3; the dialog opens with the offer and
its notes (markup shown as text), takes the consent, shows the download's progress, installs; the
program relaunches from the new bundle (a marker file only the new bundle carries) and its search
service starts again."""
import base64
import functools
import http.server
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import threading
import time

from harness.core import *  # noqa: F401,F403
from harness.ui import *  # noqa: F401,F403

ORDER = 60

MARKER = os.path.join("resources", "e2e-new-bundle")
NOTES = "# Sonvex Ornit 1.0.3\n- **Faster** search\n- <b>not bold</b> <img src=x onerror=alert(1)>\n"
# The archive is sent in pieces with pauses, so the download takes a few seconds and its progress
# can be seen between the 8 MiB steps the page publishes.
PIECE = 1024 * 1024
PAUSE_S = 0.08


class ThrottledFeed(http.server.SimpleHTTPRequestHandler):
    def copyfile(self, source, outputfile):
        while True:
            piece = source.read(PIECE)
            if not piece:
                return
            outputfile.write(piece)
            if self.path.endswith(".tar.gz"):
                time.sleep(PAUSE_S)

    def log_message(self, *args):
        pass


def process_info(pid):
    """(exe, parent pid, command line) of a live process, or None."""
    try:
        exe = os.readlink("/proc/%d/exe" % pid)
        with open("/proc/%d/status" % pid) as f:
            ppid = int(next(line.split()[1] for line in f if line.startswith("PPid:")))
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            argv = [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
        return exe, ppid, argv
    except (OSError, StopIteration, ValueError):
        return None


def end_pid(pid):
    try:
        os.kill(pid, signal.SIGTERM)
    except OSError:
        return
    end = time.monotonic() + 10
    while time.monotonic() < end and process_info(pid):
        time.sleep(0.1)
    try:
        os.kill(pid, signal.SIGKILL)
    except OSError:
        pass


def case_update_installs_and_relaunches(tmp):
    print("== self-update: offer, notes, consent, download progress, install, relaunch from the new bundle")
    name = "update"
    work = os.path.join(tmp, name + "-files")
    apps = os.path.join(work, "apps")
    bundle = os.path.join(apps, "Sonvex Ornit")  # a copy: build/bundle itself is never replaced
    program = os.path.join(bundle, "sonvex-ornit")
    os.makedirs(apps)
    shutil.copytree(os.path.dirname(APP), bundle, symlinks=True)
    # The release: the same build plus a marker only the new tree carries.
    source = os.path.join(work, "new-bundle")
    shutil.copytree(os.path.dirname(APP), source, symlinks=True)
    with open(os.path.join(source, MARKER), "w") as f:
        f.write("1.0.3\n")

    subprocess.run(["minisign", "-G", "-W", "-f", "-p", os.path.join(work, "test.pub"), "-s",
                    os.path.join(work, "test.key")], check=True, capture_output=True)
    served = os.path.join(work, "served")
    feed = os.path.join(served, "updates", "ornit-1")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(ThrottledFeed, directory=served))
    port = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()
    with open(os.path.join(work, "notes.md"), "w") as f:
        f.write(NOTES)
    env = dict(os.environ, RELEASE_BUNDLE=source, RELEASE_NOTES=os.path.join(work, "notes.md"),
               RELEASE_BASE_URL="http://127.0.0.1:%d/updates/ornit-1/" % port)
    subprocess.run([os.path.join(ROOT, "scripts", "release"), "1.0.3", os.path.join(work, "test.key"), feed],
                   check=True, env=env, capture_output=True)

    # The compiled configuration, with the updater pointed at the local feed and the test key; the
    # binding rewrites the channel feed ".../ornit/latest.json" to ".../ornit-1/latest.json".
    with open(os.path.join(ROOT, "host", "context", "config.json")) as f:
        config = json.load(f)
    with open(os.path.join(work, "test.pub"), "rb") as f:
        pubkey = base64.b64encode(f.read()).decode()
    config["plugins"]["updater"].update({
        "endpoints": ["http://127.0.0.1:%d/updates/ornit/latest.json" % port],
        "pubkey": pubkey,
        "dangerousInsecureTransportProtocol": True,
    })
    with open(os.path.join(work, "config.json"), "w") as f:
        json.dump(config, f)

    # The relaunched program runs without the test switches, so the case's data directory is the
    # one it finds by itself.
    data = os.path.join(tmp, name, "data", "app.sonvex.ornit")
    app = AppSession(tmp, name, {"SONVEX_TEST_CONFIG": os.path.join(work, "config.json"),
                                 "SONVEX_TEST_DATA_DIR": data}, app=program)
    relaunched = None
    try:
        if not app.start():
            return
        wd = app.wd
        if not app.choose_library_and_index():
            return
        first = case_pids_of(app.base, program, "SONVEX_TEST_DATA_DIR")

        headline = wd.wait_for("var d = document.querySelector('[role=dialog][aria-label=\"Software update\"]');"
                               "var h = d && d.querySelector('.sonvex-update-headline');"
                               "return h ? h.textContent : null", 30)
        if not check(headline == "Sonvex Ornit v1.0.3 is available — you have v1.0.2.",
                     "the start-up check finds 1.0.3 and the dialog opens with the offer (%r)" % headline):
            for name_ in ("sonvex-web.log", "sonvex-host.log"):
                with open(os.path.join(data, "diagnostics", name_)) as f:
                    for line in f:
                        if "updater" in line:
                            print("  | " + line.strip()[:400])
        notes = wd.script("var n = document.querySelector('.sonvex-update-notes');"
                          "return n ? {text: n.textContent, strong: (n.querySelector('strong') || {}).textContent,"
                          " markup: n.querySelectorAll('b, img').length} : null") or {}
        check("<b>not bold</b> <img src=x onerror=alert(1)>" in notes.get("text", "") and notes.get("markup") == 0
              and notes.get("strong") == "Faster",
              "the release notes are shown, their markup as plain text (%r)" % notes)
        button = wd.script("var b = document.querySelector('.sonvex-update-button');"
                           "return b ? b.getAttribute('aria-label') : null")
        check(button == "Update available", "the header button says an update is available (%r)" % button)
        screenshot(wd, "update-offer.png")

        download = "document.querySelector('.sonvex-update-consent .sonvex-primary-button')"
        check(wd.script("return %s.disabled" % download) is True, "the download waits for the consent box")
        find(wd, ".sonvex-update-agree input").click()
        check(wd.script("return %s.disabled" % download) is False, "ticking the box allows the download")
        find(wd, ".sonvex-update-consent .sonvex-primary-button").click()

        # Watch the dialog's bar and the header's ring until the download is verified.
        seen_bar, seen_ring, ready, pictured = set(), set(), None, None
        end = time.monotonic() + 120
        while time.monotonic() < end and not ready:
            state = wd.script(
                "var bar = document.querySelector('.sonvex-update-bar > div');"
                "var ring = document.querySelector('.sonvex-update-ring text');"
                "var line = Array.prototype.find.call(document.querySelectorAll('.sonvex-update-line'),"
                "  function (p) { return p.textContent.indexOf('Update downloaded and verified') === 0; });"
                "return {bar: bar ? bar.style.width : null, ring: ring ? ring.textContent : null,"
                " ready: line ? line.textContent : null}") or {}
            if state.get("bar"):
                seen_bar.add(state["bar"])
            if state.get("ring"):
                seen_ring.add(state["ring"])
            if len(seen_bar) == 2 and not pictured:
                pictured = screenshot(wd, "update-downloading.png")
            ready = state.get("ready")
            time.sleep(0.05)
        partial = [w for w in seen_bar if 0 < float(w.rstrip("%")) < 100]
        check(bool(partial), "the dialog's bar shows the download part way (%s)" % sorted(seen_bar))
        check(any(r.endswith("%") and 0 < int(r[:-1]) < 100 for r in seen_ring),
              "the header's ring counts the download's percent (%s)" % sorted(seen_ring))
        check(ready == "Update downloaded and verified. Sonvex Ornit will close, install, and reopen on v1.0.3.",
              "the download ends verified and ready to install (%r)" % ready)

        find(wd, ".sonvex-update-buttons .sonvex-primary-button").click()
        installing = wd.wait_for("return document.body.textContent.indexOf('Installing — Sonvex Ornit will restart"
                                 " itself in a moment') >= 0", 10)
        check(installing is True, "the dialog shows the install")

        # The old program exits; the helper starts the program at the bundle's path again.
        def new_program():
            pids = [p for p in case_pids_of(app.base, program, "SONVEX_TEST_DATA_DIR") if p not in first]
            return pids[0] if pids else None
        relaunched = wait_until(new_program, 90)
        check(relaunched is not None, "the program starts again after the install")
        if not relaunched:
            return
        exe, _, argv = process_info(relaunched) or (None, None, [])
        check(exe == program and os.path.exists(os.path.join(os.path.dirname(exe), MARKER)),
              "it runs from the new bundle, which carries the marker (%s)" % exe)
        check(argv[1:] == [], "it starts as a user's launch would, with no test switch (%s)" % argv)
        check(sorted(os.listdir(apps)) == ["Sonvex Ornit"], "nothing is left beside the bundle (%s)" % os.listdir(apps))
        check(not any(process_info(p) for p in first), "the old program has ended")

        def new_service():
            for pid in sidecar_pids_of(app.base, program):
                info = process_info(pid)
                if info and info[1] == relaunched:
                    return pid
            return None
        service = wait_until(new_service, 60)
        check(service is not None, "the relaunched program starts its search service from the new bundle")
        check(bool(wait_until(lambda: window_ids(app.env, "Sonvex Ornit"), 30)), "the relaunched program shows its window")
        # The token the preparation left is read (and removed) by the new service as it starts: it
        # records whether its predecessor was stopped in order.
        def stopped_cleanly():
            try:
                db = sqlite3.connect("file:%s?mode=ro" % os.path.join(data, "sonvex-index.sqlite3"), uri=True)
                try:
                    rows = dict(db.execute("SELECT key, value FROM state WHERE key = 'previous_exit_clean'"))
                finally:
                    db.close()
            except sqlite3.Error:
                return None
            return rows.get("previous_exit_clean") == "1" and not os.path.exists(os.path.join(data, ".ingest_clean_exit"))
        check(bool(wait_until(stopped_cleanly, 20)),
              "the new search service finds its predecessor was stopped in order for the update")
        with open(os.path.join(data, "diagnostics", "sonvex-host.log")) as f:
            events = [json.loads(line).get("event") for line in f if line.strip()]
        check(events.count("app.start") == 2 and "updater.prepare" in events and "updater.relaunch" in events,
              "the host's log holds the preparation, the relaunch and a second start")
    except Exception as e:
        check_raised("update session", e)
    finally:
        if relaunched:
            end_pid(relaunched)
        app.stop()
        server.shutdown()
        server.server_close()
        shutil.rmtree(work, ignore_errors=True)


CASES = [case_update_installs_and_relaunches]
