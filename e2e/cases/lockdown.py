"""The window keeps to its own pages: a script cannot send it elsewhere or open another window, a
remote or inline script does not run, and a page of another origin neither gets the bridge nor gets
a command run, by fetch or by form."""
import http.server
import json
import os
import threading

from harness.core import *  # noqa: F401,F403
from harness.ui import *  # noqa: F401,F403

ORDER = 15
MARKER = "foreign-origin-marker"


def web_record(phase):
    return {"ts": "2024-01-02T03:04:05.678Z", "mono_ms": 1, "launch_id": "", "proc": "web", "seq": 0,
            "level": "INFO", "event": "updater.phase", "msg": "updater.phase", "fields": {"phase": phase}}


FOREIGN_PAGE = """<!doctype html><html><body><form id="f" method="POST" enctype="text/plain"
action="sonvex://localhost/__ipc/diag_ingest"><input name='{"records":%s,"x":"' value='"}'></form>
<script>
window.__attempts = [];
fetch("sonvex://localhost/__ipc/diag_ingest", {method: "POST", mode: "no-cors", body: %s})
  .then(function (r) { window.__attempts.push("fetch:" + r.type + ":" + r.status); },
        function (e) { window.__attempts.push("fetch failed: " + e); });
</script></body></html>"""


class Recorder(http.server.BaseHTTPRequestHandler):
    """Serves the foreign page and the remote script, and notes every path asked for."""
    seen = []

    def do_GET(self):
        Recorder.seen.append(self.path)
        records = json.dumps([web_record(MARKER)])
        if self.path.startswith("/foreign.html"):
            body = (FOREIGN_PAGE % (records.replace('"', "&quot;"), json.dumps(json.dumps({"records": [web_record(MARKER)]})))).encode()
            kind = "text/html"
        elif self.path.startswith("/evil.js"):
            body, kind = b"window.__evil = 1;", "text/javascript"
        else:
            body, kind = b"<!doctype html><title>away</title><p>away</p>", "text/html"
        self.send_response(200)
        self.send_header("content-type", kind)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def serve(port):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Recorder)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def marker_logged(base):
    return any((r.get("fields") or {}).get("phase") == MARKER for r in read_web_log(base))


def host_said(base, text):
    """How many lines of the program's output (through WebKitWebDriver) hold `text`."""
    try:
        with open(os.path.join(base, "webdriver.log"), errors="replace") as f:
            return sum(text in line for line in f)
    except OSError:
        return 0


def wait_host_said(base, text, count=1, timeout=10):
    """Waits until the program has said `text` `count` times; whether it did (when not, says how often)."""
    if wait_until(lambda: host_said(base, text) >= count, timeout):
        return True
    print("  (the program said %r %d times in %d s, not %d)" % (text, host_said(base, text), timeout, count))
    return False


# The page's refusals of scripts by its content security policy, as the page reports them.
VIOLATIONS_SCRIPT = (
    "if (!window.__sonvexViolations) { window.__sonvexViolations = [];"
    "  document.addEventListener('securitypolicyviolation', function (e) {"
    "    window.__sonvexViolations.push(e.violatedDirective + ' ' + e.blockedURI); }); }"
    "return window.__sonvexViolations;")


def case_lockdown(tmp):
    print("== the window loads only its own pages and answers commands only from them")
    away_port, foreign_port = free_port(), free_port()
    away, foreign = serve(away_port), serve(foreign_port)
    away_origin = "http://127.0.0.1:%d" % away_port
    foreign_origin = "http://127.0.0.1:%d" % foreign_port
    s = AppSession(tmp, "lockdown", extra_env={"SONVEX_TEST_FOREIGN_ORIGIN": foreign_origin},
                   library=lambda root: 0)
    wd = s.wd
    try:
        if not s.start():
            return
        check(wd.wait_for("return document.readyState === 'complete' && !!window.__SONVEX_IPC__") is True,
              "our page loaded with its bridge")
        start_url = wd.s("GET", "/url")

        # A script tries to take the window elsewhere, and to open another one.
        wd.script("window.__stayed = 'yes'; window.location.href = arguments[0] + '/away.html';", away_origin)
        # Checked once the window has decided about the navigation.
        wait_host_said(s.base, "[web-view] refused to navigate to %s/away.html" % away_origin)
        check(wd.s("GET", "/url") == start_url and wd.script("return window.__stayed") == "yes",
              "a navigation to %s is refused and the page stays" % away_origin)
        # A window refused is refused at once: window.open answers null.
        opened = wd.script("return window.open(arguments[0] + '/popup.html') === null", away_origin)
        check(opened is True and len(wd.s("GET", "/window/handles")) == 1, "no new window opens")

        # A remote script and an inline one, added to the page.
        wd.script(VIOLATIONS_SCRIPT)
        wd.script("var r = document.createElement('script'); r.src = arguments[0] + '/evil.js';"
                  "document.head.appendChild(r);"
                  "var i = document.createElement('script'); i.textContent = 'window.__inline = 1;';"
                  "document.head.appendChild(i);", away_origin)
        # Checked once the page has refused both.
        refused = wd.wait_for("var v = window.__sonvexViolations; return v.length >= 2 ? v : null", 10)
        if not refused:
            print("  (the page reported %s of its policy in 10 s)" % wd.script(VIOLATIONS_SCRIPT))
        check(wd.script("return typeof window.__evil") == "undefined", "a remote script does not run")
        check(wd.script("return typeof window.__inline") == "undefined", "an inline script does not run")
        check(not any(p.startswith(("/away.html", "/popup.html", "/evil.js")) for p in Recorder.seen),
              "nothing was even fetched from %s (%s)" % (away_origin, Recorder.seen))
        csp = wd.script("var m = document.querySelector('meta[http-equiv=Content-Security-Policy]');"
                        "return m && m.content")
        check(bool(csp) and "script-src 'self'" in csp, "the page carries its content security policy")

        # A page of another origin (let in by the test switch) posts a command that would log a line.
        check(not marker_logged(s.base), "the marker is not in the web log before")
        wd.s("POST", "/url", {"url": foreign_origin + "/foreign.html"})
        check(wd.wait_for("return document.readyState === 'complete' && location.origin") == foreign_origin,
              "the foreign page loaded (test switch)")
        check(wd.script("return typeof window.__SONVEX_IPC__") == "undefined", "the foreign page has no bridge")
        attempts = wd.wait_for("return window.__attempts.length ? window.__attempts : null", 10)
        check(attempts is not None, "the foreign page's fetch settled (%s)" % attempts)
        # Then by a form, which navigates the window to the command's address.
        check(wd.script_that_navigates("document.getElementById('f').submit();") is True,
              "the form's post loads the host's answer in the window")
        shown = wd.wait_for("var t = document.body ? document.body.textContent : '';"
                            "return t.indexOf(\"commands are taken only from the application's own page\") >= 0 ? t : null", 10)
        check(bool(shown), "the form's command request is refused (%r)" % (
            shown or wd.script("return document.body ? document.body.textContent : ''") or "")[:120])
        # Both requests have been answered: the host refused each before anything could be logged.
        wait_host_said(s.base, "[web-view] refused a command request from outside the application's page", 2)
        check(not marker_logged(s.base), "neither request ran the command: the web log has no marker")

        # Back on our own page the same command runs and leaves its line: the effect is visible.
        wd.s("POST", "/url", {"url": start_url})
        check(wd.wait_for("return document.readyState === 'complete' && !!window.__SONVEX_IPC__") is True,
              "back on our own page with its bridge")
        own = wd.async_script(invoke_script(), "diag_ingest", {"records": [web_record(MARKER)]})
        check("ok" in own, "our page's own diag_ingest is answered (%s)" % own)
        check(wait_until(lambda: marker_logged(s.base), 10), "from our own page the marker reaches the web log")
        with open(os.path.join(s.base, "webdriver.log")) as f:
            refusals = f.read().count("[web-view] refused a command request from outside the application's page")
        check(refusals >= 1, "the host logged its refusals of the foreign requests (%d)" % refusals)
    except Exception as e:
        check_raised("lockdown session", e)
    finally:
        s.stop()
        away.shutdown()
        foreign.shutdown()


CASES = [case_lockdown]
