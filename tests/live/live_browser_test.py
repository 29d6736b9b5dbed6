#!/usr/bin/python3
"""`simhost live` in a real browser: one simhost.exe under Wine, one headless
Chromium driven by Selenium, every case in order against them (a browser's
start is most of the cost). Each case waits for what it expects with a
generous bound, never a fixed sleep.

Settings: as live_harness.py says. Exit code 0 when every case passed; each case prints "ok" or
"FAILED" and why.
"""
import argparse
import base64
import http.client
import os
import shutil
import socket
import subprocess
import sys
import traceback

from selenium.webdriver.common.by import By

from live_harness import BOUND, Live, chromium, wait_for

class Cases:
    def __init__(self, args):
        self.args = args
        self.watched = os.path.join(args.scratch, "BatteryChargerGauges.dll")
        shutil.copyfile(args.module, self.watched)
        self.live = Live(args.wine_run, args.simhost, self.watched, args.scratch)
        self.browser = chromium(args.scratch)
        self.browser.get(self.live.url)

    # ---- helpers

    def js(self, script, *arguments):
        return self.browser.execute_script(script, *arguments)

    def page(self, field):
        return self.js(f"return window.live && window.live.{field};")

    def state(self):
        """The newest state the page has shown, read from its table."""
        return self.js("""
            const variables = {};
            for (const tr of document.querySelectorAll('#variables tbody tr'))
              variables[tr.dataset.name] = tr.cells[1].textContent;
            return {volts: document.getElementById('volts').textContent, variables};""")

    def act(self, action):
        """An action as the page posts it (same origin, JSON)."""
        return self.browser.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "fetch('/action', {method: 'POST', headers: {'Content-Type': 'application/json'},"
            " body: JSON.stringify(arguments[0])}).then(r => r.json()).then(done, e => done(String(e)));", action)

    def render(self, name, module, volts, charger):
        out = os.path.join(self.args.scratch, name + ".png")
        command = [self.args.wine_run, self.args.simhost, "render", "--module", module, "--voltage", repr(volts),
                   "--out", out]
        if charger is not None:
            command += ["--charger", charger]
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=120)
        return base64.b64encode(open(out, "rb").read()).decode()

    def pixels_differ(self, png_base64):
        """Pixels of the panel on the page that differ from the PNG's (-1: sizes differ)."""
        return self.browser.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const shown = document.getElementById('panel-image');
            const want = new Image();
            want.onload = () => {
              if (want.naturalWidth !== shown.naturalWidth || want.naturalHeight !== shown.naturalHeight) return done(-1);
              const pixels = (img) => {
                const c = document.createElement('canvas');
                c.width = img.naturalWidth; c.height = img.naturalHeight;
                const g = c.getContext('2d'); g.drawImage(img, 0, 0);
                return g.getImageData(0, 0, c.width, c.height).data;
              };
              const a = pixels(shown), b = pixels(want);
              let differ = 0;
              for (let i = 0; i < a.length; i += 4)
                if (a[i] !== b[i] || a[i + 1] !== b[i + 1] || a[i + 2] !== b[i + 2]) differ++;
              done(differ);
            };
            want.onerror = () => done(-2);
            want.src = 'data:image/png;base64,' + arguments[0];""", png_base64)

    def wait_pixels(self, what, png_base64):
        last = []

        def same():
            last[:] = [self.pixels_differ(png_base64)]
            return last[0] == 0
        try:
            wait_for(what, same)
        except AssertionError as e:
            raise AssertionError(f"{e} ({last[0]} pixels differ)")

    def volts(self):
        return float(self.browser.find_element(By.ID, "volts").text)

    def newest_volts(self):
        """The battery's voltage in full, from the server's own state."""
        return self.js("return window.live.state.volts;")

    # ---- the cases, in order: each builds on the state the one before left

    def page_shows_every_gauge_with_the_renderers_pixels(self):
        wait_for("a panel picture on the page", lambda: (self.page("framesShown") or 0) > 0)
        names = self.js("return [...document.querySelectorAll('#areas .area')].map(a => a.dataset.gauge);")
        gauges = self.js("return window.live.frame.gauges.map(g => g.name);")
        assert gauges == ["meter", "charger", "digital meter"], gauges
        assert names == ["charger"], f"the mouse areas outlined: {names}"
        cursor = self.js("return document.querySelector('#areas .area').style.cursor;")
        assert cursor == "pointer", f"the charger's cursor: {cursor}"
        self.wait_pixels("the panel as simhost render draws it at 12 V",
                         self.render("start", self.args.module, 12.0, None))

    def click_switches_the_charger_on(self):
        area = self.browser.find_element(By.CSS_SELECTOR, "#areas .area[data-gauge='charger']")
        area.click()
        wait_for("BatteryCharger 1 in the table", lambda: self.state()["variables"].get("BatteryCharger") == "1")
        self.wait_pixels("the panel with the switch on, as simhost render draws it",
                         self.render("charger-on", self.args.module, 12.0, "on"))

    def events_raise_the_voltage_in_the_table_the_plot_and_the_traffic(self):
        button = self.browser.find_element(By.ID, "clock-event")
        for _ in range(3):
            button.click()
        wait_for("12.15 V in the table", lambda: self.state()["volts"] == "12.15")
        wait_for("12.15 V at the end of the plot",
                 lambda: abs(float(self.js("return document.getElementById('plot').dataset.lastVolts || 0;"))
                             - 12.15) < 1e-9)
        wait_for("three SetObjectData records in the traffic",
                 lambda: len(self.browser.find_elements(By.CSS_SELECTOR, "#traffic li[data-type='SetObjectData']")) >= 3)
        line = self.browser.find_element(By.CSS_SELECTOR, "#traffic li[data-type='SetObjectData']").text
        assert "SetObjectData" in line and "12.05" in line, line
        # The filter shows one type alone.
        self.js("const s = document.getElementById('traffic-type'); s.value = 'SetObjectData';"
                " s.dispatchEvent(new Event('change'));")
        shown = self.js("return [...document.querySelectorAll('#traffic li')].filter(li => !li.hidden)"
                        ".map(li => li.dataset.type);")
        assert shown and set(shown) == {"SetObjectData"}, shown
        self.js("const s = document.getElementById('traffic-type'); s.value = '';"
                " s.dispatchEvent(new Event('change'));")

    def rebuilt_module_is_shown_with_the_state_kept(self):
        reloads = self.page("reloads")
        volts = self.newest_volts()
        shutil.copyfile(self.args.rebuilt, self.watched)
        wait_for("a reload on the page", lambda: self.page("reloads") > reloads)
        module = self.page("module")
        assert module["reloads"][-1]["outcome"] == "loaded", module
        assert module["loaded"] and module["error"] == "", module
        assert self.browser.find_element(By.ID, "reloaded").text.startswith("reloaded in "), "no reload badge"
        wait_for("the state as it was", lambda: self.state()["volts"] == "12.15"
                 and self.state()["variables"].get("BatteryCharger") == "1")
        self.wait_pixels("the rebuilt module's panel, switch on, at the same voltage",
                         self.render("rebuilt", self.args.rebuilt, volts, "on"))

    def truncated_file_shows_its_error_and_the_next_good_one_loads(self):
        reloads = self.page("reloads")
        good = open(self.args.module, "rb").read()
        open(self.watched, "wb").write(good[:4096])
        wait_for("a failed reload", lambda: self.page("reloads") > reloads)
        module = self.page("module")
        assert module["reloads"][-1]["outcome"] == "failed" and not module["loaded"], module
        error = self.browser.find_element(By.ID, "module-error").text
        assert "not a loadable module" in error, f"the error shown: {error!r}"
        # The host runs on without a module: an event still charges nothing, but is taken.
        events = self.act({"do": "event"})["events"]
        assert self.act({"do": "event"})["events"] == events + 1
        open(self.watched, "wb").write(good)
        wait_for("the good build loaded", lambda: self.page("reloads") > reloads + 1
                 and self.page("module")["loaded"])
        wait_for("no error shown", lambda: not self.browser.find_element(By.ID, "module-error").is_displayed())
        self.wait_pixels("the shipped module's panel again",
                         self.render("good-again", self.args.module, self.newest_volts(), "on"))

    def foreign_requests_are_refused(self):
        def request(method, path, headers, body=None):
            c = http.client.HTTPConnection("127.0.0.1", self.live.port, timeout=BOUND)
            c.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            for k, v in headers.items():
                c.putheader(k, v)
            if body is not None:
                c.putheader("Content-Length", str(len(body)))
            c.endheaders(body)
            status = c.getresponse().status
            c.close()
            return status

        own = f"127.0.0.1:{self.live.port}"
        event = b'{"do":"event"}'
        json_type = {"Content-Type": "application/json"}
        before = self.act({"do": "clock"})
        events_before = self.js("return window.live.state.clock.events;")
        cases = [  # (what, method, path, headers, body, status)
            ("a foreign Host", "GET", "/", {"Host": f"evil.example:{self.live.port}"}, None, 403),
            ("no Host", "GET", "/", {}, None, 403),
            ("a foreign Origin on an action", "POST", "/action",
             {"Host": own, "Origin": "http://evil.example", **json_type}, event, 403),
            ("an action with no Origin", "POST", "/action", {"Host": own, **json_type}, event, 403),
            ("an action as a form", "POST", "/action",
             {"Host": own, "Origin": f"http://{own}", "Content-Type": "text/plain"}, event, 415),
            ("another method", "PUT", "/action", {"Host": own, "Origin": f"http://{own}", **json_type}, event, 405),
            ("a path to a file", "GET", "/../../../../etc/passwd", {"Host": own}, None, 404),
            ("an oversized body", "POST", "/action",
             {"Host": own, "Origin": f"http://{own}", **json_type}, b"x" * 70000, 413),
            ("an oversized header", "GET", "/", {"Host": own, "X-Big": "y" * 9000}, None, 431),
            ("malformed JSON", "POST", "/action", {"Host": own, "Origin": f"http://{own}", **json_type}, b"{", 400),
            ("the page itself", "GET", "/", {"Host": own}, None, 200),
        ]
        wrong = [f"{what}: {got}, expected {status}" for what, method, path, headers, body, status in cases
                 if (got := request(method, path, headers, body)) != status]
        # Not HTTP at all.
        with socket.create_connection(("127.0.0.1", self.live.port), timeout=BOUND) as s:
            s.sendall(b"\x16\x03\x01 not http\r\n\r\n")
            answer = s.recv(64)
        if not answer.startswith(b"HTTP/1.1 400"):
            wrong.append(f"bytes that are not HTTP: {answer!r}")
        assert not wrong, "; ".join(wrong)
        assert self.js("return window.live.state.clock.events;") == events_before, "a refused action ran"
        assert self.act({"do": "clock"}) == before

    def recording_replays_to_the_same_state(self):
        record = self.browser.find_element(By.ID, "record")
        record.click()
        wait_for("recording", lambda: record.text == "Stop recording")
        self.browser.find_element(By.CSS_SELECTOR, "#areas .area[data-gauge='charger']").click()
        wait_for("BatteryCharger 0", lambda: self.state()["variables"].get("BatteryCharger") == "0")
        self.browser.find_element(By.ID, "volts-input").send_keys("20.5")
        self.browser.find_element(By.ID, "volts-set").click()
        wait_for("20.5 V", lambda: self.state()["volts"] == "20.5")
        self.browser.find_element(By.CSS_SELECTOR, "#areas .area[data-gauge='charger']").click()
        wait_for("BatteryCharger 1", lambda: self.state()["variables"].get("BatteryCharger") == "1")
        events = self.browser.find_element(By.ID, "clock-event")
        events.click()
        events.click()
        wait_for("20.6 V", lambda: self.state()["volts"] == "20.6")
        record.click()
        scenario = wait_for("the scenario", lambda: self.browser.find_element(By.ID, "scenario").get_attribute("value"))
        actions = [line.rsplit(" ", 2)[0] if line.startswith("click") else line
                   for line in scenario.splitlines()[scenario.splitlines().index("start") + 1:]
                   if not line.startswith(("wait", "#", "update"))]
        assert actions == ["click charger", "voltage 20.5", "click charger", "events 1", "events 1",
                           "expect voltage 20.6", "expect variable BatteryCharger 1",
                           'expect text "digital meter" "20.60V"', 'render "end of the recording"'], \
            f"the scenario:\n{scenario}"
        self.scenario = scenario

    def screenshot(self):
        if self.args.screenshot:
            self.js("window.scrollTo(0, 0); document.getElementById('traffic').scrollTop = 1e9;")
            self.browser.save_screenshot(self.args.screenshot)

    def replay(self):
        """After the live host has stopped (the replay serves the same pipe)."""
        path = os.path.join(self.args.scratch, "recorded.scenario")
        open(path, "w").write(self.scenario)
        run = subprocess.run([self.args.wine_run, self.args.simhost, "scenario", path, "--module", self.args.module,
                              "--out", os.path.join(self.args.scratch, "replay")],
                             capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=180)
        transcript = run.stdout.replace("\r", "")
        assert run.returncode == 0 and "FAILED" not in transcript, \
            f"the replay: exit {run.returncode}\n{transcript}\n{run.stderr}"
        for expected in ["ok: battery 20.6 V", "ok: \"BatteryCharger\" = 1", 'ok: digital meter shows "20.60V"']:
            assert expected in transcript, f"no {expected!r} in the replay:\n{transcript}"


def main():
    parser = argparse.ArgumentParser()
    for name in ["wine-run", "simhost", "module", "rebuilt", "scratch"]:
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--screenshot")
    parser.add_argument("--only", help="run the cases up to and with this one")
    args = parser.parse_args()
    shutil.rmtree(args.scratch, ignore_errors=True)
    os.makedirs(args.scratch)

    cases = Cases(args)
    order = [cases.page_shows_every_gauge_with_the_renderers_pixels,
             cases.click_switches_the_charger_on,
             cases.events_raise_the_voltage_in_the_table_the_plot_and_the_traffic,
             cases.rebuilt_module_is_shown_with_the_state_kept,
             cases.truncated_file_shows_its_error_and_the_next_good_one_loads,
             cases.foreign_requests_are_refused,
             cases.recording_replays_to_the_same_state]
    failed = []

    def run(case):
        try:
            case()
            print(f"ok: {case.__name__}", flush=True)
        except Exception:
            failed.append(case.__name__)
            print(f"FAILED: {case.__name__}\n{traceback.format_exc()}", flush=True)

    for case in order:
        run(case)
        if args.only == case.__name__:
            break
    cases.screenshot()
    cases.browser.quit()
    code = cases.live.stop()
    print("\n".join("simhost: " + line for line in cases.live.lines[-8:]))
    if code != 0:
        failed.append(f"simhost live's exit code {code}")
    if hasattr(cases, "scenario"):
        run(cases.replay)
    print("FAILED: " + ", ".join(failed) if failed else "every case passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
