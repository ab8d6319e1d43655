"""The end-to-end harness: checks and their tally, per-case environments, a plain HTTP WebDriver
client, and finding (and ending) the processes a case started."""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT = os.path.dirname(HERE)
BUILD = os.path.abspath(os.environ.get("BUILD_DIR", os.path.join(ROOT, "build")))
APP = os.path.join(BUILD, "bundle", "sonvex-ornit")
AUTOMATION_SWITCH = "--automation"

failures = []
passed = 0


def check(cond, what):
    global passed
    print(("  ok   " if cond else "  FAIL ") + what, flush=True)
    if cond:
        passed += 1
    else:
        failures.append(what)
    return cond


def check_raised(what, e):
    """A case's catch-all: fails the case with the exception and prints where it was raised."""
    print("  (raised: %s)" % traceback.format_exc().rstrip().replace("\n", "\n   "), flush=True)
    return check(False, "%s: %s" % (what, e))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def case_env(tmp, name):
    """A private environment for one case: data, runtime, cache and config directories."""
    base = os.path.join(tmp, name)
    env = dict(os.environ)
    for key, sub in (("XDG_DATA_HOME", "data"), ("XDG_RUNTIME_DIR", "runtime"), ("XDG_CACHE_HOME", "cache"),
                     ("XDG_CONFIG_HOME", "config")):
        path = os.path.join(base, sub)
        os.makedirs(path, mode=0o700, exist_ok=True)
        env[key] = path
    env["SONVEX_TEST_DATA_DIR"] = os.path.join(base, "app-data")
    # The programs honour their test switches (this data directory among them) only in a test run.
    env["SONVEX_UNDER_TEST"] = "1"
    env.pop("SONVEX_DIAG_DIR", None)
    return env, base


class WebDriver:
    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port
        self.session = None

    def call(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"content-type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as res:
                return json.loads(res.read() or b"null")["value"]
        except urllib.error.HTTPError as e:
            raise RuntimeError("%s %s: %s" % (method, path, e.read().decode(errors="replace")))

    def start(self, binary, args):
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": args}}}}
        self.session = self.call("POST", "/session", caps, timeout=120)["sessionId"]

    def s(self, method, path, body=None):
        return self.call(method, "/session/%s%s" % (self.session, path), body)

    def script(self, source, *args):
        return self.s("POST", "/execute/sync", {"script": source, "args": list(args)})

    def async_script(self, source, *args):
        return self.s("POST", "/execute/async", {"script": source, "args": list(args)})

    def wait_for(self, source, timeout=20, *args):
        # Every bound here counts on the monotonic clock: a machine paused and resumed (a virtual
        # machine's snapshot) finds its wall clock moved on, which would end a wait that never ran.
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            value = self.script(source, *args)
            if value:
                return value
            time.sleep(0.1)
        return None

    def script_that_navigates(self, source, *args, timeout=20):
        """Runs `source`, which sends the window to another document, and returns once that document
        has loaded (True) or None when it has not in `timeout` s. While the old document unloads, a
        script sent to it is cut off ("no such frame"); that is the navigation under way, not a fault."""
        self.script("window.__sonvexLeaving = true;")
        try:
            self.script(source, *args)
        except RuntimeError as e:
            if "no such frame" not in str(e):
                raise
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                if self.script("return !window.__sonvexLeaving && document.readyState === 'complete'"):
                    return True
            except RuntimeError as e:
                if "no such frame" not in str(e):
                    raise
            time.sleep(0.1)
        return None

    def stop(self):
        if self.session:
            try:
                self.call("DELETE", "/session/" + self.session, timeout=30)
            except Exception as e:  # the browser may already be gone
                print("  (closing the session: %s)" % e)
            self.session = None


def wait_port(port, timeout=20):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.1)
    return False


def invoke_script():
    # Resolves with {ok: value} or {err: error}; raw answers arrive as their byte length.
    return ("var done = arguments[arguments.length - 1];"
            "window.__SONVEX_IPC__.invoke(arguments[0], arguments[1]).then("
            "  function (v) { done({ok: v instanceof ArrayBuffer ? v.byteLength : v}); },"
            "  function (e) { done({err: e}); });")



def read_web_log(base):
    path = os.path.join(base, "app-data", "diagnostics", "sonvex-web.log")
    try:
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]
    except (OSError, ValueError):
        return []


def wait_until(fn, timeout=20):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = fn()
        if value:
            return value
        time.sleep(0.1)
    return None



def window_ids(env, title, visible_only=False):
    r = subprocess.run(["xdotool", "search"] + (["--onlyvisible"] if visible_only else []) + ["--name", "^%s$" % title],
                       env=env, capture_output=True, text=True)
    return [w for w in r.stdout.split() if w]


def visible_windows(env):
    """The program's windows on screen, menus and dialogs included (the web view's own menu is one)."""
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--maxdepth", "2", "."], env=env, capture_output=True,
                       text=True)
    return sorted(r.stdout.split())


def end_process(proc):
    """Ends a program the case started (by its process id): asked first, then made to."""
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=10)




def case_pids_of(base, exe, marker):
    """The processes of program `exe` whose environment variable `marker` names a path under `base`."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            # A program whose file was replaced while it ran (another run assembling the bundle in
            # the same build folder) is named with " (deleted)"; it is still the case's process.
            if os.readlink("/proc/%s/exe" % entry).removesuffix(" (deleted)") != exe:
                continue
            with open("/proc/%s/environ" % entry, "rb") as f:
                environ = f.read().split(b"\0")
        except OSError:
            continue
        prefix = marker.encode() + b"="
        value = [e[len(prefix):] for e in environ if e.startswith(prefix)]
        if value and value[0].decode(errors="replace").startswith(base + os.sep):
            pids.append(int(entry))
    return pids


def case_processes(base):
    """Every process started for the case under `base` (by its test data folder), whatever program it
    runs: its windows, their page and network processes, their search services."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                environ = f.read().split(b"\0")
        except OSError:
            continue
        value = [e.partition(b"=")[2] for e in environ if e.startswith(b"SONVEX_TEST_DATA_DIR=")]
        if value and value[0].decode(errors="replace").startswith(base + os.sep):
            pids.append(int(entry))
    return pids


def stat_fields(pid):
    """A process's /proc stat fields after its command name: its state first, then its parent."""
    with open("/proc/%d/stat" % pid) as f:
        line = f.read()
    return line[line.rfind(")") + 2:].split()


def parent_of(pid):
    """A process's parent, from /proc; None once it has gone."""
    try:
        return int(stat_fields(pid)[1])
    except (OSError, ValueError, IndexError):
        return None


def nice_of(pid):
    """A process's nice value (its main thread's), from /proc."""
    return int(stat_fields(pid)[16])


def held_still(pid):
    """Whether a process is held still (SIGSTOP), from /proc."""
    return stat_fields(pid)[0] == "T"


def process_roots(pids):
    """Those of `pids` whose parent is not among them (each tree once)."""
    return [p for p in pids if parent_of(p) not in pids]


def dump_process_tree(pids):
    """What the processes `pids` and their descendants are doing, for a window the test does not
    drive that failed to show what it should: each one's name and state, its threads' states and
    where in the kernel they wait, and the kernel stack of its main thread."""
    parent, stat = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                line = f.read()
        except OSError:
            continue
        close = line.rfind(")")
        stat[int(entry)] = (line[line.find("(") + 1:close], line[close + 2])
        parent[int(entry)] = int(line[close + 4:].split()[0])

    def read(path):
        try:
            with open(path) as f:
                return f.read().strip()
        except OSError:
            return "?"

    def show(pid, depth):
        name, state = stat.get(pid, ("gone", "-"))
        threads = {}
        try:
            for tid in os.listdir("/proc/%d/task" % pid):
                fields = read("/proc/%d/task/%s/stat" % (pid, tid)).rsplit(")", 1)[-1].split()
                key = "%s:%s" % (fields[0] if fields else "?", read("/proc/%d/task/%s/wchan" % (pid, tid)))
                threads[key] = threads.get(key, 0) + 1
        except OSError:
            pass
        print("  %s%d %s %s threads %s" % ("  " * depth, pid, name, state,
                                           ", ".join("%s x%d" % (k, n) for k, n in sorted(threads.items()))))
        stack = read("/proc/%d/stack" % pid).splitlines()[:6]
        if stack and stack != ["?"]:
            print("  %s  main thread: %s" % ("  " * depth, " < ".join(l.split()[-1].split("+")[0] for l in stack)))
        for child in sorted(p for p, up in parent.items() if up == pid):
            show(child, depth + 1)

    for pid in pids:
        show(pid, 0)
    # Who else holds the pipes these processes read: a child's output that never ends is held
    # open by whoever has its other end.
    pipes = {}
    for pid in pids:
        try:
            for fd in os.listdir("/proc/%d/fd" % pid):
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
                if target.startswith("pipe:"):
                    pipes[target] = pipes.get(target, []) + ["%d/%s" % (pid, fd)]
        except OSError:
            pass
    holders = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in pids:
            continue
        try:
            for fd in os.listdir("/proc/%s/fd" % entry):
                target = os.readlink("/proc/%s/fd/%s" % (entry, fd))
                if target in pipes:
                    holders.setdefault(target, []).append("%s %s fd %s (parent %s)" % (
                        entry, stat.get(int(entry), ("?",))[0], fd, parent.get(int(entry), "?")))
        except OSError:
            pass
    for target, who in sorted(holders.items()):
        print("  %s of %s also held by: %s" % (target, ", ".join(pipes[target]), "; ".join(who)))
    # Where a developer's machine has a debugger, the user-space stacks of the program and its
    # page processes as well.
    if not shutil.which("gdb"):
        return
    traced = [p for p in pids if p in stat]
    traced += [p for p, (name, _) in stat.items() if name.startswith("WebKitWebProces")
               and any(up in pids for up in (parent.get(p), parent.get(parent.get(p, 0), 0)))]
    for pid in traced:
        try:
            out = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt 12"],
                                 capture_output=True, text=True, timeout=90).stdout
        except (OSError, subprocess.SubprocessError) as e:
            out = "gdb: %s" % e
        print("  -- stacks of %d %s" % (pid, stat[pid][0]))
        for line in out.splitlines():
            if line.startswith(("Thread ", "#")):
                print("    " + line[:200])


def sidecar_of(app):
    """The search service inside the bundle of program `app`."""
    return os.path.join(os.path.dirname(app), "resources", "binaries", "sonvex-ornit-sidecar", "sonvex-ornit-sidecar")


def sidecar_pids_of(base, app=None):
    """The search-service processes serving a case's data directory (under `base`)."""
    # A bundle copy may link to the built service: the process names the file the link leads to.
    return case_pids_of(base, os.path.realpath(sidecar_of(app)) if app else SIDECAR_EXE, "DATA_DIR")


def end_case_sidecars(base, app=None):
    """Ends what a case left running: a window closed by the driver may still be exiting (on a busy
    machine for a while), and may leave its search service behind. The next case must start alone,
    so the case's application is given 10 s to finish its exit handling, then both are ended."""
    program = os.path.realpath(app or APP)
    end = time.monotonic() + 10
    while case_pids_of(base, program, "SONVEX_TEST_DATA_DIR") and time.monotonic() < end:
        time.sleep(0.2)
    for pid in case_pids_of(base, program, "SONVEX_TEST_DATA_DIR") + sidecar_pids_of(base, app):
        try:
            os.kill(pid, 9)
        except OSError:
            pass



ARTIFACTS = os.environ.get("E2E_ARTIFACT_DIR", os.path.join(BUILD, "e2e-artifacts"))
SIDECAR_EXE = os.path.join(os.path.dirname(APP), "resources", "binaries", "sonvex-ornit-sidecar",
                           "sonvex-ornit-sidecar")
DIALOG_ANSWER_ENV = "SONVEX_AUTOMATION_DIALOG_ANSWER"
FILLER_FILES = 110  # more than one browse page of 100 rows


