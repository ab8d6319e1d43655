"""The interface road shared by the cases: generated libraries, page elements, screenshots, the
results list, and one application window with its own data directory (AppSession)."""
import json
import os
import re
import subprocess
import time

from harness.core import *  # noqa: F401,F403

def sox(path, *effects):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run(["sox", "-n", "-r", "22050", "-c", "1", "-b", "16", path, "synth"] + [str(e) for e in effects],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_library(root):
    """A small library whose groups differ by name and by sound; answers the file count."""
    n = 0
    for i in range(4):
        # Bright, short, ringing hits.
        sox(os.path.join(root, "Impacts", "metal_impact_%02d.wav" % i), 0.5, "square", 2600 + 150 * i,
            "sine", 3900 + 100 * i, "fade", "q", 0, 0.5, 0.48)
        # Dull, low thumps.
        sox(os.path.join(root, "Impacts", "wood_impact_%02d.wav" % i), 0.5, "sine", 140 + 10 * i,
            "fade", "q", 0, 0.5, 0.45)
        sox(os.path.join(root, "Ambience", "rain_loop_%02d.flac" % i), 1.0, "whitenoise", "vol", 0.3)
        sox(os.path.join(root, "Tones", "sine_%d.wav" % (440 + 110 * i)), 1.0, "sine", 440 + 110 * i)
        n += 4
    for i in range(FILLER_FILES):
        sox(os.path.join(root, "Room", "room_tone_%03d.wav" % i), 1.0, "brownnoise", "vol", 0.2)
        n += 1
    return n


# WebDriver's key codes.
NULL_KEY, BACKSPACE, CONTROL = "\ue000", "\ue003", "\ue009"


class Element:
    def __init__(self, wd, ref):
        self.wd, self.ref = wd, ref

    def click(self):
        self.wd.s("POST", "/element/%s/click" % self.ref, {})

    def clear(self):
        self.wd.s("POST", "/element/%s/clear" % self.ref, {})

    def type(self, text):
        self.wd.s("POST", "/element/%s/value" % self.ref, {"text": text})


def find(wd, css):
    value = wd.s("POST", "/element", {"using": "css selector", "value": css})
    return Element(wd, list(value.values())[0])


def element_box(wd, css):
    """The first element matching `css` as [left, top, right, bottom] in the page, or None."""
    return wd.script("var e = document.querySelector(arguments[0]); if (!e) return null;"
                     "var b = e.getBoundingClientRect(); return [b.left, b.top, b.right, b.bottom];", css)


def screenshot(wd, name):
    import base64
    # Once the page has painted what the last change rendered: two frames on.
    wd.async_script("var done = arguments[0];"
                    "requestAnimationFrame(function () { requestAnimationFrame(function () { done(null); }); });")
    os.makedirs(ARTIFACTS, exist_ok=True)
    path = os.path.join(ARTIFACTS, name)
    with open(path, "wb") as f:
        f.write(base64.b64decode(wd.s("GET", "/screenshot")))
    print("  (screenshot %s)" % path)
    return path


# The list draws only the rows in view; under WebDriver it names all of its rows on the window.
ROWS_SCRIPT = ("var list = document.querySelector('[role=listbox]');"
               "var drawn = list ? Array.prototype.map.call(list.querySelectorAll('[data-file-id]'),"
               "  function (e) { return e.textContent; }) : [];"
               "return {all: list ? (window.__sonvexResultRows || []) : [], drawn: drawn};")


def row_names(wd):
    """The file names of the results list, in order: every row, drawn in view or not."""
    got = wd.script(ROWS_SCRIPT) or {}
    names, drawn = list(got.get("all") or []), got.get("drawn") or []
    if drawn:
        first = next((i for i, n in enumerate(names) if drawn[0].startswith(n)), None)
        if (first is None or len(names) - first < len(drawn)
                or not all(text.startswith(n) for text, n in zip(drawn, names[first:]))):
            return []  # the list has not drawn its newest rows yet
    return names


def wait_rows(wd, pred, timeout=20):
    end = time.monotonic() + timeout
    names = []
    while time.monotonic() < end:
        names = row_names(wd)
        if pred(names):
            return names, True
        time.sleep(0.1)
    return names, False


def sine_first(names):
    """The four sine files rank first (the default hybrid blend may add sound-alikes after them)."""
    return len(names) >= 4 and all(x.startswith("sine_") for x in names[:4])


SEARCH_STATE = "return window.__sonvexSearchState || null"


def click_clear_search(wd, base, timeout=30):
    """Clicks the search box's Clear button, which shows once the search has settled. The button is
    looked up and clicked in one script: between a query's change and its request the page may show
    the button for a moment and then its spinner. When it does not show, says what the page shows
    instead and what its log holds of the requests."""
    if wd.wait_for("var b = document.querySelector('.sonvex-query-clear');"
                   " if (!b || document.querySelector('.sonvex-query .sonvex-spinner')) return false;"
                   " b.click(); return true;", timeout):
        return True
    shown = wd.script("return {spinner: !!document.querySelector('.sonvex-query .sonvex-spinner'),"
                      " query: (document.querySelector('input[aria-label=Search]') || {}).value,"
                      " overlay: (document.querySelector('.sonvex-query-overlay') || {}).textContent,"
                      " state: window.__sonvexSearchState || null}")
    records = [r for r in read_web_log(base)
               if r.get("event", "").startswith(("sidecar.", "request.", "search.")) or r.get("level") in ("WARN", "ERROR")]
    print("  (no Clear button after %d s: %s; the web log's request records: %s)" % (timeout, shown, records[-12:]))
    host = os.path.join(base, "app-data", "diagnostics", "sonvex-host.log")
    try:
        with open(host, errors="replace") as f:
            for line in f.readlines()[-15:]:
                print("  (host: %s)" % line.strip()[:300])
    except OSError:
        pass
    return False


def search_for(wd, text, timeout=30):
    """Types a text search and waits until the page has answered that search (rows replaced, no
    longer loading), so that what a case reads next belongs to it and not to the rows shown before.
    Answers whether it settled; a case that expects the search to fail reads the page itself."""
    before = enter_query(wd, text)
    settled = wd.wait_for("var s = window.__sonvexSearchState;"
                          " return !!s && s.query === arguments[0] && s.viewMode === 'text' && !s.loading"
                          " && s.resultsGeneration > arguments[1];", timeout, text, before)
    if not settled:
        print("  (the search for %r did not settle in %d s: %s)" % (text, timeout, wd.script(SEARCH_STATE)))
    return bool(settled)


def enter_query(wd, text):
    """Types a text search in place of what the field held, without waiting for its answer; the
    results generation the page showed before, to wait for a newer one."""
    # A search by example shows the example in place of the field; clearing brings the field back.
    wd.script("if (document.querySelector('[data-testid=example-box]')) {"
              "  Array.prototype.forEach.call(document.querySelectorAll('.sonvex-query button'), function (b) {"
              "    if (b.textContent === 'Clear') b.click(); }); }")
    wd.wait_for("return !!document.querySelector('input[aria-label=Search]')", 10)
    before = (wd.script(SEARCH_STATE) or {}).get("resultsGeneration", 0)
    field = find(wd, "input[aria-label=Search]")
    # Emptied with the keys a user presses (select all, Backspace), so the page hears it: WebDriver's
    # own clear sets the value under the page, which a render of the old query can put back before
    # the new text is typed onto it.
    field.type(CONTROL + "a" + NULL_KEY + BACKSPACE)
    wd.wait_for("var f = document.querySelector('input[aria-label=Search]'); return !!f && f.value === '';", 10)
    field.type(text)
    return before


class AppSession:
    """One application window under WebKitWebDriver with its own data directory and library."""

    def __init__(self, tmp, name, extra_env=None, library=None, answer_dialogs=True, app=None, wrap=None):
        self.app = app or APP  # the program to drive: the built bundle's unless a case brings a copy
        self.env, self.base = case_env(tmp, name)
        self.library = os.path.join(self.base, "Library")
        self.files = (library or make_library)(self.library)
        # Without an answer given up front, the real file dialog opens.
        if answer_dialogs:
            self.env[DIALOG_ANSWER_ENV] = self.library
        self.env.update(extra_env or {})
        self.port = free_port()
        self.log = open(os.path.join(self.base, "webdriver.log"), "w")
        command = ["WebKitWebDriver", "--port=%d" % self.port]
        if wrap:
            # A shell command run in a mount namespace of the session's own before the driver (and
            # so the window) starts: "$0" is the session's data home, "$@" the driver's command.
            command = ["unshare", "-m", "--propagation", "private", "sh", "-c", wrap, self.env["XDG_DATA_HOME"]] + command
        self.driver = subprocess.Popen(command, env=self.env, stdout=self.log, stderr=subprocess.STDOUT)
        self.wd = WebDriver(self.port)
        self.failures_before = len(failures)

    def start(self):
        if not check(wait_port(self.port), "WebKitWebDriver listens on 127.0.0.1:%d" % self.port):
            return False
        try:
            self.wd.start(self.app, [AUTOMATION_SWITCH])
        except (OSError, RuntimeError) as e:
            # What the window and the page's processes of this case were doing when the session
            # was not answered, earlier windows' left-overs included.
            print("  (the new session was not answered: %s; the case's processes:)" % e)
            dump_process_tree(process_roots(case_processes(self.base)))
            raise
        return True

    def choose_library_and_index(self, on_progress=None):
        """Drives the first-run screen: the folder dialog, Start Indexing, then waits for the index."""
        wd = self.wd
        if not check(wd.wait_for("return !!document.querySelector('[data-testid=setup-screen]')", 60) is True,
                     "a first run shows the setup screen"):
            return False
        if on_progress:
            on_progress("setup")
        find(wd, "button.sonvex-setup-pick").click()
        picked = wd.wait_for("var b = document.querySelector('button.sonvex-setup-pick');"
                             "return b && b.textContent.indexOf(arguments[0]) >= 0 ? b.textContent : null"
                             .replace("arguments[0]", json.dumps(self.library)), 10)
        check(picked is not None, "the folder dialog answered with the library (%s)" % picked)
        find(wd, "button.sonvex-setup-start").click()
        # Progress shows on the setup screen or, once the library is configured, in the status line.
        # A case that studies it (on_progress) runs the service with a pause between batches; for the
        # others a small library may be indexed before a poll sees it, and the count below suffices.
        if on_progress:
            progress = wd.wait_for(
                "var p = document.querySelector('[data-testid=setup-progress], .sonvex-status-ingest');"
                "return p ? p.textContent : null", 30)
            check(bool(progress), "indexing starts with visible progress (%r)" % progress)
        if on_progress and progress:
            # The counters move after the first batch of 64 files.
            moved = wd.wait_for("var b = document.querySelector('.sonvex-status-bar > span, .sonvex-progress-bar > div');"
                                "var p = document.querySelector('.sonvex-status-ingest, [data-testid=setup-progress]');"
                                "return !!b && parseFloat(b.style.width) > 0 && p.textContent.indexOf('64/%d') >= 0"
                                "  ? p.textContent : null" % self.files, 15)
            check(bool(moved), "the progress shows the files done so far (%r)" % moved)
            on_progress("indexing")
        done = wd.wait_for(
            "var s = document.querySelector('[role=status][aria-label=\"Library status\"]');"
            "var n = document.querySelector('.sonvex-file-count');"
            "return !!s && !document.querySelector('.sonvex-status-ingest') && !!n"
            "  && n.textContent.replace(/[^0-9]/g, '') === '%d'" % self.files, 120)
        return check(done is True, "indexing ends and the main screen counts all %d files" % self.files)

    def sidecar_pids(self):
        return sidecar_pids_of(self.base, self.app)

    def endpoint_port(self):
        ep = self.wd.async_script(invoke_script(), "get_sidecar_endpoint", {})
        return (ep.get("ok") or {}).get("port")

    def stop(self):
        self.wd.stop()
        self.driver.terminate()
        try:
            self.driver.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.driver.kill()
        self.log.close()
        end_case_sidecars(self.base, self.app)
        if len(failures) > self.failures_before:
            self.show_logs()

    def show_logs(self, lines=60):
        """After a failed check: the ends of the window's own output (through WebKitWebDriver) and of
        its logs, since the case's directory is removed with the run."""
        # The logs are where the case put the data folder: under its test data folder or its
        # XDG data folder.
        logs = sorted(os.path.join(d, n) for d, _, names in os.walk(self.base) for n in names
                      if n in ("sonvex-host.log", "sonvex-web.log"))
        shown = [("the program's output", os.path.join(self.base, "webdriver.log"))]
        shown += [("the %s log" % ("host" if p.endswith("host.log") else "web"), p) for p in logs]
        for title, path in shown:
            try:
                with open(path, errors="replace") as f:
                    tail = f.readlines()[-lines:]
            except OSError as e:
                print("  (%s: %s)" % (title, e))
                continue
            print("  (%s, last %d lines of %s)" % (title, len(tail), path))
            for line in tail:
                print("   | " + line.rstrip()[:400])


