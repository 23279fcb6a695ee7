#!/usr/bin/python3
"""Loads the agent's home screen in a real headless Chromium, driven over the
DevTools protocol, and checks what a person would see.

    page_check.py --url URL --assets DIR --device-name NAME --screenshot PNG --handshake DIR

Checks the title, the script and stylesheet loaded, no console errors, the
device name, the app tiles (a visible app shown, an invisible one not, a label
holding HTML shown as text and never run, only web addresses opened in the
frame), the cloud badge offline, the clock in Sydney time, a 3000x1000 PNG
uploaded through the page and stored as WebP 2048 wide, shown, then removed.
Then it asks the test to bring the agent online (it creates
<handshake>/online.wanted and waits for <handshake>/online.done): the badge
then reads "Cloud Online", and "Cloud Offline" again once the browser itself
goes offline.

Chromium reaches nothing but 127.0.0.1. Prints what failed and exits 1.
"""

import argparse
import base64
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request
import zlib
from datetime import datetime, timedelta
from pathlib import Path
from zoneinfo import ZoneInfo

import websocket

TIMEOUT = 20.0


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


class Browser:
    """One headless Chromium with one page, spoken to over the DevTools protocol."""

    def __init__(self, chromium):
        self.profile = tempfile.mkdtemp(prefix="velmora-chromium-")
        self.proc = subprocess.Popen(
            [chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
             "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--disable-default-apps", "--mute-audio",
             "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
             "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0", "--remote-allow-origins=*",
             f"--user-data-dir={self.profile}", "--window-size=1280,800", "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port_file = Path(self.profile) / "DevToolsActivePort"
        deadline = time.time() + TIMEOUT
        while not port_file.exists() or not port_file.read_text().strip():
            check(time.time() < deadline and self.proc.poll() is None, "Chromium did not start")
            time.sleep(0.05)
        port = port_file.read_text().split()[0]
        targets = json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=TIMEOUT))
        page = next(t for t in targets if t["type"] == "page")
        self.ws = websocket.create_connection(page["webSocketDebuggerUrl"], timeout=TIMEOUT, suppress_origin=True)
        self.next_id = 0
        self.events = []
        for domain in ("Page", "Runtime", "Log", "Network", "DOM"):
            self.call(f"{domain}.enable")

    def close(self):
        try:
            self.ws.close()
        finally:
            self.proc.kill()
            self.proc.wait()
            shutil.rmtree(self.profile, ignore_errors=True)

    def _receive(self):
        message = json.loads(self.ws.recv())
        if "method" in message:
            self.events.append(message)
        return message

    def call(self, method, **params):
        self.next_id += 1
        wanted = self.next_id
        self.ws.send(json.dumps({"id": wanted, "method": method, "params": params}))
        while True:
            message = self._receive()
            if message.get("id") == wanted:
                if "error" in message:
                    raise Failure(f"{method}: {message['error']}")
                return message.get("result", {})

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in result:
            raise Failure(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def wait_for(self, expression, what, timeout=TIMEOUT):
        deadline = time.time() + timeout
        while time.time() < deadline:
            value = self.evaluate(expression)
            if value:
                return value
            time.sleep(0.1)
        raise Failure(f"timed out waiting for {what} ({expression})")

    def load(self, url):
        self.events.clear()
        self.call("Page.navigate", url=url)
        deadline = time.time() + TIMEOUT
        while not any(e["method"] == "Page.loadEventFired" for e in self.events):
            check(time.time() < deadline, f"{url} did not load")
            self._receive()

    def drain(self):
        """Reads the events that have arrived."""
        self.ws.settimeout(0.2)
        try:
            while True:
                self._receive()
        except websocket.WebSocketTimeoutException:
            pass
        finally:
            self.ws.settimeout(TIMEOUT)

    def errors(self, origin):
        """Console errors and uncaught exceptions; failed loads of other hosts
        (fonts and the frame's home page: this machine has no network) and the
        header logo's 404 while none is set do not count."""
        found = []
        for e in self.events:
            p = e["params"]
            if e["method"] == "Runtime.exceptionThrown":
                found.append(p["exceptionDetails"].get("text", "exception"))
            elif e["method"] == "Runtime.consoleAPICalled" and p["type"] in ("error", "assert"):
                found.append(json.dumps(p["args"]))
            elif e["method"] == "Log.entryAdded" and p["entry"]["level"] == "error":
                entry = p["entry"]
                url = entry.get("url", "")
                if entry["source"] == "network" and (not url.startswith(origin) or "/device-assets/header-logo" in url):
                    continue
                found.append(f"{entry['source']}: {entry['text']} {url}")
        return found


def png_bytes(width, height):
    """An RGB PNG with a gradient."""
    row = bytearray()
    for x in range(width):
        row += bytes((x * 255 // width, 90, 255 - x * 255 // width))
    raw = b"".join(b"\0" + bytes(row) for _ in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b""))


def webp_size(data):
    check(data[:4] == b"RIFF" and data[8:12] == b"WEBP", "the stored logo is not WebP")
    kind = data[12:16]
    if kind == b"VP8 ":
        w, h = struct.unpack("<HH", data[26:30])
        return w & 0x3FFF, h & 0x3FFF
    if kind == b"VP8L":
        b = data[21:25]
        return (b[0] | (b[1] & 0x3F) << 8) + 1, (((b[1] | b[2] << 8 | b[3] << 16) >> 6) & 0x3FFF) + 1
    if kind == b"VP8X":
        return int.from_bytes(data[24:27], "little") + 1, int.from_bytes(data[27:30], "little") + 1
    raise Failure(f"unknown WebP chunk {kind!r}")


def sydney_clock_texts():
    now = datetime.now(ZoneInfo("Australia/Sydney"))
    return {t.strftime("%H:%M") for t in (now - timedelta(minutes=1), now, now + timedelta(minutes=1))}


def check_page(browser, args):
    origin = args.url.rstrip("/")
    browser.load(args.url)
    check(browser.evaluate("document.title") == "quorvan os", "the title is not 'quorvan os'")
    loaded = browser.evaluate(
        "performance.getEntriesByType('resource').map(e => new URL(e.name).pathname)"
        ".filter(p => p.startsWith('/assets/'))")
    check(any(p.endswith(".js") for p in loaded) and any(p.endswith(".css") for p in loaded),
          f"the script or the stylesheet did not load: {loaded}")
    check(browser.evaluate("getComputedStyle(document.body).backgroundColor") == "rgb(15, 23, 42)",
          "the stylesheet is not applied")

    browser.wait_for(f"document.getElementById('device-name').textContent === {json.dumps(args.device_name)}",
                     "the device name")
    titles = browser.wait_for(
        "(() => { const t = [...document.querySelectorAll('#apps .title')].map(e => e.textContent);"
        " return t.includes('Visible App') && t; })()", "the visible app's tile")
    check("Hidden App" not in titles, f"an invisible app is shown: {titles}")
    html_label = '<img src=x onerror="window.__pwned=1">'
    check(html_label in titles, f"the label holding HTML is not shown as text: {titles}")
    check(browser.evaluate("document.querySelectorAll('#apps img[src=\"x\"]').length") == 0,
          "the label's HTML became an element")
    check(browser.evaluate("typeof window.__pwned") == "undefined", "the label's script ran")
    check(browser.evaluate("document.querySelector('#apps .icon img') !== null"), "the app icon is not shown")
    # Only web addresses open, in the frame inside the page.
    click = "[...document.querySelectorAll('#apps .tile button')].find(b => b.textContent === {}).click()"
    browser.evaluate(click.format(json.dumps(html_label)))
    check(not browser.evaluate("document.getElementById('frame').src").startswith("javascript:"),
          "a javascript: address was opened")
    check(browser.evaluate("typeof window.__pwned") == "undefined", "the label's address ran")
    browser.evaluate(click.format(json.dumps("Visible App")))
    check(browser.evaluate("document.getElementById('frame').src") == origin + "/favicon-48x48.png",
          "the visible app did not open in the frame")
    check(browser.evaluate("document.getElementById('cloud-text').textContent") == "Cloud Offline",
          "the badge does not read Cloud Offline")
    clock = browser.evaluate("document.getElementById('clock').textContent")
    check(any(t in clock for t in sydney_clock_texts()), f"the clock {clock!r} does not show Sydney time")

    # Upload through the page: scaled to 2048 wide and re-encoded as WebP.
    picture = Path(tempfile.mkdtemp(prefix="velmora-upload-")) / "wide.png"
    try:
        picture.write_bytes(png_bytes(3000, 1000))
        document = browser.call("DOM.getDocument")
        node = browser.call("DOM.querySelector", nodeId=document["root"]["nodeId"], selector="#logo-file")
        browser.call("DOM.setFileInputFiles", nodeId=node["nodeId"], files=[str(picture)])
        browser.wait_for("(() => { const l = document.getElementById('logo');"
                         " return !l.hidden && l.naturalWidth > 0 && l.src.includes('?v='); })()",
                         "the uploaded logo to show", timeout=40)
    finally:
        shutil.rmtree(picture.parent, ignore_errors=True)
    manifest = json.loads((Path(args.assets) / "assets.json").read_text())
    entry = manifest["header-logo"]
    check(entry["ext"] == "webp" and entry["mime"] == "image/webp", f"the logo was stored as {entry}")
    size = webp_size((Path(args.assets) / "header-logo.webp").read_bytes())
    check(size[0] == 2048 and abs(size[1] - 683) <= 1, f"the stored logo is {size[0]}x{size[1]}")
    check(browser.evaluate("document.getElementById('logo').src").endswith("?v=" + entry["sha256"]),
          "the logo's address does not carry the new digest")

    browser.drain()
    shot = browser.call("Page.captureScreenshot", format="png")
    Path(args.screenshot).write_bytes(base64.b64decode(shot["data"]))

    browser.evaluate("document.getElementById('logo-remove').click()")
    browser.wait_for("document.getElementById('logo').hidden", "the removed logo to hide")
    deadline = time.time() + TIMEOUT
    while json.loads((Path(args.assets) / "assets.json").read_text()) != {}:
        check(time.time() < deadline, "the logo was not removed from the store")
        time.sleep(0.1)

    browser.drain()
    errors = browser.errors(origin)
    check(not errors, f"console errors: {errors}")


def check_badge_follows_the_mode(browser, args):
    handshake = Path(args.handshake)
    (handshake / "online.wanted").touch()
    deadline = time.time() + 60
    while not (handshake / "online.done").exists():
        check(time.time() < deadline, "the agent did not go online")
        time.sleep(0.1)
    browser.load(args.url)
    browser.wait_for("document.getElementById('cloud-text').textContent === 'Cloud Online'",
                     "the badge to read Cloud Online")
    browser.call("Network.emulateNetworkConditions", offline=True, latency=0, downloadThroughput=-1,
                 uploadThroughput=-1)
    browser.wait_for("document.getElementById('cloud-text').textContent === 'Cloud Offline'",
                     "the badge to follow the browser offline")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--chromium", default=shutil.which("chromium") or "/usr/bin/chromium")
    parser.add_argument("--assets")
    parser.add_argument("--device-name")
    parser.add_argument("--screenshot")
    parser.add_argument("--handshake", required=True)
    args = parser.parse_args()
    browser = Browser(args.chromium)
    try:
        check_page(browser, args)
        check_badge_follows_the_mode(browser, args)
    except Failure as failure:
        print(f"page_check: {failure}", file=sys.stderr)
        return 1
    finally:
        browser.close()
    print("page_check: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
