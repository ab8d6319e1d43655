"""The program's life and death as a test sees it from outside: the window started as a user
starts it (no WebDriver), its data directory, its search service found through /proc by the
instance marker in its environment, the run records, the host log, and a bundle copy without
models (so the start-up heal runs first)."""
import json
import os
import shutil
import subprocess
import time

from harness.core import *  # noqa: F401,F403

with open(os.path.join(ROOT, "host", "context", "config.json")) as _f:
    IDENTIFIER = json.load(_f)["identifier"]

INSTANCE_MARKER = "SONVEX_SIDECAR_INSTANCE"


def data_dir_of(env):
    """Where the window keeps its data for this environment (no test switch: the user's rule)."""
    return os.path.join(env["XDG_DATA_HOME"], IDENTIFIER)


def environ_of(pid):
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            entries = f.read().split(b"\0")
    except OSError:
        return {}
    out = {}
    for e in entries:
        k, sep, v = e.partition(b"=")
        if sep:
            out.setdefault(k.decode(errors="replace"), v.decode(errors="replace"))
    return out


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rfind(")") + 2:][:1] != "Z"


def carrying(var, value):
    """Live processes whose environment sets var to exactly value."""
    return [int(p) for p in os.listdir("/proc")
            if p.isdigit() and environ_of(int(p)).get(var) == value and alive(int(p))]


def host_records(data, event):
    out = []
    try:
        with open(os.path.join(data, "diagnostics", "sonvex-host.log")) as f:
            for line in f:
                try:
                    r = json.loads(line)
                except ValueError:
                    continue
                if r.get("event") == event:
                    out.append(r)
    except OSError:
        pass
    return out


def run_records(data):
    try:
        return sorted(os.listdir(os.path.join(data, "sidecar.pid.d")))
    except OSError:
        return []


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def start_window(env, base, program=None, log="window.stderr"):
    err = open(os.path.join(base, log), "w")
    proc = subprocess.Popen([program or APP], env=env, stdout=subprocess.DEVNULL, stderr=err)
    err.close()
    return proc


def serving_service(data, timeout=60):
    """(pid, instance tag) of the search service of this data directory once its port is known."""
    found = wait_until(lambda: host_records(data, "sidecar.port") and carrying("DATA_DIR", data), timeout)
    if not found:
        return None, None
    pid = carrying("DATA_DIR", data)[0]
    return pid, environ_of(pid).get(INSTANCE_MARKER)


def wait_exit(proc, limit):
    """(exit code or None when still running, seconds waited)."""
    t0 = time.monotonic()
    try:
        code = proc.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        code = None
    return code, time.monotonic() - t0


def bundle_without_models(base):
    """A copy of the bundle whose resources hold the search service but no models."""
    root = os.path.join(base, "bundle")
    exe_dir = os.path.join(root, "resources", "binaries", "sonvex-ornit-sidecar")
    os.makedirs(exe_dir, exist_ok=True)
    program = os.path.join(root, "sonvex-ornit")
    shutil.copy2(APP, program)
    os.symlink(SIDECAR_EXE, os.path.join(exe_dir, "sonvex-ornit-sidecar"))
    return program


def end_all(proc, data):
    """Whatever a failed check left running goes."""
    if proc.poll() is None:
        proc.kill()
        proc.wait(timeout=10)
    for pid in carrying("DATA_DIR", data):
        try:
            os.kill(pid, 9)
        except OSError:
            pass
