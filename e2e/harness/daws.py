"""Real DAWs for the hand-off cases, each in a home of its own (never the user's configuration),
set up so that it starts without first-run dialogs; a small window manager that keeps the EWMH
stacking list; and Audacity's scripting pipe as a client, to read back what a DAW received.

Every starter answers the DAW, or None with the reason it cannot start on this machine."""
import contextlib
import datetime
import fcntl
import glob
import os
import select
import shutil
import subprocess
import time

from harness.core import *  # noqa: F401,F403


def xdotool(env, *args):
    r = subprocess.run(["xdotool"] + [str(a) for a in args], env=env, capture_output=True, text=True, timeout=30)
    return r.stdout.strip()


def windows_named(env, pattern):
    return [w for w in xdotool(env, "search", "--name", pattern).split() if w]


def activate(env, window):
    """What a user's click into a window does: the window manager focuses and raises it. Waits until
    the window manager names it, or another window of the same program, the active window (when
    not, says which one it names)."""
    xdotool(env, "windowactivate", "--sync", window)

    def ours():
        active = xdotool(env, "getactivewindow")
        return active == str(window) or (active and xdotool(env, "getwindowpid", active) == xdotool(env, "getwindowpid", window))
    if not wait_until(ours, 10):
        active = xdotool(env, "getactivewindow")
        print("  (window %s (%s) did not become active in 10 s; %s (%s) is)" % (
            window, xdotool(env, "getwindowname", window), active, xdotool(env, "getwindowname", active)))


def geometry(env, window):
    """(x, y, width, height) of a window's own area on the screen (inside any frame)."""
    out = subprocess.run(["xwininfo", "-id", str(window)], env=env, capture_output=True, text=True, timeout=30).stdout
    values = {}
    for line in out.splitlines():
        key, _, value = line.strip().partition(":")
        values[key] = value.strip()
    return (int(values["Absolute upper-left X"]), int(values["Absolute upper-left Y"]), int(values["Width"]),
            int(values["Height"]))


def wait_window(env, pattern, timeout):
    return wait_until(lambda: (windows_named(env, pattern) or [None])[0], timeout)


class Program:
    """One started program with its own home; stop() ends it (by its process id)."""

    def __init__(self, name, argv, env, log_path):
        self.name = name
        self.env = env
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen(argv, env=env, stdout=self.log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        self.window = None

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        end_process(self.proc)
        self.log.close()


def program_env(base, name):
    """The caller's display and sound server, with a home and configuration directories of its own."""
    home = os.path.join(base, name + "-home")
    os.makedirs(home, exist_ok=True)
    env = dict(os.environ)
    env["HOME"] = home
    for key, sub in (("XDG_CONFIG_HOME", ".config"), ("XDG_DATA_HOME", ".local/share"), ("XDG_CACHE_HOME", ".cache")):
        env[key] = os.path.join(home, sub)
        os.makedirs(env[key], exist_ok=True)
    return env, home


def start_window_manager(base):
    """xfwm4, which keeps the EWMH stacking list bottom to top and activates on request."""
    if not shutil.which("xfwm4"):
        return None, "xfwm4 is not installed (scripts/bootstrap --test installs it)"
    env, home = program_env(base, "xfwm4")
    wm = Program("xfwm4", ["xfwm4", "--compositor=off"], env, os.path.join(base, "xfwm4.log"))
    ready = wait_until(lambda: "_NET_CLIENT_LIST_STACKING" in subprocess.run(
        ["xprop", "-root", "_NET_SUPPORTED"], env=env, capture_output=True, text=True).stdout, 15)
    if not ready:
        wm.stop()
        return None, "xfwm4 did not take over the display"
    return wm, None


# ---------------------------------------------------------------------------------------------
# Audacity and its scripting pipe

PIPE_TO = "/tmp/audacity_script_pipe.to.%d" % os.getuid()
PIPE_FROM = "/tmp/audacity_script_pipe.from.%d" % os.getuid()


@contextlib.contextmanager
def audacity_pipe_held():
    """Audacity's pipe has one name per user on the whole machine, so two end-to-end runs at once
    would reach each other's Audacity: a run holds this lock while its hand-off case runs."""
    with open("/tmp/sonvex-e2e-audacity.%d.lock" % os.getuid(), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


def pipe_command(command, timeout=10):
    """One command through Audacity's scripting pipe: (ok, output), or None when nobody answers.
    Both ends are opened before writing, so Audacity is never left waiting for a reader. Audacity
    makes its FIFOs anew after each client, so a client that lands on the old pair tries again."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            answer = _pipe_once(command, end)
        except OSError:
            answer = None
        if answer is not None:
            return answer
        time.sleep(0.05)
    return None


def _pipe_once(command, end):
    to = os.open(PIPE_TO, os.O_WRONLY | os.O_NONBLOCK)
    try:
        frm = os.open(PIPE_FROM, os.O_RDONLY | os.O_NONBLOCK)
    except OSError:
        os.close(to)
        raise
    try:
        os.set_blocking(to, True)
        os.write(to, (command + "\n").encode())
        buf = b""
        while time.monotonic() < end:
            ready, _, _ = select.select([frm], [], [], 0.1)
            if not ready:
                continue
            chunk = os.read(frm, 65536)
            if not chunk:
                return None  # the old pair's writer left without answering
            buf += chunk
            text = buf.decode(errors="replace")
            at = text.find("BatchCommand finished: ")
            if at >= 0 and text.endswith("\n\n"):
                status = text[at:].splitlines()[0]
                return status.endswith("OK"), text[:at]
        return None
    finally:
        os.close(to)
        os.close(frm)


def audacity_clips():
    """[(start, end)] of every clip in Audacity's project."""
    import json
    r = pipe_command("GetInfo: Type=Clips")
    if not r or not r[0]:
        return None
    try:
        return [(c["start"], c["end"]) for c in json.loads(r[1])]
    except ValueError:
        return None


def start_audacity(base):
    """Audacity with mod-script-pipe enabled in its own configuration; ready once the pipe answers."""
    if not shutil.which("audacity"):
        return None, "Audacity is not installed (scripts/bootstrap --test installs it)"
    modules = glob.glob("/usr/lib/audacity/modules/mod-script-pipe.so") + \
        glob.glob("/usr/lib/*/audacity/modules/mod-script-pipe.so")
    if not modules:
        return None, "Audacity has no mod-script-pipe module"
    module = modules[0]
    # Audacity loads a module only when its path and file time match what its configuration says.
    stamp = datetime.datetime.fromtimestamp(os.path.getmtime(module)).strftime("%Y-%m-%dT%H:%M:%S")
    for attempt in range(2):
        env, home = program_env(base, "audacity%d" % attempt)
        temp = os.path.join(home, "temp")
        os.makedirs(temp, exist_ok=True)
        cfg_dir = os.path.join(env["XDG_CONFIG_HOME"], "audacity")
        os.makedirs(cfg_dir, exist_ok=True)
        with open(os.path.join(cfg_dir, "audacity.cfg"), "w") as f:
            f.write("PrefsVersion=1.1.1r1\n[GUI]\nShowSplashScreen=0\n[Directories]\nTempDir=%s\n"
                    "[Module]\nmod-script-pipe=1\n[ModulePath]\nmod-script-pipe=%s\n"
                    "[ModuleDateTime]\nmod-script-pipe=%s\n" % (temp, module, stamp))
        daw = Program("Audacity", ["audacity"], env, os.path.join(base, "audacity%d.log" % attempt))
        answered = wait_until(lambda: daw.alive() and pipe_command("GetInfo: Type=Tracks", timeout=2), 30)
        daw.window = wait_window(env, "^Audacity$", 10)
        if answered and daw.window:
            return daw, None
        # Its pipe server can be caught between two clients at start-up; a second start settles it.
        daw.stop()
    return None, "Audacity started, but its scripting pipe never answered"


# ---------------------------------------------------------------------------------------------
# Ardour

def start_ardour(base):
    """Ardour on a new session, its engine on the test's sound server, past every first-run dialog."""
    tools = sorted(glob.glob("/usr/bin/ardour*-new_session"))
    if not shutil.which("ardour") or not tools:
        return None, "Ardour is not installed (scripts/bootstrap --test installs it)"
    major = os.path.basename(tools[-1]).split("-")[0]  # "ardour7"
    env, home = program_env(base, "ardour")
    cfg = os.path.join(env["XDG_CONFIG_HOME"], major)
    os.makedirs(cfg, exist_ok=True)
    open(os.path.join(cfg, "." + major.replace("ardour", "a")), "w").close()  # been here before
    with open(os.path.join(cfg, "instant.xml"), "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<instant>\n  <no-memory-warning/>\n</instant>\n')
    with open(os.path.join(cfg, "config"), "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<Ardour>\n  <Config>\n'
                '    <Option name="try-autostart-engine" value="1"/>\n  </Config>\n  <Extra>\n'
                '    <AudioMIDISetup>\n      <EngineStates>\n'
                '        <State backend="PulseAudio" driver="" device="Default Playback" input-device=""'
                ' output-device="" sample-rate="48000" buffer-size="1024" n-periods="0" input-latency="0"'
                ' output-latency="0" lm-input="" lm-output="" active="1" use-buffered-io="0" midi-option="None"'
                ' lru="1">\n          <MIDIDevices/>\n        </State>\n      </EngineStates>\n'
                '    </AudioMIDISetup>\n  </Extra>\n</Ardour>\n')
    session = os.path.join(base, "ardour-session")
    made = subprocess.run([tools[-1], session], env=env, capture_output=True, text=True, timeout=60)
    if made.returncode != 0:
        return None, "Ardour could not make a session: %s" % made.stderr.strip()[-200:]
    daw = Program("Ardour", ["ardour", "-n", "-a", session], env, os.path.join(base, "ardour.log"))
    daw.session_file = os.path.join(session, os.path.basename(session) + ".ardour")
    daw.window = wait_window(env, "^%s - Ardour$" % os.path.basename(session), 60)
    if not daw.window:
        daw.stop()
        return None, "Ardour did not open its session window (see ardour.log)"
    return daw, None


def ardour_session_contents(path):
    """What the saved session holds: (sources, regions, playlists with regions)."""
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    return text.count("<Source "), text.count("<Region "), text.count("<Playlist ")


def save_ardour(daw):
    """Ardour saves on its own Ctrl+S; answers whether the session file was written anew."""
    def written():
        st = os.stat(daw.session_file)
        return st.st_mtime_ns, st.st_ino, st.st_size
    # In nanoseconds, and the file's identity: a save in the same second as the last still shows.
    before = written()
    activate(daw.env, daw.window)
    xdotool(daw.env, "key", "--clearmodifiers", "ctrl+s")
    return wait_until(lambda: written() != before, 15)


# ---------------------------------------------------------------------------------------------
# LMMS and Qtractor

def start_lmms(base):
    if not shutil.which("lmms"):
        return None, "LMMS is not installed (scripts/bootstrap --test installs it)"
    env, home = program_env(base, "lmms")
    work = os.path.join(home, "lmms")
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(home, ".lmmsrc.xml"), "w") as f:
        f.write('<?xml version="1.0"?>\n<!DOCTYPE lmms-config-file>\n<lmms version="1.2.2">\n'
                '  <app configured="1" nommpz="0" openlastproject="0"/>\n'
                '  <mixer audiodev="PulseAudio" mididev="OSS Raw-MIDI (Open Sound System)" framesperaudiobuffer="256" hqaudio="0"/>\n'
                '  <audiopa device="default" channels="2"/>\n'
                '  <paths workingdir="%s/"/>\n</lmms>\n' % work)
    argv = ["lmms"] + (["--allowroot"] if os.geteuid() == 0 else [])
    daw = Program("LMMS", argv, env, os.path.join(base, "lmms.log"))
    daw.window = wait_window(env, " - LMMS ", 40)
    if not daw.window:
        daw.stop()
        return None, "LMMS did not open its main window (see lmms.log)"
    return daw, None


def start_qtractor(base):
    if not shutil.which("qtractor"):
        return None, "Qtractor is not installed (scripts/bootstrap --test installs it)"
    if not os.path.exists("/dev/snd/seq"):
        return None, "Qtractor's engine needs the ALSA sequencer (/dev/snd/seq), which this machine lacks"
    env, home = program_env(base, "qtractor")
    env["JACK_DEFAULT_SERVER"] = "sonvex-e2e-%d" % os.getpid()
    jack = Program("jackd", ["jackd", "--no-realtime", "-d", "dummy", "-r", "48000"], env,
                   os.path.join(base, "jackd.log"))
    # Qtractor wants the server running when it starts.
    if not wait_until(lambda: subprocess.run(["jack_wait", "-c", "-s", env["JACK_DEFAULT_SERVER"]], env=env,
                                             capture_output=True, text=True).stdout.startswith("running"), 15):
        jack.stop()
        return None, "the JACK server did not start (see jackd.log)"
    daw = Program("Qtractor", ["qtractor"], env, os.path.join(base, "qtractor.log"))
    daw.jack = jack
    daw.window = wait_window(env, "Qtractor$", 30)
    if not daw.window or wait_window(env, "^Error .* Qtractor$", 3):
        daw.stop()
        jack.stop()
        return None, "Qtractor could not start its audio/MIDI engine here (see qtractor.log)"
    return daw, None
