"""The window and its bridge: no display, a second launch (also onto a minimised window), the page and
its command round trip, the bridge's answer shapes, events, channels and access grant."""
import contextlib
import json
import os
import re
import shutil
import subprocess
import sys
import time

from harness.core import *  # noqa: F401,F403
from harness.daws import start_window_manager
from harness.life import host_records
from harness.ui import *  # noqa: F401,F403

ORDER = 10


def render_node_usable():
    try:
        names = [n for n in os.listdir("/dev/dri") if n.startswith("renderD")]
    except OSError:
        return False
    for n in names:
        try:
            os.close(os.open(os.path.join("/dev/dri", n), os.O_RDWR))
            return True
        except OSError:
            continue
    return False


def children_of(pid):
    out = []
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % entry) as f:
                line = f.read()
        except OSError:
            continue
        if int(line[line.rfind(")") + 4:].split()[0]) == pid:
            out.append(int(entry))
    return out


def exe_of(pid):
    """The program a process runs; "" once it has gone."""
    try:
        return os.readlink("/proc/%d/exe" % pid).removesuffix(" (deleted)")
    except OSError:
        return ""


def thread_names(pid):
    names = []
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                names.append(f.read().strip())
        except OSError:
            continue
    return names


def check_painting(driver_pid, base):
    """Where no GPU is, the page is painted on the CPU: GL there is a software rasterizer whose
    threaded use has taken the page's web process down."""
    window = [p for p in children_of(driver_pid) if exe_of(p) == APP]
    web = [p for w in window for p in children_of(w) if os.path.basename(exe_of(p)) == "WebKitWebProcess"]
    names = sorted({n for p in web for n in thread_names(p)})
    records = [r["fields"].get("on") for r in host_records(os.path.join(base, "app-data"), "web.painting")]
    if render_node_usable() or "WEBKIT_SKIA_ENABLE_CPU_RENDERING" in os.environ:
        print("  (a GPU render node or the user's own choice decides the painting here: %s)" % records)
        return
    check(web and "SkiaCPUWorker" in names and "SkiaGPUWorker" not in names and records == ["cpu"],
          "without a GPU the page's web process paints on the CPU (%s: %s; recorded %s)" % (web, names, records))


def case_page_and_round_trip(tmp):
    print("== the window loads the page from the asset table and answers commands")
    env, base = case_env(tmp, "webdriver")
    port = free_port()
    log = open(os.path.join(base, "webdriver.log"), "w")
    driver_proc = subprocess.Popen(["WebKitWebDriver", "--port=%d" % port], env=env, stdout=log,
                                   stderr=subprocess.STDOUT)
    wd = WebDriver(port)
    try:
        if not check(wait_port(port), "WebKitWebDriver listens on 127.0.0.1:%d" % port):
            return
        wd.start(APP, [AUTOMATION_SWITCH])
        check(wd.wait_for("return document.readyState === 'complete'") is True, "the page finished loading")
        url = wd.s("GET", "/url")
        check(url.startswith("sonvex://localhost/"), "the page comes from sonvex://localhost/ (%s)" % url)
        check(wd.s("GET", "/title") == "Sonvex Plenda", "the document carries its own title")
        heading = wd.wait_for("var h = document.querySelector('h1'); return h && h.textContent")
        check(heading == "Sonvex Ornit", "the root component rendered (%r)" % heading)
        body_class = wd.script("return document.body.className")
        check("font-body" in body_class, "the page shell's body classes are there")
        bg = wd.script("return getComputedStyle(document.body).backgroundColor")
        check(bg == "rgb(12, 12, 14)", "the stylesheet from the asset table applies (%s)" % bg)
        statuses = wd.async_script(
            "var done = arguments[0];"
            "Promise.all(['/fonts/dm-sans-latin.woff2', '/fonts/jetbrains-mono-OFL.txt', '/nope.js'].map("
            "  function (p) { return fetch(p).then(function (r) { return r.status; }); })).then(done);")
        check(statuses == [200, 200, 404], "fonts are served and unknown paths are 404 (%s)" % statuses)
        frozen = wd.script("return Object.isFrozen(window.__SONVEX_IPC__)")
        check(frozen is True, "the bridge object is frozen")

        launch = wd.async_script(invoke_script(), "diag_launch_context", {})
        ok = launch.get("ok") or {}
        check(ok.get("app_version") == "1.0.2" and ok.get("variant") == "ornit" and len(ok.get("launch_id", "")) == 36,
              "diag_launch_context round trip (%s)" % launch)
        greet = wd.async_script(invoke_script(), "greet", {"name": "e2e"})
        check(greet == {"ok": "Hello, e2e!"}, "greet round trip (%s)" % greet)
        bad = wd.async_script(invoke_script(), "greet", {})
        check(bad == {"err": "invalid args `name` for command `greet`: missing field `name`"},
              "argument errors reject with the text (%s)" % bad)
        unknown = wd.async_script(invoke_script(), "Greet", {})
        check(unknown == {"err": "unknown command `Greet`"}, "unknown names are refused (%s)" % unknown)
        coded = wd.async_script(invoke_script(), "native_audio_load", {"fileId": 1, "requestId": 1})
        err = coded.get("err")
        # Which code the audio side answers for a page without its id block is its own business;
        # the shape is what the bridge promises.
        check(isinstance(err, dict) and isinstance(err.get("code"), str) and err["code"] != "" and
              isinstance(err.get("message"), str), "coded errors reject with {code, message} (%s)" % coded)
        # Null while the search service runs; a fault with its kind when it could not start.
        fault = wd.async_script(invoke_script(), "get_startup_fault", {})
        check("ok" in fault and (fault["ok"] is None or
                                 fault["ok"].get("kind") in ("sidecar_start_failed", "resources_missing")),
              "the start-up fault is readable (%s)" % fault)
        events = wd.async_script(
            "var done = arguments[0]; var got = [];"
            "window.__SONVEX_IPC__.listen('x-test', function (e) { got.push(e); }).then(function (un) {"
            "  window.__SONVEX_IPC__.__emit('x-test', {n: 1}); un(); window.__SONVEX_IPC__.__emit('x-test', {n: 2});"
            "  done(got); });")
        check(events == [{"event": "x-test", "payload": {"n": 1}}], "listen delivers until unlistened (%s)" % events)
        check_painting(driver_proc.pid, base)
    except Exception as e:
        check_raised("webdriver session", e)
    finally:
        wd.stop()
        driver_proc.terminate()
        try:
            driver_proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            driver_proc.kill()
        log.close()
        end_case_sidecars(base)



def case_bridge(tmp):
    print("== the bridge: web diagnostics intake, answer shapes, worker events, channels, the access grant")
    env, base = case_env(tmp, "bridge")
    port = free_port()
    log = open(os.path.join(base, "webdriver.log"), "w")
    driver_proc = subprocess.Popen(["WebKitWebDriver", "--port=%d" % port], env=env, stdout=log,
                                   stderr=subprocess.STDOUT)
    wd = WebDriver(port)
    try:
        if not check(wait_port(port), "WebKitWebDriver listens on 127.0.0.1:%d" % port):
            return
        wd.start(APP, [AUTOMATION_SWITCH])
        check(wd.wait_for("return document.readyState === 'complete'") is True, "the page finished loading")

        # The page records "app.mount" when its script starts; the logger flushes it within a second.
        mounts = wait_until(lambda: [r for r in read_web_log(base) if r.get("event") == "app.mount"])
        launch = wd.async_script(invoke_script(), "diag_launch_context", {}).get("ok") or {}
        if check(bool(mounts), "the page's \"app.mount\" reached sonvex-web.log through diag_ingest"):
            m = mounts[0]
            check(m.get("proc") == "web" and m.get("msg") == "app mounted" and m.get("level") == "INFO",
                  "the record carries the host's message and the web process tag (%s)" % m)
            check(m.get("launch_id") == launch.get("launch_id"), "the record carries the host's launch id")
            check(m.get("fields", {}).get("variant") == "ornit", "the allowlisted field arrived (%s)" % m.get("fields"))
            check(len(m.get("ts", "")) == 24 and m["ts"].endswith("Z"), "the page's timestamp was kept (%s)" % m.get("ts"))

        # The four answer shapes.
        value = wd.async_script(invoke_script(), "greet", {"name": "shapes"})
        check(value == {"ok": "Hello, shapes!"}, "a JSON value resolves (%s)" % value)
        text = wd.async_script(invoke_script(), "greet", {})
        check(isinstance(text.get("err"), str) and "missing field `name`" in text["err"],
              "an error text rejects with the text (%s)" % text)
        coded = wd.async_script(invoke_script(), "automation_coded_error", {"code": "load_failed", "message": "m"})
        check(coded == {"err": {"code": "load_failed", "message": "m"}}, "a coded error rejects with {code, message} (%s)" % coded)
        raw = wd.async_script(
            "var done = arguments[0];"
            "window.__SONVEX_IPC__.invoke('automation_raw_bytes', {length: 300}).then(function (b) {"
            "  var u = new Uint8Array(b); done({buffer: b instanceof ArrayBuffer, n: u.length, at255: u[255], at256: u[256]});"
            "}, function (e) { done({err: e}); });")
        check(raw == {"buffer": True, "n": 300, "at255": 255, "at256": 0}, "raw bytes resolve as an ArrayBuffer (%s)" % raw)

        # Events from a host worker thread reach a subscriber, in order.
        events = wd.async_script(
            "var done = arguments[0]; var got = [];"
            "var ipc = window.__SONVEX_IPC__;"
            "ipc.listen('automation:worker-event', function (e) {"
            "  got.push(e.payload.seq); if (got.length === 100) done(got);"
            "}).then(function () { return ipc.invoke('automation_emit_from_worker', {count: 100}); })"
            "  .catch(function (e) { done({err: e}); });")
        check(events == list(range(100)), "100 events from a worker thread arrived in order (%s)" %
              (events if not isinstance(events, list) else len(events)))

        # Channel messages from a worker thread reach the page's channel, in order.
        messages = wd.async_script(
            "var done = arguments[0]; var got = [];"
            "var ipc = window.__SONVEX_IPC__;"
            "var ch = new ipc.Channel(function (m) { got.push(m.seq); if (got.length === 50) done(got); });"
            "ipc.invoke('automation_channel', {count: 50, onEvent: ch}).catch(function (e) { done({err: e}); });")
        check(messages == list(range(50)), "50 channel messages arrived in order (%s)" %
              (messages if not isinstance(messages, list) else len(messages)))

        # The access grant: outside it a plug-in command is refused; inside it the window answers.
        refused = wd.async_script(invoke_script(), "plugin:window|set_size", {"value": {"Physical": {"width": 10, "height": 10}}})
        check(isinstance(refused.get("err"), str) and "not in the page's access grant" in refused["err"],
              "a plug-in command outside the grant is refused (%s)" % refused)
        size = wd.async_script(invoke_script(), "plugin:window|inner_size", {})
        ok = size.get("ok") or {}
        check(ok.get("width", 0) >= 800 and ok.get("height", 0) >= 600, "the window's inner size is answered (%s)" % size)
        scale = wd.async_script(invoke_script(), "plugin:window|scale_factor", {})
        check(scale == {"ok": 1.0} or scale == {"ok": 1}, "the scale factor is answered (%s)" % scale)
        icon = wd.async_script(invoke_script(), "plugin:path|resolve_directory", {"directory": "resource", "path": "icons/32x32.png"})
        check(icon.get("ok") == os.path.join(os.path.dirname(APP), "resources", "icons", "32x32.png"),
              "resource paths resolve beside the program (%s)" % icon)
        check(os.path.isfile(str(icon.get("ok"))), "the bundle ships the drag image icons/32x32.png")
        local = wd.async_script(invoke_script(), "plugin:shell|open", {"path": "file:///etc/passwd"})
        check("only http, https and mailto" in str(local.get("err")), "shell open refuses other schemes (%s)" % local)

        # Drag-out: refused without a held pointer button; with one, its outcome arrives on the channel.
        drag = ("var done = arguments[0]; var ipc = window.__SONVEX_IPC__; var got = [];"
                "var ch = new ipc.Channel(function (m) { got.push(m); if (got.length === 1) done({ok: null, got: got}); });"
                "ipc.invoke('plugin:drag|start_drag', {item: ['/tmp/a.wav'], image: '', options: {}, onEvent: ch})"
                "  .catch(function (e) { done({err: e, got: got}); });")
        idle = wd.async_script(drag)
        check("no pointer button is held down" in str(idle.get("err")), "a drag needs a held button (%s)" % idle)
        # The previous case's window may take a moment to go away.
        wins = wait_until(lambda: (lambda w: w if len(w) == 1 else None)(window_ids(env, "Sonvex Ornit")), 15) or []
        if check(len(wins) == 1, "the window is found for the pointer (%s)" % window_ids(env, "Sonvex Ornit")):
            shown_icon = subprocess.run(["xprop", "-id", wins[0], "_NET_WM_ICON"], env=env, capture_output=True,
                                        text=True).stdout
            check("Icon (32 x 32)" in shown_icon, "the window carries the product's 32 x 32 icon (%s)" % shown_icon[:40])
            subprocess.run(["xdotool", "mousemove", "--window", wins[0], "300", "300", "mousedown", "1"], env=env)
            time.sleep(0.3)
            release = subprocess.Popen(["sh", "-c", "sleep 0.8; xdotool mousemove 1500 950; sleep 0.2;"
                                        " xdotool mousemove 1550 960 mouseup 1"], env=env)
            held = wd.async_script(drag)
            release.wait()
            check(held == {"ok": None, "got": [{"result": "Cancelled"}]},
                  "a drag released over nothing reports Cancelled on its channel (%s)" % held)
    except Exception as e:
        check_raised("webdriver session", e)
    finally:
        wd.stop()
        driver_proc.terminate()
        try:
            driver_proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            driver_proc.kill()
        log.close()
        end_case_sidecars(base)



@contextlib.contextmanager
def first_instance(env, base):
    """The program started as a user starts it (no driver), its standard error kept in a file; it is
    ended when the block is left."""
    err_path = os.path.join(base, "first.stderr")
    with open(err_path, "w") as err:
        first = subprocess.Popen([APP], env=env, stdout=subprocess.DEVNULL, stderr=err)
    try:
        yield first, err_path
    finally:
        first.terminate()
        try:
            first.wait(timeout=10)
        except subprocess.TimeoutExpired:
            first.kill()
        end_case_sidecars(base)


def case_second_launch(tmp):
    print("== one window at the configured size; a second launch exits and leaves it")
    env, base = case_env(tmp, "single")
    with first_instance(env, base) as (first, err_path):
        end = time.monotonic() + 20
        wins = []
        while time.monotonic() < end and not wins:
            wins = window_ids(env, "Sonvex Ornit")
            time.sleep(0.2)
        if not check(len(wins) == 1, "one window titled \"Sonvex Ornit\" opened (%s)" % wins):
            return
        geo = subprocess.run(["xdotool", "getwindowgeometry", wins[0]], env=env, capture_output=True, text=True).stdout
        check("Geometry: 1200x800" in geo, "the window opens at 1200x800")
        second = subprocess.run([APP], env=env, capture_output=True, text=True, timeout=60)
        check(second.returncode == 0, "the second launch exits with 0 (%d)" % second.returncode)

        def told():
            with open(err_path) as f:
                return "[single-instance] a second launch asked for the window" in f.read()
        check(bool(wait_until(told, 10)), "the first instance was asked to bring its window forward")
        check(first.poll() is None, "the first instance keeps running")
        check(len(window_ids(env, "Sonvex Ornit")) == 1, "still exactly one window")


def wm_state(env, window):
    """The window's ICCCM state as the window manager keeps it: "Normal", "Iconic" or None."""
    out = subprocess.run(["xprop", "-id", str(window), "WM_STATE"], env=env, capture_output=True, text=True).stdout
    m = re.search(r"window state: (\w+)", out)
    return m.group(1) if m else None


def viewable(env, window):
    out = subprocess.run(["xwininfo", "-id", str(window)], env=env, capture_output=True, text=True).stdout
    return "Map State: IsViewable" in out


def active_window(env):
    out = subprocess.run(["xprop", "-root", "_NET_ACTIVE_WINDOW"], env=env, capture_output=True, text=True).stdout
    m = re.search(r"window id # (0x[0-9a-fA-F]+)", out)
    return int(m.group(1), 16) if m else None


def case_second_launch_when_minimised(tmp):
    print("== a second launch while the window is minimised unminimises, shows and focuses it")
    programs = os.path.join(tmp, "minimised-programs")
    os.makedirs(programs, exist_ok=True)
    wm, why = start_window_manager(programs)
    if not check(wm is not None, "a window manager runs (%s)" % (why or "xfwm4")):
        return
    env, base = case_env(tmp, "minimised")
    try:
        with first_instance(env, base) as (first, _):
            wins = wait_until(lambda: window_ids(env, "Sonvex Ornit"), 20) or []
            if not check(len(wins) == 1, "the window opened (%s)" % wins):
                return
            win = int(wins[0])
            # A request to minimise counts only once the window manager has taken the window on.
            managed = wait_until(lambda: wm_state(env, win) == "Normal" and viewable(env, win), 20)
            if not check(managed, "the window manager shows the window (state %s)" % wm_state(env, win)):
                return
            subprocess.run(["xdotool", "windowminimize", "--sync", str(win)], env=env, timeout=30)
            minimised = wait_until(lambda: wm_state(env, win) == "Iconic" and not viewable(env, win) and
                                   active_window(env) != win, 10)
            if not check(minimised, "the window is minimised and without the focus (state %s, active %s)" %
                         (wm_state(env, win), active_window(env))):
                return
            second = subprocess.run([APP], env=env, capture_output=True, text=True, timeout=30)
            check(second.returncode == 0, "the second launch exits with 0 (%d)" % second.returncode)
            back = wait_until(lambda: wm_state(env, win) == "Normal" and viewable(env, win) and
                              active_window(env) == win, 10)
            check(wm_state(env, win) == "Normal", "the window is no longer minimised (state %s)" % wm_state(env, win))
            check(viewable(env, win), "the window is shown")
            check(back and active_window(env) == win,
                  "the window has the focus (active %s, ours %s)" % (active_window(env), win))
            check(first.poll() is None and len(window_ids(env, "Sonvex Ornit")) == 1,
                  "the first instance keeps its one window")
    finally:
        wm.stop()


def case_no_display(tmp):
    print("== without a display the program reports the failure and exits with 70")
    env, _ = case_env(tmp, "nodisplay")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    r = subprocess.run([APP], env=env, capture_output=True, text=True, timeout=30)
    check(r.returncode == 70, "exit code 70 (%d)" % r.returncode)
    check("[startup-fault] kind=app_build_failed detail=could not build the application: " in r.stderr,
          "the failure is reported on standard error")



CASES = [case_no_display, case_second_launch, case_second_launch_when_minimised, case_page_and_round_trip,
         case_bridge]
