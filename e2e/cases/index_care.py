"""The search index's care as the user meets it in the real window: an index cut short while the
program was closed is set aside and built anew at the next start, and the status line tells it once,
with what was carried over; the page loaded again does not tell it a second time."""
import contextlib
import os
import sqlite3

from harness.core import *  # noqa: F401,F403
from harness.ui import *  # noqa: F401,F403
from cases.health import detail_text, existing_library, open_detail, program_data_dir, wait_alert
from cases.library_sidebar import service_call

ORDER = 55

INDEX_NAME = "sonvex-index.sqlite3"
REBUILT = "index-rebuilt"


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
        wd.script("location.reload()")
        check(counted(wd, app.files, 60), "the page loads again and reads the library status")
        check(wd.script("return !document.querySelector('.sonvex-status-line [data-alert-id=\"%s\"]')" % REBUILT)
              is True, "a reload does not tell the same rebuild again")
    except Exception as e:
        check_raised("rebuilt index", e)
    finally:
        second.stop()


def top_alert_text(wd):
    return wd.script("var b = document.querySelector('.sonvex-status-line [data-alert-id]');"
                     "return b ? b.getAttribute('data-alert-id') + ': ' + b.textContent : null")


CASES = [case_index_rebuilt_is_told_once]
