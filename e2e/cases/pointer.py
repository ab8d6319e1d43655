"""What only the real pointer and the desktop's tooltips show: Control and the wheel over the
results zoom the rows, the star under the pointer after F, and tooltips that stay off an open
menu or popover. The pointer is the X server's own (XTest through xdotool), so the events take the
desktop's road through GTK and the web view; a tooltip is the window GTK maps for it."""
import os
import subprocess
import time

from harness.core import *  # noqa: F401,F403
from harness.ui import *  # noqa: F401,F403
from harness import xshot
from harness.daws import geometry, start_window_manager

ORDER = 35

APP_TITLE = "Sonvex Ornit"


def xdo(app, *args):
    return subprocess.run(["xdotool"] + [str(a) for a in args], env=app.env, capture_output=True, text=True,
                          timeout=30).stdout


def app_window(app):
    ids = window_ids(app.env, APP_TITLE)
    return ids[0] if ids else None


def point(app, window, x, y):
    """The pointer to (x, y) of the page (the web view fills the window)."""
    xdo(app, "mousemove", "--window", window, int(x), int(y))


def tooltips(app):
    """The tooltip windows on screen now, as [left, top, right, bottom]."""
    return xshot.tooltips(app.env)


# The desktop shows a tooltip half a second after the pointer comes to rest; a watch for one that
# should not show lasts three times that, from when the page has seen the pointer arrive.
TOOLTIP_WATCH_S = 1.5

POINTER_SEEN_SCRIPT = (
    "if (!window.__sonvexPointerSeen) { window.__sonvexPointerSeen = {moves: 0, x: null, y: null};"
    "  window.addEventListener('pointermove', function (e) { var s = window.__sonvexPointerSeen;"
    "    s.moves++; s.x = e.clientX; s.y = e.clientY; }, true); }"
    "return window.__sonvexPointerSeen;")


def move_seen(app, wd, *move):
    """Moves the pointer (xdotool's words) and waits until the page has seen it move; whether it
    did (when not, says where the page last saw it)."""
    before = wd.script(POINTER_SEEN_SCRIPT)["moves"]
    xdo(app, *move)
    if wait_until(lambda: wd.script(POINTER_SEEN_SCRIPT)["moves"] > before, 10):
        return True
    print("  (the page did not see the pointer move in 10 s: %s)" % wd.script(POINTER_SEEN_SCRIPT))
    return False


def tooltip_shown(app, timeout=10):
    """The tooltips on screen once the desktop shows one under the resting pointer, or as they are
    when `timeout` runs out."""
    return tooltips_when(app, lambda shown: len(shown) == 1, timeout)


def tooltips_over(app, area, seconds=TOOLTIP_WATCH_S):
    """The tooltips seen over `area` while the pointer rests for `seconds`; the watch ends at the
    first. Start it once the page has seen the pointer arrive."""
    end = time.monotonic() + seconds
    while True:
        seen = [t for t in tooltips(app) if overlaps(t, area)]
        if seen or time.monotonic() >= end:
            return seen
        time.sleep(0.2)


def tooltips_when(app, pred, timeout=10):
    """The tooltips on screen once `pred` holds of them, or as they are after `timeout` seconds: the
    desktop shows one a while after the pointer comes to rest, later on a busy machine."""
    end = time.monotonic() + timeout
    while True:
        shown = tooltips(app)
        if pred(shown) or time.monotonic() >= end:
            return shown
        time.sleep(0.2)


def width(b):
    return b[2] - b[0]


def overlaps(a, b):
    return a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]


box = element_box


def row_box(wd, index, part=None):
    return wd.script("var r = document.querySelectorAll('[role=listbox] [data-file-id]')[arguments[0]];"
                     "var e = arguments[1] ? r.querySelector(arguments[1]) : r; var b = e.getBoundingClientRect();"
                     "return [b.left, b.top, b.right, b.bottom];", index, part)


def middle(b):
    return (b[0] + b[2]) / 2, (b[1] + b[3]) / 2


def star_state(wd, index):
    return wd.script("var s = document.querySelectorAll('[role=listbox] [data-file-id]')[arguments[0]]"
                     "  .querySelector('.sonvex-row-star');"
                     "return [s.title, s.getAttribute('aria-pressed')];", index)


# What the page went through around a click, in its own clock from the wall-clock time it names
# first (to set beside the program's logs): the pointer events and keys it dispatched (with the row
# under them, when the desktop sent them and the panel's play button then) and each change of a row's
# marks, of the play button and of a peek. A failed check prints it, to tell a click that came late,
# one taken as a hold and one that landed after the sound had ended.
WATCH_SCRIPT = (
    "var log = window.__sonvexPointerLog = [new Date().toISOString()]; var t0 = performance.now();"
    "var ms = function () { return Math.round(performance.now() - t0); };"
    "var rows = function () { return Array.prototype.slice.call(document.querySelectorAll('[role=listbox] [data-file-id]')); };"
    "var play = function () { var b = document.querySelector('.sonvex-preview .sonvex-play-button'); return b && b.getAttribute('aria-label'); };"
    "['pointerdown', 'pointerup', 'click', 'keydown'].forEach(function (type) { window.addEventListener(type, function (e) {"
    "  var r = e.target && e.target.closest ? e.target.closest('[data-file-id]') : null;"
    "  log.push([ms(), type === 'keydown' ? 'key ' + e.key : type, 'row ' + rows().indexOf(r),"
    "    'sent at ' + Math.round(e.timeStamp - t0), play()]); }, true); });"
    "var peek = false;"
    "new MutationObserver(function (changes) { changes.forEach(function (c) {"
    "  if (c.type === 'attributes' && c.target.matches('.sonvex-preview .sonvex-play-button')) log.push([ms(), 'panel', play()]);"
    "  else if (c.type === 'attributes' && c.target.hasAttribute('data-file-id'))"
    "    log.push([ms(), 'row ' + rows().indexOf(c.target), c.attributeName, c.target.getAttribute(c.attributeName)]); });"
    "  var now = !!document.querySelector('.sonvex-peek-wave'); if (now !== peek) { peek = now; log.push([ms(), 'peek', now]); }"
    "}).observe(document.body, {subtree: true, childList: true, attributes: true,"
    "  attributeFilter: ['aria-label', 'data-active', 'data-focused', 'data-preview']});"
    "return true;")

ROWS_STATE_SCRIPT = (
    "var r = document.querySelectorAll('[role=listbox] [data-file-id]');"
    "var marks = function (e) { return {name: e.querySelector('.sonvex-row-name-text').textContent,"
    "  active: e.hasAttribute('data-active'), focused: e.hasAttribute('data-focused'), peek: e.hasAttribute('data-preview')}; };"
    "var b = document.querySelector('.sonvex-preview .sonvex-play-button');"
    "return {rows: [marks(r[0]), marks(r[1])], button: b && b.getAttribute('aria-label'),"
    "  focus: document.activeElement && document.activeElement.tagName + '.' + document.activeElement.className,"
    "  log: window.__sonvexPointerLog || null};")


def print_page_saw(wd):
    print("  (the page saw: %s)" % wd.script(ROWS_STATE_SCRIPT), flush=True)


def open_main_screen(app):
    """Starts the session and indexes its library; the page and the window, or None."""
    if not app.start() or not app.choose_library_and_index():
        return None
    wait_rows(app.wd, lambda n: len(n) >= 50)
    window = app_window(app)
    if not check(window is not None, "the application window is on the display"):
        return None
    return app.wd, window


DENSITY_SCRIPT = ("var l = document.querySelector('[role=listbox]'); var s = document.querySelector('[data-testid=results-scroll]');"
                  "return {density: l && l.getAttribute('data-density'), top: s && s.scrollTop,"
                  "  scale: window.visualViewport ? window.visualViewport.scale : 1};")


# The page held busy for 1.5 s from the moment it is handed the first Control-wheel notch over the
# results, and the time each such notch was turned (its event's own time) and reached the page's
# handlers, on the page's clock.
BUSY_ON_FIRST_NOTCH_SCRIPT = (
    "var w = window.__sonvexBusyNotches = {notches: [], busy: null};"
    "var results = document.querySelector('[data-testid=results-scroll]');"
    "var seen = function (e) {"
    "  if (!e.ctrlKey || !results.contains(e.target)) return;"
    "  w.notches.push({turned: e.timeStamp, handled: performance.now()});"
    "  if (w.busy) return;"
    "  var from = performance.now(); while (performance.now() - from < 1500) {}"
    "  w.busy = {from: from, to: performance.now()}; };"
    "window.addEventListener('wheel', seen, {capture: true, passive: true});"
    "w.stop = function () { window.removeEventListener('wheel', seen, {capture: true, passive: true}); };"
    "return true;")


def notches_on_a_busy_page(app, wd):
    """A busy page takes notches the user turned apart all at once: they are still a step each. The
    first of two notches up, turned 0.4 s apart, holds the page busy for 1.5 s, so the second reaches
    it only when that ends; the page's record shows that it did."""
    before = wd.script(DENSITY_SCRIPT)
    wd.script(BUSY_ON_FIRST_NOTCH_SCRIPT)
    xdo(app, "keydown", "ctrl")
    for _ in range(2):
        xdo(app, "click", "4")
        time.sleep(0.4)
    xdo(app, "keyup", "ctrl")
    seen = wait_until(lambda: (lambda w: w if w and w["busy"] and len(w["notches"]) >= 2 else None)(
        wd.script("var w = window.__sonvexBusyNotches; return w && {notches: w.notches, busy: w.busy}")), 10)
    wd.script("var w = window.__sonvexBusyNotches; w && w.stop(); return true;")
    busy = seen and seen["busy"]
    late = seen and seen["notches"][1]
    if not check(bool(seen) and late["turned"] < busy["to"] <= late["handled"],
                 "the second notch was turned while the page was busy and reached it after (%s)" % seen):
        return
    two = wait_until(lambda: (lambda s: s if s["density"] == "comfortable" else None)(wd.script(DENSITY_SCRIPT)), 5)
    check(two is not None, "two notches that reach a busy page together are two steps (%s -> %s)"
          % (before, wd.script(DENSITY_SCRIPT)))


def case_control_wheel_zooms_the_rows(tmp):
    print("== Control and the wheel over the results zoom the rows, and only the rows")
    app = AppSession(tmp, "control-wheel")
    try:
        opened = open_main_screen(app)
        if not opened:
            return
        wd, window = opened
        point(app, window, *middle(row_box(wd, 3)))
        before = wd.script(DENSITY_SCRIPT)
        check(before["density"] == "compact", "the rows start compact (%s)" % before)
        # One notch at a time: a step needs 150 ms since the last one.
        xdo(app, "keydown", "ctrl")
        for _ in range(2):
            xdo(app, "click", "5")
            time.sleep(0.4)
        xdo(app, "keyup", "ctrl")
        smaller = wait_until(lambda: (lambda s: s if s["density"] == "ultra" else None)(wd.script(DENSITY_SCRIPT)), 5)
        check(smaller is not None, "two notches down with Control make the rows smaller, twice (%s)" % wd.script(DENSITY_SCRIPT))
        after = wd.script(DENSITY_SCRIPT)
        check(after["top"] == before["top"] and after["scale"] == 1,
              "the results did not scroll and the page did not zoom (%s -> %s)" % (before, after))
        xdo(app, "keydown", "ctrl")
        xdo(app, "click", "4")
        xdo(app, "keyup", "ctrl")
        larger = wait_until(lambda: (lambda s: s if s["density"] == "dense" else None)(wd.script(DENSITY_SCRIPT)), 5)
        check(larger is not None, "a notch up with Control makes them larger again (%s)" % wd.script(DENSITY_SCRIPT))
        # Without Control the wheel scrolls as ever.
        xdo(app, "click", "5")
        scrolled = wait_until(lambda: (lambda s: s if s["top"] > 0 else None)(wd.script(DENSITY_SCRIPT)), 5)
        check(scrolled is not None and scrolled["density"] == "dense",
              "the wheel alone scrolls the results and leaves the rows as they are (%s)" % wd.script(DENSITY_SCRIPT))
        notches_on_a_busy_page(app, wd)
    except Exception as e:
        check_raised("control-wheel session", e)
    finally:
        app.stop()


def case_star_under_the_pointer_after_f(tmp):
    print("== F stars the row the user pointed at while another plays, and its tooltip says so")
    app = AppSession(tmp, "star-after-f")
    try:
        opened = open_main_screen(app)
        if not opened:
            return
        wd, window = opened
        wd.script(WATCH_SCRIPT)
        # The first row plays; a click on the second then only moves the highlight to it. The
        # library's sounds last a second at most, and a click after the end would rightly show
        # the second row instead: the first one loops, so it plays until the user stops it.
        point(app, window, *middle(row_box(wd, 0, ".sonvex-row-name-text")))
        xdo(app, "click", "1")
        shown = wd.wait_for("var r = document.querySelector('[role=listbox] [data-file-id]');"
                            "return r.hasAttribute('data-active') && !!document.querySelector('.sonvex-preview [aria-label=Loop]')", 10)
        if not check(shown is True, "the click shows the first row in the panel"):
            print_page_saw(wd)
            return
        xdo(app, "key", "l")
        looping = wd.wait_for("return !!document.querySelector('.sonvex-preview [aria-label=Loop][aria-pressed=true]')", 10)
        if not check(looping is True, "L loops the first row"):
            return
        xdo(app, "key", "space")
        # The session's first sound opens the output; on a busy machine the key alone can wait
        # seconds for the page.
        playing = wd.wait_for("return !!document.querySelector('.sonvex-preview .sonvex-play-button[aria-label=Pause]')", 20)
        if not check(playing is True, "the first row plays (%s)" % wd.script(
                "var p = document.querySelector('.sonvex-preview'); var b = p && p.querySelector('.sonvex-play-button');"
                "var r = document.querySelectorAll('[role=listbox] [data-file-id]');"
                "return {panel: !!p, button: b && b.getAttribute('aria-label'), active: r[0].hasAttribute('data-active'),"
                "  focused: r[0].hasAttribute('data-focused'), notice: document.body.textContent.match(/No audio output device|can't play[^.]*/),"
                "  focus: document.activeElement && document.activeElement.tagName + '.' + document.activeElement.className}")):
            print_page_saw(wd)
            return
        point(app, window, *middle(row_box(wd, 1, ".sonvex-row-name-text")))
        xdo(app, "click", "1")
        focused = wd.wait_for("var r = document.querySelectorAll('[role=listbox] [data-file-id]');"
                              "return r[1].hasAttribute('data-focused') && r[0].hasAttribute('data-active')"
                              "  && !!document.querySelector('.sonvex-preview .sonvex-play-button[aria-label=Pause]');", 10)
        if not check(focused is True, "the click highlights the second row while the first stays in the panel"):
            print_page_saw(wd)
        point(app, window, *middle(row_box(wd, 1, ".sonvex-row-star")))
        before = tooltips_when(app, lambda shown: len(shown) == 1)
        check(star_state(wd, 1) == ["Add to Favorites (F)", "false"] and len(before) == 1,
              "the pointer rests on the second row's star, with its tooltip (%s, %s)" % (star_state(wd, 1), before))
        xdo(app, "key", "f")
        starred = wait_until(lambda: star_state(wd, 1) == ["Remove from Favorites (F)", "true"], 5)
        check(starred is True, "F stars the highlighted row: its star reads Remove from Favorites (F) (%s)" % star_state(wd, 1))
        check(star_state(wd, 0) == ["Add to Favorites (F)", "false"],
              "the playing row is left as it was (%s)" % star_state(wd, 0))
        xdo(app, "mousemove_relative", "1", "0")
        # The tooltip's text cannot be read off the screen; the longer text makes a wider window.
        after = tooltips_when(app, lambda shown: len(shown) == 1 and len(before) == 1 and width(shown[0]) > width(before[0]))
        check(len(after) == 1 and len(before) == 1 and width(after[0]) > width(before[0]),
              "the star's tooltip now shows the longer Remove text (%s -> %s)" % (before, after))
    except Exception as e:
        check_raised("star-after-f session", e)
    finally:
        app.stop()


def library_with_a_false_flac(root):
    n = make_library(root)
    # An AIFF named .flac: indexing cannot read it and says which format it claimed.
    subprocess.run(["sox", "-n", "-t", "aiff", os.path.join(root, "Impacts", "not_really.flac"), "synth", "0.2",
                    "sine", "330"], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return n


def case_tooltips_stay_off_open_menus(tmp):
    print("== tooltips stay off an open popover or menu; a false .flac is named for the format it claims")
    app = AppSession(tmp, "tooltips-off-menus", library=library_with_a_false_flac)
    try:
        opened = open_main_screen(app)
        if not opened:
            return
        wd, window = opened

        notice = wd.wait_for("var b = document.querySelector('[data-testid=unreadable-files]');"
                             "return b ? b.textContent : null", 20)
        check(notice == "1 file could not be read", "the status line counts the unreadable file (%r)" % notice)
        move_seen(app, wd, "mousemove", "--window", window, *(int(v) for v in middle(box(wd, "[data-testid=unreadable-files]"))))
        shown = tooltip_shown(app)
        check(len(shown) == 1, "resting on the notice shows its tooltip (%s)" % shown)
        xdo(app, "click", "1")
        listed = wd.wait_for("var p = document.querySelector('.sonvex-status-detail');"
                             "return p ? p.textContent : null", 5)
        check(bool(listed) and "not_really.flac" in listed and "not a FLAC file" in listed
              and "RIFF" not in listed, "the list names the format the file claimed (%r)" % listed)
        # A small move keeps the pointer on the notice: the desktop would show its tooltip again.
        move_seen(app, wd, "mousemove_relative", "2", "0")
        popover = box(wd, ".sonvex-status-detail")
        shown = tooltips_over(app, popover) if popover else None
        check(shown == [], "no tooltip lies over the open list (%s over %s)" % (shown, popover))
        xdo(app, "key", "Escape")
        closed = wd.wait_for("return !document.querySelector('.sonvex-status-detail')", 5)
        check(closed is True, "Escape closes the list")

        # A collection from the row menu's picker, then the menu again with the pointer on it.
        point(app, window, *middle(row_box(wd, 2)))
        xdo(app, "click", "3")
        wd.wait_for("return !!document.querySelector('.sonvex-row-menu')", 5)
        wd.script("var b = Array.prototype.find.call(document.querySelectorAll('.sonvex-row-menu [role=menuitem]'),"
                  "  function (e) { return e.textContent.indexOf('New collection') >= 0; }); b && b.click();")
        # The picker's name field takes the keys once it has the focus.
        naming = wd.wait_for("var a = document.activeElement; return !!a && !!a.closest('.sonvex-picker-new')", 5)
        if not check(naming is True, "New collection asks for the name (the focus is on %s)" % wd.script(
                "var a = document.activeElement; return a && a.tagName + '.' + a.className")):
            return
        xdo(app, "type", "Kits")
        xdo(app, "key", "Return")
        made = wd.wait_for("return !!document.querySelector('[data-collection-id]')", 10)
        if not check(made is True, "the picker made the collection Kits"):
            return
        point(app, window, *middle(row_box(wd, 3)))
        xdo(app, "click", "3")
        wd.wait_for("return !!document.querySelector('.sonvex-row-menu')", 5)
        kits = wd.script("var e = Array.prototype.find.call(document.querySelectorAll('.sonvex-row-menu [role=menuitem]'),"
                         "  function (e) { return e.textContent.trim() === 'Kits'; });"
                         "if (!e) return null; var b = e.getBoundingClientRect(); return [b.left, b.top, b.right, b.bottom];")
        if not check(kits is not None, "the row menu offers Kits"):
            return
        move_seen(app, wd, "mousemove", "--window", window, int(kits[0] + 20), int((kits[1] + kits[3]) / 2))
        menu = box(wd, ".sonvex-row-menu")
        shown = tooltips_over(app, menu) if menu else None
        check(shown == [], "no tooltip lies over the open menu (%s over %s)" % (shown, menu))
    except Exception as e:
        check_raised("tooltips session", e)
    finally:
        app.stop()


def small_library(root):
    for i in range(3):
        sox(os.path.join(root, "Tones", "tone_%d.wav" % i), 0.3, "sine", 300 + 100 * i)
    return 3


def set_up_typed(app):
    """The first-run screen given the library's path typed into its field, not chosen in the folder
    dialog (which this session leaves real); whether the main screen then counts the library."""
    wd = app.wd
    if not check(wd.wait_for("return !!document.querySelector('[data-testid=setup-screen]')", 60) is True,
                 "a first run shows the setup screen"):
        return False
    find(wd, ".sonvex-setup-path").type(app.library)
    find(wd, "button.sonvex-setup-start").click()
    done = wd.wait_for("var n = document.querySelector('.sonvex-file-count');"
                       "return !!n && !document.querySelector('.sonvex-status-ingest')"
                       "  && n.textContent.replace(/[^0-9]/g, '') === '%d'" % app.files, 120)
    return check(done is True, "the typed folder is indexed and the main screen counts its %d files" % app.files)


def case_tooltip_goes_when_the_folder_chooser_opens(tmp):
    print("== the tooltip of Locate... goes when the folder chooser it opens shows, and the page it covered is drawn"
          " again")
    programs = os.path.join(tmp, "tooltip-chooser-programs")
    os.makedirs(programs, exist_ok=True)
    wm, why = start_window_manager(programs)
    if not check(wm is not None, "a window manager runs (%s)" % (why or "xfwm4")):
        return
    app = AppSession(tmp, "tooltip-chooser", library=small_library, answer_dialogs=False)
    try:
        if not app.start() or not set_up_typed(app):
            return
        wd, env = app.wd, app.env
        window = app_window(app)
        # Wider than the chooser, which then opens centred over it away from the pointer resting on
        # Locate...: the pointer does not leave the page for the chooser, which would hide the
        # tooltip by itself.
        size = window and xshot.window_box(env, window)
        if size:
            xdo(app, "windowsize", "--sync", window, 1560, size[3])
        origin = window and geometry(env, window)[:2]
        if not check(origin is not None, "the application window is on the display (%s at %s)" % (window, origin)):
            return
        os.rename(app.library, app.library + " Moved")
        prompt = wd.wait_for("var p = document.querySelector('[data-testid=missing-folder-prompt]');"
                             "return p && p.textContent", 30)
        if not check(bool(prompt), "the missing-folder prompt shows (%r)" % prompt):
            return
        locate = box(wd, "[data-testid=locate-library]")
        # The screen as the page draws it with the pointer resting away from every tooltip.
        point(app, window, 2, 2)
        check(wait_until(lambda: not tooltips(app), 10) is not None, "no tooltip shows at first")
        wd.async_script("var done = arguments[0];"
                        "requestAnimationFrame(function () { requestAnimationFrame(function () { done(null); }); });")
        before = xshot.grab_display(env)
        windows = visible_windows(env)
        move_seen(app, wd, "mousemove", "--window", window, *(int(v) for v in middle(locate)))
        shown = tooltip_shown(app)
        if not check(len(shown) == 1, "resting on Locate... shows its tooltip (%s)" % shown):
            return
        tip = xshot.box_of(shown[0])
        # Pressed without a press of the pointer the desktop sees, as assistive technology presses a
        # button: no press hides the tooltip on the way, so the dialog opening is what must.
        wd.script("document.querySelector('[data-testid=locate-library]').click(); return true;")
        chooser = wait_until(lambda: next((w for w in visible_windows(env) if w not in windows
                                           and xshot.looks_like_a_dialog(xshot.window_drawn(env, w))), None), 20)
        if not check(chooser is not None, "the folder chooser opens and is drawn"):
            xshot.save_display(env, "tooltip-chooser-none.png")
            return
        dialog = xshot.outer_box(env, chooser)
        time.sleep(2)
        now = xshot.grab_display(env)
        left = tooltips(app)
        check(left == [], "two seconds on, no tooltip is shown (%s)" % left)
        over = xshot.intersection(tip, dialog)
        drawn = over and xshot.Drawn(now, over, step=1)
        check(xshot.looks_like_a_dialog(drawn),
              "where the tooltip lay over the chooser, the chooser is drawn (%r over %s)" % (drawn, over))
        page_part = xshot.differing(before, now, tip, leave_out=[dialog, xshot.page_box(origin, locate)])
        if not check(page_part is None or page_part == 0,
                     "where it lay over the page, the page is drawn as before (%s of its pixels differ; the chooser at %s)"
                     % (page_part, dialog)):
            xshot.save_picture(before, "tooltip-chooser-before.png")
            xshot.save_picture(now, "tooltip-chooser-open.png")
        xdo(app, "key", "Escape")
        check(wait_until(lambda: chooser not in visible_windows(env), 10) is not None, "Escape closes the chooser")
    except Exception as e:
        check_raised("tooltip-chooser session", e)
    finally:
        app.stop()
        wm.stop()


CASES = [case_control_wheel_zooms_the_rows, case_star_under_the_pointer_after_f, case_tooltips_stay_off_open_menus,
         case_tooltip_goes_when_the_folder_chooser_opens]
