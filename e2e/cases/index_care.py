"""The search index's care as the user meets it in the real window: an index cut short while the
program was closed is set aside and built anew at the next start, and the status line tells it once,
with what was carried over; the page loaded again does not tell it a second time. A damaged page of
the files is told as damage, with no repair said to have failed, and once Repair has made the index
whole the results no longer say it is damaged. A star the damaged index cannot save says so at the
star, in the row and in the preview, and a folder's star in the sidebar says so beside it."""
import contextlib
import json
import os
import sqlite3

from harness.core import *  # noqa: F401,F403
from harness.ui import *  # noqa: F401,F403
from harness.audio import click_row
from cases.health import detail_text, existing_library, open_detail, press_in_detail, program_data_dir, wait_alert
from cases.library_sidebar import center_of, pointer, service_call

ORDER = 55

INDEX_NAME = "sonvex-index.sqlite3"
REBUILT = "index-rebuilt"
DAMAGED = "index-damaged"
REPAIRING = "index-repair"
# What the page says where a list could not be read for the damage, and what a star says after it.
DAMAGED_WORDS = "The search index is damaged. Repair it from “Search index damaged” in the status line."
STAR_NOT_SAVED = "Couldn't add to Favorites. " + DAMAGED_WORDS
RESULTS_ERROR = "var a = document.querySelector('[data-testid=results-scroll] [role=alert]'); return a ? a.textContent : null"


def index_path(data_dir):
    """The search service's index inside the program's data directory, or None."""
    for folder, _, names in os.walk(data_dir):
        if INDEX_NAME in names:
            return os.path.join(folder, INDEX_NAME)
    return None


def counted(wd, files, timeout):
    """Whether the library panel counts `files`: the page has read the library status."""
    return wd.wait_for("var n = document.querySelector('.sonvex-file-count');"
                       "return !!n && n.textContent.replace(/[^0-9]/g, '') === '%d'" % files, timeout) is True


def case_index_rebuilt_is_told_once(tmp):
    print("== index care: an index cut short is set aside and built anew at start; the status line tells it once,"
          " with the favourite carried over, and not again after the page reloads")
    data_dir = program_data_dir(tmp, "index-rebuilt")
    same_data = {"SONVEX_TEST_DATA_DIR": data_dir}
    app = AppSession(tmp, "index-rebuilt", same_data)
    try:
        if not app.start() or not app.choose_library_and_index():
            return
        first = service_call(app.wd, "GET", "/library/browse?limit=1")["data"]["files"][0]["file_path"]
        starred = service_call(app.wd, "POST", "/favorites", {"file_path": first})
        if not check(starred.get("success") is True, "a sound is starred (%s)" % starred):
            return
    except Exception as e:
        check_raised("first run", e)
        return
    finally:
        app.stop()

    index = index_path(data_dir)
    if not check(index is not None, "the closed program left its index (%s)" % index):
        return
    # What its write-ahead log still holds goes into the file first, so the cut takes the file's own pages.
    with contextlib.closing(sqlite3.connect(index)) as db:
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    os.truncate(index, os.path.getsize(index) // 2)

    second = AppSession(tmp, "index-rebuilt", same_data, library=existing_library(app.files))
    try:
        if not second.start():
            return
        wd = second.wd
        waited = wait_alert(wd, REBUILT, 60)
        if not check(waited is not None, "the status line tells that the index was rebuilt (%s)" % top_alert_text(wd)):
            return
        open_detail(wd)
        told = detail_text(wd, REBUILT) or ""
        check(told.startswith("Search index rebuilt: The search index could not be read when Sonvex started")
              and "kept as " in told and INDEX_NAME + ".unreadable" in told and "Carried over from it: 1 favourite," in told
              and "indexed again" in told and "header counts" not in told,
              "its detail tells in plain words what happened, what was carried over and where the old file is kept,"
              " without the log's words for the damage (%r)" % told)
        screenshot(wd, "index-rebuilt.png")

        check(counted(wd, app.files, 120), "the libraries are indexed anew")
        check(wd.script_that_navigates("location.reload()") is True, "the page reloads")
        check(counted(wd, app.files, 60), "the page loads again and reads the library status")
        check(wd.script("return !document.querySelector('.sonvex-status-line [data-alert-id=\"%s\"]')" % REBUILT)
              is True, "a reload does not tell the same rebuild again")
    except Exception as e:
        check_raised("rebuilt index", e)
    finally:
        second.stop()


def damage_first_page(index, table):
    """Garbage over the first page of `table` in the closed program's index, as a failing disk leaves it."""
    with contextlib.closing(sqlite3.connect(index)) as db:
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        page = db.execute("SELECT rootpage FROM sqlite_master WHERE name = ?", (table,)).fetchone()[0]
        size = db.execute("PRAGMA page_size").fetchone()[0]
    with open(index, "r+b") as f:
        f.seek((page - 1) * size)
        f.write(bytes((i * 131 + 7) % 251 for i in range(size)))


def indexed_then_damaged(tmp, name, table, before_closing=None):
    """A first window indexes the library (and runs `before_closing` on it), then the first page of
    `table` is damaged; answers the second window's session, started on the damaged index, or None."""
    data_dir = program_data_dir(tmp, name)
    same_data = {"SONVEX_TEST_DATA_DIR": data_dir}
    app = AppSession(tmp, name, same_data)
    try:
        if not app.start() or not app.choose_library_and_index():
            return None
        if before_closing and not before_closing(app.wd):
            return None
    except Exception as e:
        check_raised("first run", e)
        return None
    finally:
        app.stop()
    index = index_path(data_dir)
    if not check(index is not None, "the closed program left its index (%s)" % index):
        return None
    damage_first_page(index, table)
    second = AppSession(tmp, name, same_data, library=existing_library(app.files))
    try:
        if second.start():
            return second
    except Exception as e:
        check_raised("second run", e)
    second.stop()
    return None


def case_damaged_files_repaired(tmp):
    print("== index care: a damaged page of the files is told as damage, with no failed repair; after Repair the"
          " results no longer say the index is damaged")
    app = indexed_then_damaged(tmp, "index-damaged", "files")
    if app is None:
        return
    try:
        wd = app.wd
        if not check(wait_alert(wd, DAMAGED, 60) is not None,
                     "the status line tells that the index is damaged (%s)" % top_alert_text(wd)):
            return
        said = wd.wait_for(RESULTS_ERROR, 20)
        check(said == DAMAGED_WORDS, "the results say the index is damaged, in plain words (%r)" % said)
        integrity = service_call(wd, "GET", "/library/status")["data"]["index_integrity"]
        check(integrity.get("repair_error") is None, "the service reports no repair error before any repair (%s)"
              % integrity)
        open_detail(wd)
        told = detail_text(wd, DAMAGED) or ""
        check(told.startswith("Search index damaged:") and "Last repair failed" not in told,
              "its detail offers the repair and says no repair failed, for none was made (%r)" % told)
        screenshot(wd, "index-damaged.png")

        check(press_in_detail(wd, DAMAGED, "Repair"), "the detail's Repair button is pressed")
        whole = wd.wait_for("return !document.querySelector('.sonvex-status-line [data-alert-id=\"%s\"],"
                            " .sonvex-status-line [data-alert-id=\"%s\"]')" % (DAMAGED, REPAIRING), 90)
        check(whole is True, "the status line tells neither the damage nor a repair under way: the index is whole")
        # The status read that found the index whole clears the search at once, whether or not a read
        # saw the repair under way; not at the end of the indexing that follows.
        gone = wd.wait_for("return !document.querySelector('[data-testid=results-scroll] [role=alert]')", 3)
        check(gone is True, "once the index is whole, the results no longer say it is damaged (%r)"
              % wd.script(RESULTS_ERROR))
        names, listed = wait_rows(wd, lambda n: len(n) > 0, 60)
        check(listed, "the results list the library's sounds again (%d)" % len(names))
        screenshot(wd, "index-repaired.png")
    except Exception as e:
        check_raised("damaged index", e)
    finally:
        app.stop()


def case_star_not_saved_says_so(tmp):
    print("== index care: with the favourites' table damaged, a star that cannot be saved says so and why at the"
          " star, in a row and in the preview")

    def star_one(wd):
        first = service_call(wd, "GET", "/library/browse?limit=1")["data"]["files"][0]["file_path"]
        return check(service_call(wd, "POST", "/favorites", {"file_path": first}).get("success") is True,
                     "a sound is starred")

    app = indexed_then_damaged(tmp, "star-not-saved", "fav_files", star_one)
    if app is None:
        return
    try:
        wd = app.wd
        names, listed = wait_rows(wd, lambda n: len(n) >= 2, 60)
        if not check(listed, "the library's sounds are listed (%s)" % names[:5]):
            return
        check(wd.wait_for("return document.querySelectorAll('.sonvex-row-star[aria-pressed=true]').length === 1", 10)
              is True, "the starred sound is still served as a favourite")
        # A drawn row whose sound is not starred.
        other = wd.script("var s = document.querySelector('[role=listbox] .sonvex-row-star[aria-pressed=false]');"
                          "return s ? s.closest('[data-file-id]').getAttribute('data-file-id') : null")
        name = wd.script("return document.querySelector(\"[role=listbox] [data-file-id='%s'] .sonvex-row-name-text\")"
                         ".textContent" % other)
        star = "[role=listbox] [data-file-id='%s'] .sonvex-row-star" % other
        note = "[role=listbox] [data-file-id='%s'] .sonvex-star-wrap [role=alert]" % other
        find(wd, star).click()
        check_star_refused(wd, star, note, "the row's star")
        screenshot(wd, "star-not-saved-row.png")
        check_note_closes(wd, note)

        click_row(wd, name, ".sonvex-row-play")
        panel_star = ".sonvex-preview .sonvex-star-wrap button"
        check(wd.wait_for("return !!document.querySelector(%s)" % json.dumps(panel_star), 10) is True,
              "the preview shows the sound with its star")
        find(wd, panel_star).click()
        check_star_refused(wd, panel_star, ".sonvex-preview .sonvex-star-wrap [role=alert]", "the preview's star")
        screenshot(wd, "star-not-saved-preview.png")
    except Exception as e:
        check_raised("star not saved", e)
    finally:
        app.stop()


def case_folder_star_not_saved_says_so(tmp):
    print("== index care: with the folder favourites' table damaged, a folder's star that cannot be saved says so"
          " and why beside it in the sidebar, and does not pretend the folder is a favourite")
    app = indexed_then_damaged(tmp, "folder-star-not-saved", "fav_folders")
    if app is None:
        return
    try:
        wd = app.wd
        row = "[data-tree-kind=folder][data-tree-folder=\"Impacts/\"]"
        star = row + " .sonvex-tree-star"
        note = row + " .sonvex-star-wrap [role=alert]"
        if not check(wd.wait_for("return !!document.querySelector(%s)" % json.dumps(star), 60) is True,
                     "the sidebar lists the library's folder Impacts with its star"):
            return
        check(wd.script("return document.querySelector(%s).getAttribute('aria-pressed')" % json.dumps(star)) == "false",
              "the folder is not a favourite")
        # The star shows under the pointer: moved onto it, then pressed there.
        at = center_of(wd, star)
        pointer(wd, [{"type": "pointerMove", "duration": 0, "x": at["x"], "y": at["y"], "origin": "viewport"},
                     {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}])
        check_star_refused(wd, star, note, "the folder's star")
        screenshot(wd, "folder-star-not-saved.png")
        check_note_closes(wd, note)
    except Exception as e:
        check_raised("folder star not saved", e)
    finally:
        app.stop()


def check_star_refused(wd, star, note, where):
    """After a press on `star`: the note beside it says the star could not be saved and why, and the
    star does not pretend (`where` names the star in the checks)."""
    said = wd.wait_for("var n = document.querySelector(%s); return n ? n.textContent : null" % json.dumps(note), 10)
    check(said == STAR_NOT_SAVED, "%s says it could not be saved, and why (%r)" % (where, said))
    check(wd.script("return document.querySelector(%s).getAttribute('aria-pressed')" % json.dumps(star)) == "false",
          "%s does not pretend: it is not pressed" % where)


def check_note_closes(wd, note):
    find(wd, note).click()
    check(wd.wait_for("return !document.querySelector(%s)" % json.dumps(note), 5) is True,
          "a click on what it says closes it")


def top_alert_text(wd):
    return wd.script("var b = document.querySelector('.sonvex-status-line [data-alert-id]');"
                     "return b ? b.getAttribute('data-alert-id') + ': ' + b.textContent : null")


CASES = [case_index_rebuilt_is_told_once, case_damaged_files_repaired, case_star_not_saved_says_so,
         case_folder_star_not_saved_says_so]
