#!/usr/bin/python3
"""Loads the agent's home screen in a real headless Chromium, driven over the
DevTools protocol, and checks what a person would see.

    page_check.py --url URL --assets DIR --device-name NAME --apps N --screenshots DIR --handshake DIR

On a 1280x800 screen: the title, the script and stylesheet loaded, the device
name, the N visible app tiles (a visible app shown, an invisible one not, a
label holding HTML shown as text and never run, only web addresses opened in
the frame, a name cut short carrying a tooltip), the cloud badge offline, the
clock in Sydney time; the logo menu used by keyboard alone (Tab reaches it,
Escape and a click outside close it and give the focus back), a 3000x1000 PNG
uploaded through it and stored as WebP 2048 wide, shown. Then on a 390x844
phone: the logo shown at once, and removed by keyboard. At each size, with and
without a logo, the header's boxes do not overlap and stay on screen, the name
is at least 80 px wide, the frame has at least 40% of the height, text has a
contrast of 4.5:1 and the borders of controls 3:1; no console error at any
point. The screenshots, home_screen-1280x800.png and home_screen-390x844.png,
go to DIR.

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
import re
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

    def wait_event(self, method, what):
        """The parameters of the first `method` event since the last load."""
        deadline = time.time() + TIMEOUT
        while True:
            for e in self.events:
                if e["method"] == method:
                    return e["params"]
            check(time.time() < deadline, f"timed out waiting for {what}")
            self._receive()

    def set_viewport(self, width, height, mobile):
        self.call("Emulation.setDeviceMetricsOverride", width=width, height=height, deviceScaleFactor=1,
                  mobile=mobile)

    KEY_CODES = {"Tab": 9, "Enter": 13, "Escape": 27}

    def press(self, key):
        """A key pressed and released, as a keyboard would."""
        code = self.KEY_CODES[key]
        params = {"key": key, "code": key, "windowsVirtualKeyCode": code, "nativeVirtualKeyCode": code}
        if key == "Enter":
            params["text"] = "\r"
        self.call("Input.dispatchKeyEvent", type="keyDown" if "text" in params else "rawKeyDown", **params)
        self.call("Input.dispatchKeyEvent", type="keyUp", **params)

    def click_at(self, x, y):
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left", clickCount=1)

    def screenshot(self, path):
        shot = self.call("Page.captureScreenshot", format="png")
        Path(path).write_bytes(base64.b64decode(shot["data"]))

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
        (fonts and the frame's home page: this machine has no network) do not
        count."""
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
                if entry["source"] == "network" and not url.startswith(origin):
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


# The boxes of the header, where the page has laid them out, and what the
# layout checks need besides.
LAYOUT = """(() => {
  const box = (e) => {
    const r = e.getBoundingClientRect();
    return {left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height};
  };
  // The lines that inline text takes: one box per line.
  const lines = (...spans) => new Set(spans.flatMap(e => [...e.getClientRects()]).map(r => Math.round(r.top))).size;
  const header = {};
  for (const id of ['logo', 'device-name', 'cloud-badge', 'clock', 'logo-menu-button']) {
    const e = document.getElementById(id);
    if (!e.hidden && e.getBoundingClientRect().width > 0) header[id] = box(e);
  }
  const clock = document.getElementById('clock');
  return {width: innerWidth, height: innerHeight, header, frame: box(document.getElementById('frame')),
          apps: box(document.querySelector('nav')), badgeLines: lines(document.getElementById('cloud-text')),
          clockLines: lines(...clock.querySelectorAll('span')),
          clockText: clock.innerText.trim()};
})()"""

# Contrast ratios (WCAG 2.1) of text with what lies behind it, and of the
# borders of controls with both sides of them.
CONTRAST = """(() => {
  const rgba = (c) => (c.match(/[\\d.]+/g) || []).map(Number);
  const luminance = ([r, g, b]) => {
    const lin = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
  };
  const ratio = (a, b) => {
    const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  };
  const backdrop = (e) => {
    for (; e; e = e.parentElement) {
      const c = rgba(getComputedStyle(e).backgroundColor);
      if (c.length === 3 || (c.length === 4 && c[3] > 0)) return c;
    }
    return [255, 255, 255];
  };
  const shown = (e) => e.getClientRects().length > 0 && e.textContent.trim() !== '';
  const name = (e) => e.id ? '#' + e.id : `${e.className} "${e.textContent.trim().slice(0, 30)}"`;
  const text = [...document.querySelectorAll(
      '#device-name, #cloud-text, .clock-date, .clock-time, #logo-menu-button, .menu-item, #apps .title,'
      + ' #frame-title, #frame-home, #no-apps, #notice')].filter(shown)
    .map(e => [name(e), ratio(rgba(getComputedStyle(e).color), backdrop(e))]);
  const borders = [...document.querySelectorAll('.ghost, #apps .tile button')]
    .filter(e => e.getClientRects().length > 0)
    .map(e => {
      const line = rgba(getComputedStyle(e).borderTopColor);
      const outside = ratio(line, backdrop(e.parentElement));
      const inside = ratio(line, backdrop(e));
      return [name(e), Math.min(outside, inside)];
    });
  return {text, borders};
})()"""


def overlap(a, b):
    return min(a["right"], b["right"]) - max(a["left"], b["left"]) > 0.5 and \
        min(a["bottom"], b["bottom"]) - max(a["top"], b["top"]) > 0.5


def check_layout(browser, when, phone, logo):
    layout = browser.evaluate(LAYOUT)
    header = layout["header"]
    shown = set(header)
    wanted = {"device-name", "cloud-badge", "clock", "logo-menu-button"} | ({"logo"} if logo else set())
    check(shown == wanted, f"{when}: the header shows {sorted(shown)}, not {sorted(wanted)}")
    names = sorted(header)
    for i, a in enumerate(names):
        box = header[a]
        check(box["left"] >= -0.5 and box["right"] <= layout["width"] + 0.5 and box["top"] >= -0.5,
              f"{when}: {a} is not on the screen: {box}")
        for b in names[i + 1:]:
            check(not overlap(box, header[b]), f"{when}: {a} {box} overlaps {b} {header[b]}")
    check(header["device-name"]["width"] >= 80, f"{when}: the name is {header['device-name']['width']} px wide")
    check(layout["badgeLines"] == 1 and layout["clockLines"] == 1,
          f"{when}: the badge takes {layout['badgeLines']} lines, the clock {layout['clockLines']}")
    frame = layout["frame"]
    check(frame["height"] >= 0.4 * layout["height"] and frame["bottom"] <= layout["height"] + 0.5,
          f"{when}: the frame is {frame['height']} px of {layout['height']}, down to {frame['bottom']}")
    if phone:
        top_row = max(header[n]["bottom"] for n in ("device-name", "logo") if n in header)
        second_row = min(header[n]["top"] for n in ("cloud-badge", "clock", "logo-menu-button"))
        check(top_row <= second_row, f"{when}: the header is not in two rows: {header}")
        check(layout["apps"]["height"] <= 0.4 * layout["height"] + 0.5,
              f"{when}: the app list takes {layout['apps']['height']} px of {layout['height']}")
        check(re.fullmatch(r"\d\d:\d\d", layout["clockText"]), f"{when}: the clock shows {layout['clockText']!r}")
    else:
        check(re.fullmatch(r"\w+,? \d+ \w+ \d\d:\d\d", layout["clockText"]),
              f"{when}: the clock shows {layout['clockText']!r}")


def check_contrast(browser, when):
    """With the menu open, so that its items are measured too."""
    browser.evaluate("document.getElementById('logo-menu-button').click()")
    contrast = browser.evaluate(CONTRAST)
    browser.press("Escape")
    low_text = [(n, round(r, 2)) for n, r in contrast["text"] if r < 4.5]
    low_borders = [(n, round(r, 2)) for n, r in contrast["borders"] if r < 3]
    check(contrast["text"] and not low_text, f"{when}: text below 4.5:1: {low_text}")
    check(contrast["borders"] and not low_borders, f"{when}: control borders below 3:1: {low_borders}")


def focused():
    return "document.activeElement && document.activeElement.id"


def menu_open(browser):
    return browser.evaluate("!document.getElementById('logo-menu').hidden"
                            " && document.getElementById('logo-menu-button').getAttribute('aria-expanded') === 'true'")


def open_menu_by_keyboard(browser, when):
    """Tabs to the menu's button from where the focus is and opens the menu."""
    for _ in range(30):
        if browser.evaluate(focused()) == "logo-menu-button":
            break
        browser.press("Tab")
    check(browser.evaluate(focused()) == "logo-menu-button", f"{when}: Tab does not reach the logo menu")
    browser.press("Enter")
    check(menu_open(browser), f"{when}: Enter does not open the logo menu")
    check(browser.evaluate(focused()) == "logo-upload", f"{when}: the open menu does not focus its first item")


def check_menu_closes(browser, when):
    open_menu_by_keyboard(browser, when)
    browser.press("Escape")
    check(not menu_open(browser), f"{when}: Escape does not close the menu")
    check(browser.evaluate(focused()) == "logo-menu-button", f"{when}: Escape does not give the focus back")
    browser.press("Enter")
    check(menu_open(browser), f"{when}: Enter does not open the menu again")
    outside = browser.evaluate("(() => { const r = document.querySelector('.viewer-bar').getBoundingClientRect();"
                               " return [r.left + 4, r.top + 4]; })()")
    browser.click_at(*outside)
    check(not menu_open(browser), f"{when}: a click outside does not close the menu")
    check(browser.evaluate(focused()) == "logo-menu-button", f"{when}: a click outside does not give the focus back")


def check_tooltips(browser, apps):
    # At least: the test daemon is shared, and other tests' programs carry app
    # labels of their own while they run.
    try:
        tiles = browser.wait_for(
            f"(() => {{ const t = [...document.querySelectorAll('#apps .tile button')]; return t.length >= {apps} &&"
            " t.map(b => { const s = b.querySelector('.title');"
            " return [s.textContent, s.scrollWidth > s.clientWidth, b.title]; }); })()",
            f"{apps} app tiles")
    except Failure as e:
        shown = browser.evaluate("[...document.querySelectorAll('#apps .title')].map(e => e.textContent)")
        raise Failure(f"{e}; shown: {shown}") from None
    cut = [t for t in tiles if t[1]]
    check(cut, f"no name is cut short to check the tooltip with: {tiles}")
    wrong = [t for t in tiles if t[1] and t[2] != t[0]]
    check(not wrong, f"names cut short without their tooltip: {wrong}")


def check_no_errors(browser, origin, when):
    browser.drain()
    errors = browser.errors(origin)
    check(not errors, f"{when}: console errors: {errors}")


def wait_for_logo(browser, sha):
    browser.wait_for("(() => { const l = document.getElementById('logo');"
                     f" return !l.hidden && l.naturalWidth > 0 && l.src.endsWith('?v=' + {json.dumps(sha)}); }})()",
                     "the logo to show", timeout=40)


def check_page(browser, args):
    origin = args.url.rstrip("/")
    screenshots = Path(args.screenshots)
    browser.set_viewport(1280, 800, mobile=False)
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
    check_tooltips(browser, args.apps)
    titles = browser.evaluate("[...document.querySelectorAll('#apps .title')].map(e => e.textContent)")
    check("Visible App" in titles, f"the visible app is not shown: {titles}")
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

    check_layout(browser, "1280x800 without a logo", phone=False, logo=False)
    check_contrast(browser, "1280x800")
    check_menu_closes(browser, "1280x800")

    # Upload by keyboard: the menu's item opens the file chooser; the picture
    # is scaled to 2048 wide and re-encoded as WebP.
    browser.call("Page.setInterceptFileChooserDialog", enabled=True)
    picture = Path(tempfile.mkdtemp(prefix="velmora-upload-")) / "wide.png"
    try:
        picture.write_bytes(png_bytes(3000, 1000))
        open_menu_by_keyboard(browser, "1280x800")
        browser.press("Enter")
        chooser = browser.wait_event("Page.fileChooserOpened", "the file chooser")
        check(not menu_open(browser), "the menu stays open after choosing to upload")
        browser.call("DOM.setFileInputFiles", backendNodeId=chooser["backendNodeId"], files=[str(picture)])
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
    wait_for_logo(browser, entry["sha256"])
    check(browser.evaluate(focused()) == "logo-menu-button", "the focus did not come back to the menu's button")
    check_layout(browser, "1280x800 with a logo", phone=False, logo=True)
    browser.screenshot(screenshots / "home_screen-1280x800.png")
    check_no_errors(browser, origin, "1280x800")

    # A phone: the stored logo shows at once; removed by keyboard.
    browser.set_viewport(390, 844, mobile=True)
    browser.load(args.url)
    check_tooltips(browser, args.apps)
    wait_for_logo(browser, entry["sha256"])
    check_layout(browser, "390x844 with a logo", phone=True, logo=True)
    check_contrast(browser, "390x844")
    browser.screenshot(screenshots / "home_screen-390x844.png")
    check_menu_closes(browser, "390x844")
    open_menu_by_keyboard(browser, "390x844")
    browser.press("Tab")
    check(browser.evaluate(focused()) == "logo-remove", "Tab does not reach the menu's second item")
    browser.press("Enter")
    browser.wait_for("document.getElementById('logo').hidden", "the removed logo to hide")
    deadline = time.time() + TIMEOUT
    while json.loads((Path(args.assets) / "assets.json").read_text()) != {}:
        check(time.time() < deadline, "the logo was not removed from the store")
        time.sleep(0.1)
    check_no_errors(browser, origin, "390x844 with a logo")

    browser.load(args.url)
    check_tooltips(browser, args.apps)
    browser.wait_for("performance.getEntriesByType('resource')"
                     ".some(e => new URL(e.name).pathname === '/apps' && e.responseEnd > 0)", "the app list")
    check_layout(browser, "390x844 without a logo", phone=True, logo=False)
    check_no_errors(browser, origin, "390x844 without a logo")
    browser.set_viewport(1280, 800, mobile=False)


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
    parser.add_argument("--apps", type=int, required=True, help="the number of visible apps")
    parser.add_argument("--screenshots", required=True, help="the directory of the screenshots")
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
