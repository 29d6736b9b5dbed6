"""What the live page's browser test and its benchmark share: simhost.exe
live under Wine, headless Chromium through Selenium, and waiting for a
condition with a bound.

Settings: CHROMIUM and CHROMEDRIVER name the programs (default: found on
PATH)."""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

BOUND = 30.0  # seconds: how long any condition may take on two loaded cores


def program(setting, names):
    if os.environ.get(setting):
        return os.environ[setting]
    for name in names:
        found = shutil.which(name)
        if found:
            return found
    sys.exit(f"none of {', '.join(names)} on PATH; say where with {setting}=")


def wait_for(what, condition, bound=BOUND, every=0.02):
    deadline = time.monotonic() + bound
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"not within {bound:.0f} s: {what}")
        time.sleep(every)


class Live:
    """simhost.exe live, its first line read for the page's address."""

    def __init__(self, wine_run, simhost, module, scratch, *options):
        self.stop_file = os.path.join(scratch, "stop")
        if os.path.exists(self.stop_file):
            os.remove(self.stop_file)
        self.process = subprocess.Popen(
            [wine_run, simhost, "live", "--module", module, "--stop-file", self.stop_file, *options],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True)
        self.lines = []
        first = self.process.stdout.readline().strip()
        if not first.startswith("http://127.0.0.1:"):
            self.process.kill()
            sys.exit(f"simhost live's first line is not its address: {first!r}")
        self.url = first
        self.port = int(first.rstrip("/").rsplit(":", 1)[1])
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line.rstrip())

    def stop(self):
        """Its exit code, or None when it did not stop within the bound."""
        open(self.stop_file, "w").close()
        try:
            return self.process.wait(timeout=BOUND)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return None


def chromium(scratch):
    options = webdriver.ChromeOptions()
    options.binary_location = program("CHROMIUM", ["chromium", "chromium-browser"])
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--window-size=1400,1250", f"--user-data-dir={tempfile.mkdtemp(dir=scratch)}"]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service(program("CHROMEDRIVER", ["chromedriver"])), options=options)
