"""The library sidebar: two libraries as folder trees, scopes, exclusions, favourites, collections,
a library whose folder was renamed on disk, and the page's own context menus."""
import json
import os
import subprocess
import time

from harness.core import *  # noqa: F401,F403
from harness.ui import *  # noqa: F401,F403
from harness.audio import *  # noqa: F401,F403

ORDER = 40

SOUNDS = {
    "Drums/Kicks": ["kick_01.wav", "kick_02.wav", "kick_03.wav"],
    "Drums/Snares": ["snare_01.wav", "snare_02.wav"],
    "FX/Whooshes": ["whoosh_01.wav", "whoosh_02.wav"],
}
FIELD = {
    "Birds": ["bird_01.wav", "bird_02.wav"],
    "Water": ["stream_01.wav", "stream_02.wav"],
}


def field_root(library):
    return os.path.join(os.path.dirname(library), "Field")


def make_two_libraries(root):
    """Two libraries side by side: Library (drums and effects) and Field (recordings)."""
    n = 0
    for i, (folder, names) in enumerate(sorted(SOUNDS.items())):
        for j, name in enumerate(names):
            sox(os.path.join(root, folder, name), 0.6, "sine", 200 + 300 * i + 40 * j, "fade", "q", 0, 0.6, 0.5)
            n += 1
    for i, (folder, names) in enumerate(sorted(FIELD.items())):
        for j, name in enumerate(names):
            sox(os.path.join(field_root(root), folder, name), 1.5, "pinknoise", "vol", 0.2 + 0.1 * j,
                "highpass", 500 + 800 * i)
            n += 1
    return n


ALL_FILES = sorted(n for names in list(SOUNDS.values()) + list(FIELD.values()) for n in names)


def service_call(wd, method, path, body=None):
    """One request to the search service with the token the host hands the page."""
    return wd.async_script(
        "var done = arguments[arguments.length - 1];"
        "var method = arguments[0], path = arguments[1], body = arguments[2];"
        "window.__SONVEX_IPC__.invoke('get_sidecar_endpoint', {}).then(function (ep) {"
        "  return fetch('http://127.0.0.1:' + ep.port + path, {method: method,"
        "    headers: {'Authorization': 'Bearer ' + ep.token, 'Content-Type': 'application/json'},"
        "    body: body === null ? undefined : JSON.stringify(body)});"
        "}).then(function (r) { return r.json(); }).then(done, function (e) { done({error: String(e)}); });",
        method, path, body)


def tree_row(kind, root, folder=""):
    return "[data-tree-kind=%s][data-tree-root=%s][data-tree-folder=%s]" % (kind, json.dumps(root), json.dumps(folder))


def collection_js(name):
    return ("(function () { var rows = document.querySelectorAll('[data-collection-id]');"
            " for (var i = 0; i < rows.length; i++) { var l = rows[i].querySelector('.sonvex-tree-label');"
            "  if (l && l.textContent === %s) return rows[i].getAttribute('data-collection-id'); }"
            " return null; })()" % json.dumps(name))


def drag_row_to(app, wd, name, css):
    """Drags a result row out of the list with the real pointer and lets go over an element."""
    wins = wait_until(lambda: window_ids(app.env, "Sonvex Ornit"), 10) or []
    file_id = row_of(wd, name)
    # The point must land on the row itself once the list has settled.
    start = wait_until(lambda: (lambda at: at if at and wd.script(
        "var e = document.elementFromPoint(arguments[0], arguments[1]);"
        "e = e && e.closest('[data-file-id]'); return e && e.getAttribute('data-file-id')", at["x"], at["y"]) == file_id
        else None)(center_of(wd, "[role=listbox] [data-file-id='%s'] .sonvex-row-name-text" % file_id)), 10)
    end = center_of(wd, css)
    if not wins or not start or not end:
        return None
    win = wins[0]
    xdo = lambda *a: subprocess.run(["xdotool"] + [str(x) for x in a], env=app.env)  # noqa: E731
    xdo("mousemove", "--window", win, start["x"], start["y"])
    time.sleep(0.2)
    xdo("mousedown", "1")
    for k in range(1, 6):
        xdo("mousemove", "--window", win, start["x"] + 4 * k, start["y"] + 3 * k)
        time.sleep(0.05)
    # The sound is rendered for the drag before the desktop drag starts: its icon then shows under
    # the pointer.
    if not wait_until(lambda: drag_icons(app.env), 15):
        print("  (no drag icon showed in 15 s; the page's notice: %r)" % wd.script(
            "var t = document.querySelector('.sonvex-toast'); return t && t.textContent"))
    for k in range(1, 9):
        xdo("mousemove", "--window", win, start["x"] + (end["x"] - start["x"]) * k // 8,
            start["y"] + (end["y"] - start["y"]) * k // 8)
        time.sleep(0.1)
    # A few small moves over the target, so the page has seen the drag arrive there before it lands.
    for k in range(6):
        xdo("mousemove", "--window", win, end["x"] + (k % 3) - 1, end["y"] + (k % 2))
        time.sleep(0.15)
    time.sleep(0.3)
    xdo("mouseup", "1")
    return wd.wait_for("var t = document.querySelector('.sonvex-toast');"
                       "return t && t.textContent.indexOf('sound') >= 0 ? t.textContent : null", 10)


# The web view's own menu opens a moment after the page has had the click; a watch for it lasts
# this long, and ends at the first window that opens.
MENU_WATCH_S = 1.0


def windows_opening(env, before, seconds=MENU_WATCH_S):
    """The windows that show within `seconds` and were not among `before`."""
    end = time.monotonic() + seconds
    while True:
        opened = [w for w in visible_windows(env) if w not in before]
        if opened or time.monotonic() >= end:
            return opened
        time.sleep(0.1)


def drag_icons(env):
    """The drag icons on screen: the windows the desktop shows under the pointer while it drags."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], env=env, capture_output=True, text=True).stdout
    ids = [line.split()[0] for line in tree.splitlines() if line.strip().startswith("0x")]
    return [w for w in ids
            if "_NET_WM_WINDOW_TYPE_DND" in subprocess.run(["xprop", "-id", w, "_NET_WM_WINDOW_TYPE"], env=env,
                                                           capture_output=True, text=True).stdout
            and "IsViewable" in subprocess.run(["xwininfo", "-id", w], env=env, capture_output=True, text=True).stdout]


def center_of(wd, css):
    return wd.script("var e = document.querySelector(arguments[0]); if (!e) return null;"
                     "var b = e.getBoundingClientRect(); return {x: Math.round(b.left + Math.min(b.width / 2, 60)),"
                     " y: Math.round(b.top + b.height / 2)};", css)


def pointer(wd, steps, keys=None):
    actions = [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": steps}]
    if keys:
        actions.append({"type": "key", "id": "keyboard", "actions": keys})
    wd.s("POST", "/actions", {"actions": actions})
    wd.s("DELETE", "/actions")


def right_click(wd, css):
    at = center_of(wd, css)
    if not at:
        return False
    pointer(wd, [{"type": "pointerMove", "duration": 0, "x": at["x"], "y": at["y"], "origin": "viewport"},
                 {"type": "pointerDown", "button": 2}, {"type": "pointerUp", "button": 2}])
    return True


def control_click(wd, css):
    """A click with Control held, as the keyboard and the mouse deliver it together."""
    at = center_of(wd, css)
    ctrl = "\ue009"
    pointer(wd, [{"type": "pause", "duration": 0}, {"type": "pointerMove", "duration": 0, "x": at["x"], "y": at["y"],
                                                     "origin": "viewport"},
                 {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}, {"type": "pause", "duration": 0}],
            [{"type": "keyDown", "value": ctrl}, {"type": "pause", "duration": 0}, {"type": "pause", "duration": 0},
             {"type": "pause", "duration": 0}, {"type": "keyUp", "value": ctrl}])


def menu_item(wd, text, menu=".sonvex-popup-menu"):
    """Clicks the menu entry with this label (an entry with a note is named by its label alone);
    answers whether it was there."""
    return wd.script("var items = document.querySelectorAll(arguments[1] + ' [role=menuitem]');"
                     "function label(e) { var l = e.getAttribute('aria-labelledby');"
                     "  return (l ? document.getElementById(l) : e).textContent.trim(); }"
                     "for (var i = 0; i < items.length; i++) if (label(items[i]) === arguments[0]) {"
                     "  if (items[i].getAttribute('aria-disabled') === 'true') return false;"
                     "  items[i].click(); return true; }"
                     "return false;", text, menu)


def type_name(wd, text):
    """Fills the focused name field and commits it with Enter. (The driver's typing loses capitals,
    so the text goes in through the field's own value setter, as typing would leave it.)"""
    field = wd.wait_for("var e = document.activeElement;"
                        "return e && e.classList.contains('sonvex-name-field') ? true : null", 5)
    if not field:
        return False
    wd.script("var e = document.activeElement;"
              "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(e, arguments[0]);"
              "e.dispatchEvent(new Event('input', {bubbles: true}));", text)
    find(wd, ".sonvex-name-field").type("\ue007")
    return True


def toast(wd, timeout=10):
    return wd.wait_for("var t = document.querySelector('.sonvex-toast'); return t ? t.textContent : null", timeout)


def wait_names(wd, expected, timeout=20):
    names, ok = wait_rows(wd, lambda n: sorted(n) == sorted(expected), timeout)
    return names, ok


def case_library_sidebar(tmp):
    print("== library sidebar: two libraries as trees, scopes, exclusions, favourites, collections, a moved library")
    # The folder dialog answers with the folder the Field library will be moved to.
    moved = os.path.join(tmp, "library-sidebar", "Field Moved")
    app = AppSession(tmp, "library-sidebar", {DIALOG_ANSWER_ENV: moved}, library=make_two_libraries)
    try:
        if not app.start():
            return
        wd = app.wd
        if not check(wd.wait_for("return !!document.querySelector('[data-testid=setup-screen]')", 60) is True,
                     "a first run shows the setup screen"):
            return
        field = field_root(app.library)
        reply = service_call(wd, "POST", "/library/setup", {"paths": [app.library, field]})
        if not check(bool(reply) and reply.get("success") is True, "both libraries are set up (%s)" % reply):
            return
        done = wd.wait_for("var n = document.querySelector('.sonvex-file-count');"
                           "return !document.querySelector('.sonvex-status-ingest') && !!n"
                           "  && n.textContent.replace(/[^0-9]/g, '') === '%d'" % app.files, 120)
        if not check(done is True, "indexing ends and the main screen counts all %d files" % app.files):
            return
        names, ok = wait_names(wd, ALL_FILES)
        check(ok, "browsing lists every file (%s)" % names)
        lib, field = app.library, field_root(app.library)
        wd.wait_for("return document.querySelectorAll('[data-tree-kind=folder]').length >= 4", 15)
        shown = wd.script("return Array.prototype.map.call(document.querySelectorAll('[data-tree-kind]'),"
                          " function (e) { return [e.getAttribute('data-tree-kind'), e.getAttribute('data-tree-root'),"
                          " e.getAttribute('data-tree-folder')]; })")
        check([lib, ""] in [r[1:] for r in shown] and [field, ""] in [r[1:] for r in shown]
              and ["folder", lib, "Drums/"] in shown and ["folder", lib, "FX/"] in shown
              and ["folder", field, "Birds/"] in shown and ["folder", field, "Water/"] in shown,
              "the sidebar shows both libraries as trees (%s)" % shown)
        find(wd, tree_row("folder", lib, "Drums/") + " .sonvex-disclosure").click()
        check(wd.wait_for("return !!document.querySelector(%s)" % json.dumps(tree_row("folder", lib, "Drums/Kicks/")), 5),
              "a folder opens to show its sub-folders")

        # One folder narrows browsing and searching.
        drums = [n for k, v in SOUNDS.items() if k.startswith("Drums") for n in v]
        find(wd, tree_row("folder", lib, "Drums/") + " .sonvex-tree-label").click()
        names, ok = wait_names(wd, drums)
        check(ok, "choosing Drums lists only its files (%s)" % names)
        search_for(wd, "01")
        names, ok = wait_rows(wd, lambda n: "kick_01.wav" in n)
        check(ok and set(names) <= set(drums), "a search inside Drums stays inside it (%s)" % names)
        check(click_clear_search(wd, app.base), "the search settles and shows its Clear button")
        names, ok = wait_names(wd, drums)
        check(ok, "clearing the search browses Drums again (%s)" % names)

        # A second folder with Control held: both together.
        control_click(wd, tree_row("folder", field, "Birds/") + " .sonvex-tree-label")
        both = drums + FIELD["Birds"]
        names, ok = wait_names(wd, both)
        check(ok, "Control-clicking Birds adds it to the scope (%s)" % names)
        show_all = wd.script("var b = document.querySelector('.sonvex-show-all'); return b && b.textContent")
        check(show_all == "← Show all files (2 folders selected)", "the sidebar counts two folders (%r)" % show_all)
        find(wd, ".sonvex-show-all").click()
        names, ok = wait_names(wd, ALL_FILES)
        check(ok, "\"Show all files\" lists the whole library again")

        # Excluded from search, then included again, from the folder's menu.
        fx = tree_row("folder", lib, "FX/")
        right_click(wd, fx)
        check(menu_item(wd, "Exclude from search"), "the folder menu offers \"Exclude from search\"")
        names, ok = wait_names(wd, [n for n in ALL_FILES if not n.startswith("whoosh")])
        check(ok, "the excluded folder leaves browsing (%s)" % names)
        check(wd.script("return document.querySelector(arguments[0]).getAttribute('data-excluded')", fx) == "true",
              "the folder row shows it is excluded")
        find(wd, fx + " .sonvex-tree-label").click()
        notice = wd.wait_for("var n = document.querySelector('.sonvex-sidebar-notice'); return n && n.textContent", 5)
        check(notice == "Can't scope to an excluded folder. Include FX again first.",
              "choosing the excluded folder is refused with its reason (%r)" % notice)
        right_click(wd, fx)
        check(menu_item(wd, "Include again"), "its menu offers \"Include again\"")
        names, ok = wait_names(wd, ALL_FILES)
        check(ok, "included again, its files are back (%s)" % names)
        check(wd.wait_for("return !document.querySelector('.sonvex-sidebar-notice')", 5) is True,
              "the refusal notice goes once the folder may be chosen")

        # Favourites: one file with F, one with its row's star; then the Favorites list.
        click_row(wd, "kick_02.wav", ".sonvex-row-play")
        wd.wait_for("return !!document.querySelector('.sonvex-preview')", 10)
        wd.script("document.activeElement && document.activeElement.blur && document.activeElement.blur()")
        press_key(wd, "f")
        star = "[role=listbox] [data-file-id='%s'] .sonvex-row-star"
        kick = row_of(wd, "kick_02.wav")
        check(wd.wait_for("var s = document.querySelector(%s); return s && s.getAttribute('aria-pressed') === 'true'"
                          % json.dumps(star % kick), 5) is True, "F stars the selected file")
        bird = row_of(wd, "bird_02.wav")
        find(wd, star % bird).click()
        check(wd.wait_for("var s = document.querySelector(%s); return s && s.getAttribute('aria-pressed') === 'true'"
                          % json.dumps(star % bird), 5) is True, "the row's star stars its file")
        find(wd, "[data-tree-kind=favorites] .sonvex-tree-label").click()
        names, ok = wait_names(wd, ["kick_02.wav", "bird_02.wav"])
        check(ok, "Favorites lists the two starred files (%s)" % names)
        stored = service_call(wd, "GET", "/favorites")
        check(sorted(os.path.basename(p) for p in (stored.get("data") or {}).get("paths", [])) ==
              ["bird_02.wav", "kick_02.wav"], "the search service keeps both stars (%s)" % stored.get("data"))
        find(wd, ".sonvex-show-all").click()
        wait_names(wd, ALL_FILES)
        # A folder starred from its row (the star shows under the pointer) joins the Favorites.
        wd.script("document.querySelector(arguments[0] + ' .sonvex-tree-star').click()", tree_row("folder", field, "Birds/"))
        check(wd.wait_for("return !!document.querySelector(%s)" % json.dumps(tree_row("favorite", field, "Birds/")), 10)
              is True, "a starred folder is listed under Favorites")

        # Collections: created, nested, renamed.
        right_click(wd, "[data-tree-kind=favorites]")
        check(menu_item(wd, "New collection..."), "the Favorites menu offers \"New collection...\"")
        type_name(wd, "Kits")
        kits = wd.wait_for("return (%s)" % collection_js("Kits"), 10)
        check(kits is not None, "a collection \"Kits\" is created")
        right_click(wd, "[data-collection-id='%s']" % kits)
        check(menu_item(wd, "New sub-collection..."), "its menu offers \"New sub-collection...\"")
        type_name(wd, "Snares")
        sub = wd.wait_for("return (%s)" % collection_js("Snares"), 10)
        indent = wd.script("return [parseFloat(document.querySelector(\"[data-collection-id='%s']\").style.paddingLeft),"
                           " parseFloat(document.querySelector(\"[data-collection-id='%s']\").style.paddingLeft)]"
                           % (kits, sub)) if sub else None
        check(sub is not None and indent == [20, 32], "\"Snares\" is nested one level inside \"Kits\" (%s)" % indent)
        right_click(wd, "[data-collection-id='%s']" % sub)
        menu_item(wd, "Rename")
        wd.wait_for("var e = document.activeElement; return e && e.value === 'Snares' ? (e.select(), true) : null", 5)
        type_name(wd, "Snare Picks")
        renamed = wd.wait_for("return (%s) === %s ? true : null" % (collection_js("Snare Picks"), json.dumps(sub)), 10)
        check(renamed is True, "the sub-collection is renamed \"Snare Picks\"")

        # Filled from a result row's menu, by dragging a folder, and by dragging sounds out of the list.
        right_click(wd, "[role=listbox] [data-file-id='%s']" % row_of(wd, "kick_01.wav"))
        row_menu = wd.wait_for("var m = document.querySelector('.sonvex-row-menu'); return m && m.textContent", 5)
        check(bool(row_menu) and "Add to collection" in row_menu, "right-clicking a row opens the row menu (%r)" % row_menu)
        check(menu_item(wd, "Kits", ".sonvex-row-menu"), "the row menu lists the collection")
        added = toast(wd)
        check(added == "Added 1 sound to Kits", "adding from the row menu says so (%r)" % added)

        whooshes = center_of(wd, tree_row("folder", lib, "FX/"))
        target = center_of(wd, "[data-collection-id='%s']" % sub)
        pointer(wd, [{"type": "pointerMove", "duration": 0, "x": whooshes["x"], "y": whooshes["y"], "origin": "viewport"},
                     {"type": "pointerDown", "button": 0},
                     {"type": "pointerMove", "duration": 50, "x": whooshes["x"] + 10, "y": whooshes["y"] + 4,
                      "origin": "viewport"},
                     {"type": "pointerMove", "duration": 200, "x": target["x"], "y": target["y"], "origin": "viewport"},
                     {"type": "pointerUp", "button": 0}])
        added = wd.wait_for("var t = document.querySelector('.sonvex-toast');"
                            "return t && t.textContent.indexOf('folder') >= 0 ? t.textContent : null", 10)
        check(added == "Added 1 folder to Snare Picks", "a folder dragged onto the collection is filed in it (%r)" % added)

        dropped = drag_row_to(app, wd, "snare_01.wav", "[data-collection-id='%s']" % kits)
        check(dropped == "Added 1 sound to Kits", "a sound dragged out of the list onto the collection is added (%r)"
              % dropped)

        find(wd, "[data-collection-id='%s'] .sonvex-disclosure" % sub).click()
        find(wd, "[data-collection-id='%s'] .sonvex-tree-label" % kits).click()
        expected = ["kick_01.wav", "snare_01.wav"] + SOUNDS["FX/Whooshes"]
        names, ok = wait_names(wd, expected)
        check(ok, "the collection's view holds its sounds and those of its sub-collection's folder (%s)" % names)
        screenshot(wd, "sidebar-collections.png")
        right_click(wd, "[role=listbox] [data-file-id='%s']" % row_of(wd, "kick_01.wav"))
        wd.wait_for("return !!document.querySelector('.sonvex-row-menu')", 5)
        screenshot(wd, "row-menu.png")
        check(menu_item(wd, "Remove from Kits", ".sonvex-row-menu"), "in the collection, the row menu offers its removal")
        names, ok = wait_names(wd, [n for n in expected if n != "kick_01.wav"])
        check(ok, "the removed sound leaves the collection's view (%s)" % names)

        right_click(wd, "[data-collection-id='%s']" % kits)
        check(menu_item(wd, "Delete..."), "a collection with a sub-collection asks before deleting")
        question = wd.wait_for("var t = document.querySelector('.sonvex-popup-text'); return t && t.textContent", 5)
        check(question == 'Delete "Kits" and its 1 sub-collection?', "the question counts its sub-collection (%r)" % question)
        menu_item(wd, "Delete everything")
        gone = wd.wait_for("return document.querySelectorAll('[data-collection-id]').length === 0", 10)
        check(gone is True, "deleting everything removes both collections")
        stored = service_call(wd, "GET", "/favorites")
        check((stored.get("data") or {}).get("collections") == [], "the search service holds no collection")

        # Right-clicks with the real pointer: a row opens the page's row menu, and nowhere does the
        # web view's own menu (with its Reload) open.
        find(wd, ".sonvex-show-all").click()
        wait_names(wd, ALL_FILES)
        win = (wait_until(lambda: window_ids(app.env, "Sonvex Ornit"), 10) or [None])[0]
        before = visible_windows(app.env)
        at = center_of(wd, "[role=listbox] [data-file-id='%s'] .sonvex-row-path" % row_of(wd, "stream_01.wav"))
        subprocess.run(["xdotool", "mousemove", "--window", win, str(at["x"]), str(at["y"]), "click", "3"], env=app.env)
        menu = wd.wait_for("var m = document.querySelector('.sonvex-row-menu'); return m && m.textContent", 5)
        check(bool(menu) and "Add to collection" in menu, "a real right-click on a row opens the row menu (%r)" % menu)
        # A tooltip shown before the click may close with it; only a window that was not there counts.
        opened = windows_opening(app.env, before)
        check(opened == [], "and no other window (the web view's menu) opens (%s)" % opened)
        subprocess.run(["xdotool", "key", "Escape"], env=app.env)
        check(wd.wait_for("return !document.querySelector('.sonvex-row-menu')", 5) is True, "Escape closes the row menu")
        subprocess.run(["xdotool", "mousemove", "--window", win, "600", "50", "click", "3"], env=app.env)
        extra = windows_opening(app.env, before)
        check(extra == [], "a right-click where the page has no menu opens none either (%s)" % extra)
        subprocess.run(["xdotool", "key", "Escape"], env=app.env)

        # The Field library's folder renamed on disk: the missing-folder prompt; a sound in it is missing.
        os.rename(field, moved)
        later = time.time() + 120
        os.utime(os.path.join(moved, "Birds", "bird_01.wav"), (later, later))
        prompt = wd.wait_for("var p = document.querySelector('[data-testid=missing-folder-prompt]');"
                             "return p && p.textContent", 30)
        check(bool(prompt) and prompt.startswith("Not found:Field"), "the missing-folder prompt names Field (%r)" % prompt)
        tag = wd.script("var r = document.querySelector(arguments[0]); return r && r.textContent", tree_row("library", field))
        check(bool(tag) and "offline" in tag, "the library row is tagged offline (%r)" % tag)
        bird = row_of(wd, "bird_01.wav")
        find(wd, "[role=listbox] [data-file-id='%s'] .sonvex-row-play" % bird).click()
        badge = wd.wait_for("var r = document.querySelector('[role=listbox] [data-file-id=\"%s\"][data-unavailable]');"
                            "var b = r && r.querySelector('.sonvex-unavailable-badge'); return b && b.textContent" % bird, 15)
        check(badge == "unavailable", "a sound of the unreachable library cannot be played (%r)" % badge)
        screenshot(wd, "missing-folder-prompt.png")

        # Located at its new path: the relocated notice, and the sound plays again.
        find(wd, "[data-testid=locate-library]").click()
        notice = wd.wait_for("var n = document.querySelector('[data-testid=relocated-notice]'); return n && n.textContent", 20)
        check(bool(notice) and notice.startswith("Relocated:Field Moved") and
              "1 of 4 checked files have changed timestamps" in notice,
              "locating the folder shows the relocated notice (%r)" % notice)
        check(wd.wait_for("return !document.querySelector('[data-testid=missing-folder-prompt]')", 20) is True,
              "the missing-folder prompt goes")
        check(wd.wait_for("return !!document.querySelector(%s)" % json.dumps(tree_row("library", moved)), 20) is True,
              "the sidebar lists the library at its new folder")
        names, ok = wait_names(wd, ALL_FILES)
        check(ok, "browsing lists every file again (%s)" % names)
        bird = row_of(wd, "bird_01.wav")
        path = wd.script("var r = document.querySelector('[role=listbox] [data-file-id=\"%s\"] .sonvex-row-path');"
                         "return r && r.textContent" % bird)
        check(path == "Field Moved/Birds/bird_01.wav", "the sound's row shows its new folder (%r)" % path)
        find(wd, "[role=listbox] [data-file-id='%s'] .sonvex-row-play" % bird).click()
        playing = wd.wait_for("return !!document.querySelector('.sonvex-preview .sonvex-play-button[aria-label=Pause]')", 15)
        check(playing is True, "the sound plays again")
        cleared = wd.wait_for("return !document.querySelector('[role=listbox] [data-file-id=\"%s\"][data-unavailable]')"
                              % bird, 15)
        check(cleared is True, "its row no longer says it is missing")
        stars = service_call(wd, "GET", "/favorites")
        check(os.path.join(moved, "Birds", "bird_02.wav") in (stars.get("data") or {}).get("paths", []),
              "its star moved along with it")
        check(wd.wait_for("return !!document.querySelector(%s)" % json.dumps(tree_row("favorite", moved, "Birds/")), 10)
              is True, "and so did the favourite folder")
        # The scan that follows the move holds the button until it ends.
        refresh = "document.querySelector('[data-testid=relocated-notice] .sonvex-text-button')"
        check(wd.wait_for("var b = %s; return !!b && !b.disabled" % refresh, 20) is True,
              "\"Refresh fingerprints\" is offered once the scan after the move has ended")
        wd.script(refresh + ".click()")
        check(wd.wait_for("return !document.querySelector('[data-testid=relocated-notice]')", 15) is True,
              "\"Refresh fingerprints\" settles the relocated notice")
    except Exception as e:
        check_raised("library-sidebar session", e)
    finally:
        app.stop()


CASES = [case_library_sidebar]
