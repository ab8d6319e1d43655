"""The window's life and death: stop signals and Ctrl+Q run the exit handling, a killed window's
search service ends by itself, and quitting during a slow start-up heal ends at once with no
service."""
import os
import signal
import subprocess
import time

from harness.core import *  # noqa: F401,F403
from harness.life import *  # noqa: F401,F403

ORDER = 40

EXIT_LIMIT = 3.0     # seconds from the signal to the program's own end (its main thread gone)
REAP_LIMIT = 30.0    # seconds the kernel is given to free what the ended program held
ORPHAN_LIMIT = 2.0   # seconds from the host's death to its service's
LEAVING_S = 4.0      # how long the exit handling is held when a case starts the program meanwhile


def check_left(what, proc):
    """The program ended in time, then with code 0. Its end is judged where the program's part
    ends, when its main thread is gone: after that the kernel frees the process's memory on
    whichever of its threads ends last, which under load can be a library's idle-priority worker
    taking seconds, the same for every way out."""
    t0 = time.monotonic()
    left = wait_until(lambda: not alive(proc.pid), EXIT_LIMIT)
    check(bool(left), "%s: the window's program ended within %.0f s (%s after %.2f s)" %
          (what, EXIT_LIMIT, "ended" if left else "still running", time.monotonic() - t0))
    code, waited = wait_exit(proc, REAP_LIMIT)
    check(code == 0, "%s: the window ended with 0 (%s, reaped %.2f s after the signal)" % (what, code, time.monotonic() - t0))


def check_exit_handling(what, proc, data, tag):
    """The window, told to quit by `what`, ended through its exit handling: in time with code 0,
    "app.exit" recorded, its search service stopped, the run record gone, the clean-exit token written."""
    check_left(what, proc)
    check(len(host_records(data, "app.exit")) == 1, "%s: \"app.exit\" was recorded" % what)
    check(carrying(INSTANCE_MARKER, tag) == [], "%s: no process carries the service's marker" % what)
    check(run_records(data) == [], "%s: the run record is removed (%s)" % (what, run_records(data)))
    token = read_text(os.path.join(data, ".ingest_clean_exit"))
    check(token == tag, "%s: the clean-exit token names the stopped service (%r)" % (what, token))


def case_stop_signals(tmp):
    print("== SIGTERM, SIGINT and SIGHUP end the window through its exit handling")
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        name = signal.Signals(sig).name
        env, base = case_env(tmp, "life-" + name.lower())
        data = data_dir_of(env)
        proc = start_window(env, base)
        try:
            pid, tag = serving_service(data)
            if not check(pid and tag, "%s: the window's search service runs (pid %s, tag %s)" % (name, pid, tag)):
                continue
            check(len(run_records(data)) == 1, "%s: the run record is there while it runs" % name)
            proc.send_signal(sig)
            check_exit_handling(name, proc, data, tag)
        finally:
            end_all(proc, data)


def case_ctrl_q(tmp):
    print("== Ctrl+Q in the window quits through the exit handling, as closing the window does")
    env, base = case_env(tmp, "life-ctrl-q")
    data = data_dir_of(env)
    proc = start_window(env, base)
    try:
        pid, tag = serving_service(data)
        if not check(pid and tag, "the window's search service runs (pid %s)" % pid):
            return
        windows = wait_until(lambda: window_ids(env, "Sonvex Ornit", visible_only=True), 20)
        if not check(bool(windows), "the window is shown"):
            return
        subprocess.run(["xdotool", "windowfocus", "--sync", windows[0]], env=env)
        subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+q"], env=env)
        check_exit_handling("Ctrl+Q", proc, data, tag)
    finally:
        end_all(proc, data)


def case_killed_window(tmp):
    print("== a killed window's search service ends by itself")
    env, base = case_env(tmp, "life-killed")
    data = data_dir_of(env)
    proc = start_window(env, base)
    try:
        pid, tag = serving_service(data)
        if not check(pid and tag, "the window's search service runs (pid %s)" % pid):
            return
        proc.kill()
        proc.wait(timeout=10)
        t0 = time.monotonic()
        gone = wait_until(lambda: not carrying(INSTANCE_MARKER, tag), ORPHAN_LIMIT)
        check(bool(gone), "the service was gone %.2f s after SIGKILL of the window (limit %.0f s)" %
              (time.monotonic() - t0, ORPHAN_LIMIT))
    finally:
        end_all(proc, data)


def case_quit_during_slow_heal(tmp):
    print("== quitting while the start-up heal runs ends at once and starts no service")
    env, base = case_env(tmp, "life-heal")
    env["SONVEX_TEST_HEAL_DELAY_MS"] = "20000"
    data = data_dir_of(env)
    proc = start_window(env, base, bundle_without_models(base))
    try:
        # The setup step has run (the record after it), so the heal is under way.
        started = wait_until(lambda: host_records(data, "app.start") and host_records(data, "web.painting"), 60)
        if not check(bool(started), "the window started and runs its heal first"):
            return
        proc.send_signal(signal.SIGTERM)
        check_left("a quit during the heal", proc)
        check(len(host_records(data, "app.exit")) == 1, "\"app.exit\" was recorded")
        # The window has ended: a service it started would be among the processes now.
        check(carrying("DATA_DIR", data) == [], "no search service runs for its data")
        check(host_records(data, "sidecar.spawn") == [], "no search service was ever started")
        check(run_records(data) == [], "no run record is left")
    finally:
        end_all(proc, data)


def case_launch_while_leaving(tmp):
    print("== a launch while the window is still leaving waits for it to end and opens a window of its own")
    env, base = case_env(tmp, "life-leaving")
    data = data_dir_of(env)
    slow = dict(env, SONVEX_TEST_EXIT_DELAY_MS=str(int(LEAVING_S * 1000)))
    first = start_window(slow, base)
    second = None
    try:
        pid, tag = serving_service(data)
        if not check(pid and tag, "the first window's search service runs (pid %s)" % pid):
            return
        first.send_signal(signal.SIGTERM)
        # Its exit handling has begun (and is held for a while before the service is stopped).
        leaving = wait_until(lambda: host_records(data, "app.exit"), 20)
        if not check(bool(leaving), "the first window begins to leave"):
            return
        second = start_window(env, base, log="second.stderr")
        # How soon it ends is not judged here (the stop signals' case does): only that it ends.
        code, waited = wait_exit(first, LEAVING_S + 30)
        check(code == 0, "the first window ends with 0 (%s after %.2f s)" % (code, waited))
        # The second launch is not told that a window runs: it starts its own, with its own service.
        wait_until(lambda: second.poll() is not None or len(host_records(data, "app.start")) == 2, 30)
        started = second.poll() is None and len(host_records(data, "app.start")) == 2
        check(started, "the second launch runs its own window (%s; app.start recorded %d times; its output: %r)"
              % ("running" if second.poll() is None else "ended with %s" % second.returncode,
                 len(host_records(data, "app.start")), (read_text(os.path.join(base, "second.stderr")) or "")[-600:]))
        if not started:
            return
        own = wait_until(lambda: [p for p in carrying("DATA_DIR", data) if environ_of(p).get(INSTANCE_MARKER) != tag], 60)
        check(bool(own), "and its own search service (%s)" % own)
        windows = wait_until(lambda: window_ids(env, "Sonvex Ornit", visible_only=True), 30)
        check(bool(windows), "its window is shown (%s)" % windows)
        second.send_signal(signal.SIGTERM)
        code, waited = wait_exit(second, EXIT_LIMIT + 10)
        check(code == 0, "the second window ends with 0 (%s after %.2f s)" % (code, waited))
    finally:
        end_all(first, data)
        if second is not None:
            end_all(second, data)


CASES = [case_stop_signals, case_ctrl_q, case_killed_window, case_quit_during_slow_heal, case_launch_while_leaving]
