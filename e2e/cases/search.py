"""The first road through the interface: setup, indexing, browsing, searching."""
import json
import os
import re
import shutil
import subprocess
import sys

from harness.core import *  # noqa: F401,F403
from harness.ui import *  # noqa: F401,F403

ORDER = 20


def case_first_run_browse_and_text_search(tmp):
    print("== first run: setup screen, folder dialog, indexing progress, browsing with paging, text search")
    # Indexing pauses between batches of 64 files, so its progress can be seen and pictured; the
    # pause outlasts two of the page's 2 s status polls, so a poll always lands inside it.
    app = AppSession(tmp, "first-run", {"SONVEX_DEV_SIDECAR_INDEX_BATCH_PAUSE_MS": "5000"})
    try:
        if not app.start():
            return
        wd = app.wd
        shots = {"setup": "setup-screen.png", "indexing": "indexing-progress.png"}
        count_box = "var b = document.querySelector('.sonvex-file-count'); b = b && b.getBoundingClientRect();" \
                    "return b ? [b.left, b.width] : null"
        during = []

        def stage(name):
            screenshot(wd, shots[name])
            if name == "indexing":
                during.append(wd.script(count_box))
        if not app.choose_library_and_index(stage):
            return
        # The header's count grows from 64 to all files without its box moving under the pointer.
        after = wd.script(count_box)
        check(bool(during) and during[0] == after, "the file count keeps its place as it grows (%s -> %s)" % (during, after))
        names, ok = wait_rows(wd, lambda n: len(n) == 100)
        check(ok, "browsing shows the first page of 100 rows (%d)" % len(names))
        showing = wd.script("var e = document.querySelector('[data-testid=results-scroll]');"
                            "return document.body.textContent.match(/Showing [0-9,]+ of [0-9,]+ files/)")
        check(showing and showing[0] == "Showing 100 of %d files" % app.files, "the count line (%s)" % showing)
        # Scrolling to the end of the list asks for the next page.
        wd.script("var e = document.querySelector('[data-testid=results-scroll]'); e.scrollTop = e.scrollHeight;"
                  "e.dispatchEvent(new Event('scroll'));")
        names, ok = wait_rows(wd, lambda n: len(n) == app.files)
        check(ok, "scrolling down loads the rest (%d of %d rows)" % (len(names), app.files))
        check(len(set(names)) == len(names), "no row is shown twice")

        # The default blend is hybrid: the name matches rank first, sound-alikes may follow.
        search_for(wd, "metal")
        names, ok = wait_rows(wd, lambda n: len(n) >= 4 and all(x.startswith("metal_impact") for x in n[:4]))
        check(ok and sum(x.startswith("metal_impact") for x in names) == 4 and len(names) < 100,
              "a text query returns the matching rows first (%s)" % names[:6])
        screenshot(wd, "main-screen-results.png")

        search_for(wd, "impact NOT wood")
        # The rows of "metal" may still show (its sound-alikes can hold wood): wait for the new ones.
        names, ok = wait_rows(wd, lambda n: len(n) >= 4 and all(x.startswith("metal_impact") for x in n[:4])
                              and not any(x.startswith("wood_impact") for x in n))
        check(ok and not any(x.startswith("wood_impact") for x in names),
              "\"impact NOT wood\" leaves the wood files out (%s)" % names[:8])
        hint = wd.script("return document.body.textContent.indexOf('Excluding') >= 0")
        check(hint is True, "the search bar names the exclusion")
    except Exception as e:
        check_raised("first-run session", e)
    finally:
        app.stop()


# Every request the page makes through fetch from now on, with its body and how it ended.
FETCH_WATCH_SCRIPT = (
    "if (!window.__sonvexFetchWatch) { var seen = window.__sonvexFetchWatch = []; var f = window.fetch;"
    "  window.fetch = function (input, init) {"
    "    var e = {url: String(input && input.url || input), body: init && typeof init.body === 'string' ? init.body : '',"
    "      outcome: null}; seen.push(e);"
    "    return f.apply(this, arguments).then(function (r) { e.outcome = 'answered ' + r.status; return r; },"
    "      function (err) { e.outcome = 'failed: ' + (err && err.name); throw err; }); }; }"
    "return window.__sonvexFetchWatch;")
RAIN_FETCHES = ("var f = (window.__sonvexFetchWatch || []).filter(function (e) {"
                "  return e.url.indexOf('/search/text') >= 0 && JSON.parse(e.body || '{}').query === 'rain'; });")


def case_example_drop_and_stale_reply(tmp):
    print("== a dropped example sound; a slow older reply never replaces a newer one")
    slow_ms = 4000
    app = AppSession(tmp, "drop-and-order", {"SONVEX_DEV_SIDECAR_SLOW_QUERY": "rain",
                                             "SONVEX_DEV_SIDECAR_SLOW_QUERY_MS": str(slow_ms)})
    try:
        if not app.start() or not app.choose_library_and_index():
            return
        wd = app.wd
        wait_rows(wd, lambda n: len(n) == 100)
        # The host reports a desktop drop in physical pixels; drop the example on the search field.
        example = os.path.join(app.library, "Impacts", "metal_impact_00.wav")
        wd.script(
            "var r = document.querySelector('.sonvex-query');"
            "var b = r.getBoundingClientRect(); var k = window.devicePixelRatio || 1;"
            "window.__SONVEX_IPC__.__emit('window:file-drop', {type: 'drop', paths: [arguments[0]],"
            "  position: {x: (b.left + b.width / 2) * k, y: (b.top + b.height / 2) * k}});", example)
        names, ok = wait_rows(wd, lambda n: n and "room_tone" not in n[0] and len(n) < 100)
        check(ok and names[:3] and all(x.startswith("metal_impact") for x in names[:3]),
              "the dropped example returns similar rows first (%s)" % names[:6])
        check("metal_impact_00.wav" not in names, "the example itself is not among them")
        box = wd.script("var b = document.querySelector('[data-testid=example-box]'); return b && b.textContent")
        check(bool(box) and "metal_impact_00.wav" in box, "the search bar shows the example (%r)" % box)

        wd.script(FETCH_WATCH_SCRIPT)
        enter_query(wd, "rain")
        # The slow query is on its way (the field hands text over after 300 ms of quiet).
        asked = wd.wait_for(RAIN_FETCHES + " return f.length ? f : null;", 10)
        check(bool(asked), "the query for rain is sent (%s)" % (asked or wd.script(FETCH_WATCH_SCRIPT)))
        search_for(wd, "sine")
        newer, ok = wait_rows(wd, sine_first, 10)
        check(ok and not any(x.startswith("rain_loop") for x in newer), "the newer query's rows show (%s)" % newer[:6])
        # The older request ends: answered late, or given up by the page.
        ended = wd.wait_for(RAIN_FETCHES + " return f.length && f.every(function (e) { return e.outcome; }) ? f : null;",
                            slow_ms / 1000.0 + 20)
        check(bool(ended), "the older request for rain ends (%s)" % (ended or wd.script(FETCH_WATCH_SCRIPT)))
        # What its answer may change is on screen two frames on.
        wd.async_script("var done = arguments[0];"
                        "requestAnimationFrame(function () { requestAnimationFrame(function () { done(null); }); });")
        names = row_names(wd)
        check(names == newer, "after the older reply arrived, the newer rows are still shown (%s)" % names[:6])
        value = wd.script("return document.querySelector('input[aria-label=Search]').value")
        check(value == "sine", "the field still holds the newer query (%r)" % value)
    except Exception as e:
        check_raised("drop-and-order session", e)
    finally:
        app.stop()


def case_service_restart(tmp):
    print("== the search service killed: the next request finds it again on its new port")
    app = AppSession(tmp, "restart")
    try:
        if not app.start() or not app.choose_library_and_index():
            return
        wd = app.wd
        wait_rows(wd, lambda n: len(n) == 100)
        old_port = app.endpoint_port()
        pids = app.sidecar_pids()
        if not check(len(pids) == 1 and old_port, "one search service serves the session (%s, port %s)" %
                     (pids, old_port)):
            return
        os.kill(pids[0], 9)
        search_for(wd, "sine")
        names, ok = wait_rows(wd, sine_first, 60)
        check(ok, "the query after the restart returns its rows (%s)" % names[:6])
        new_pids = app.sidecar_pids()
        check(new_pids and new_pids != pids, "a new search service process runs (%s)" % new_pids)
        new_port = app.endpoint_port()
        check(new_port and new_port != old_port, "it listens on a new port (%s, was %s)" % (new_port, old_port))
        error = wd.script("return document.body.textContent.indexOf('Could not reach search server') >= 0")
        check(error is False, "no connection error is shown")
    except Exception as e:
        check_raised("restart session", e)
    finally:
        app.stop()



CASES = [case_first_run_browse_and_text_search, case_example_drop_and_stale_reply, case_service_restart]
