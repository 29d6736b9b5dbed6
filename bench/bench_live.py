#!/usr/bin/python3
"""The panel live in a browser, measured (no pass or fail): simhost.exe live
under Wine and the page in headless Chromium, as its browser test runs them.

  click -> pixels   a click on the charger's area, from the page's click
                    handler until a picture drawn after it is on the page
                    (the page's own clock)
  reload -> pixels  the module's file rewritten (the shipped build and a
                    rebuilt one in turn) until the new module's panel is on
                    the page, settle time included (wall clock)
  100 events/s      the clock at 100 "1sec" events a second for some
                    seconds, the battery losing 0.01 V an event: events the
                    page saw of those the host sent, events lost, panel
                    pictures shown a second

Prints a Markdown table.
  bench_live.py --wine-run W --simhost S --module M --rebuilt R --scratch DIR
                [--clicks N] [--reloads N] [--seconds S]"""
import argparse
import os
import shutil
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "live"))
from live_harness import Live, chromium, wait_for  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    for name in ["wine-run", "simhost", "module", "rebuilt", "scratch"]:
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--clicks", type=int, default=40)
    parser.add_argument("--reloads", type=int, default=6)
    parser.add_argument("--seconds", type=int, default=10)
    args = parser.parse_args()
    shutil.rmtree(args.scratch, ignore_errors=True)
    os.makedirs(args.scratch)
    watched = os.path.join(args.scratch, "BatteryChargerGauges.dll")
    shutil.copyfile(args.module, watched)
    live = Live(args.wine_run, args.simhost, watched, args.scratch)
    browser = chromium(args.scratch)
    js = browser.execute_script
    try:
        browser.get(live.url)
        wait_for("the panel", lambda: js("return window.live.framesShown > 0 && "
                                         "document.querySelector('#areas .area') !== null;"))
        # Clicks: each waits for its pixels before the next.
        for i in range(args.clicks):
            js("const a = document.querySelector('#areas .area'), r = a.getBoundingClientRect();"
               "a.dispatchEvent(new MouseEvent('click', {bubbles: true, clientX: r.left + r.width / 2,"
               " clientY: r.top + r.height / 2}));")
            wait_for("click %d's pixels" % (i + 1), lambda: js("return window.live.clickToPixelsMs.length;") > i,
                     every=0.005)
        clicks = js("return window.live.clickToPixelsMs;")

        reloads = []
        builds = [args.rebuilt, args.module]
        for i in range(args.reloads):
            before_reloads = js("return window.live.reloads;")
            before_frame = js("return window.live.shownFrame;")
            time.sleep(0.3)  # not measured: the previous frame's pictures settle before the next rewrite
            began = time.time()
            shutil.copyfile(builds[i % 2], watched)
            wait_for("reload %d" % (i + 1), lambda: js("return window.live.reloads;") > before_reloads
                     and js("return window.live.shownFrame;") > before_frame, every=0.005)
            reloads.append(js("return window.live.frameShownAt;") - began * 1000)

        seen0 = js("return window.live.eventsSeen;")
        frames0 = js("return window.live.framesShown;")
        # A load the battery loses 0.01 V an event to, the charger as the
        # clicks left it (an even count: off): the digital meter's text
        # changes at every event, so every event could be a new picture.
        browser.execute_async_script(
            "const done = arguments[arguments.length - 1], post = (a) => fetch('/action', {method: 'POST',"
            " headers: {'Content-Type': 'application/json'}, body: JSON.stringify(a)});"
            "post({do: 'load', value: 0.01}).then(() => post({do: 'clock', running: true, rate: 100}))"
            ".then(() => done());")
        began = time.monotonic()
        time.sleep(args.seconds)  # the clock runs this long: the measurement itself
        browser.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "fetch('/action', {method: 'POST', headers: {'Content-Type': 'application/json'},"
            " body: JSON.stringify({do: 'clock', running: false})}).then(() => done());")
        ran = time.monotonic() - began
        # The host's count, from its state once the pause has reached the page.
        sent = wait_for("the paused clock", lambda: js(
            "return document.getElementById('clock-run').disabled ? 0 :"
            " Number(document.getElementById('events').textContent);"))
        try:  # samples still on their way; those not there within the bound count as not seen
            wait_for("every sample", lambda: js("return window.live.eventsSeen;") - seen0 >= sent, bound=5)
        except AssertionError:
            pass
        seen = js("return window.live.eventsSeen;") - seen0
        lost = js("return window.live.eventsLost;")
        frames = js("return window.live.framesShown;") - frames0
    finally:
        browser.quit()
        live.stop()

    print("| row | measured | goal |")
    print("|---|---|---|")
    print(f"| click in the browser -> its new pixels on the page ({len(clicks)} clicks) | median "
          f"{statistics.median(clicks):.1f} ms, max {max(clicks):.1f} ms | <= 50 ms |")
    print(f"| module file rewritten -> the new panel on the page ({len(reloads)} reloads, 200 ms settle "
          f"included) | median {statistics.median(reloads):.0f} ms, max {max(reloads):.0f} ms | <= 1 s |")
    print(f"| clock at 100 events a second for {ran:.1f} s, the page following | {sent} events sent, "
          f"{seen} seen by the page, {lost} lost; {frames / ran:.0f} pictures shown a second | nothing lost |")


if __name__ == "__main__":
    main()
