"""The administration site in headless Chromium: each page of the menu
rendered by a current browser (DOM and screenshot), and a global parameter
changed and seen after the reload.

    test_admin_browser.py --binary PATH [--artefacts DIR] CASE

Cases:
  menu_pages      sign in, open every page of the menu; screenshots of the
                  welcome, globals, relays and control pages go to DIR
  change_global   a "Link Timeout" typed into the form and Accept pressed is
                  stored, and shows on the page after the reload; the
                  password is neither shown nor changed
  framed          a page of another origin that frames the site's pages
                  shows nothing of them
"""
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading

import moatkeep_harness as h
import test_admin as site
import webdriver

expect = h.expect
BROWSER = shutil.which("chromium") or shutil.which("chromium-browser")
ARTEFACTS = None


def browser(arguments, url):
    """One headless Chromium run (bounded in time); its standard output."""
    profile = tempfile.mkdtemp(prefix="moatkeep-chromium-")
    try:
        command = [BROWSER, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                   "--user-data-dir=" + profile, "--window-size=1100,900"] + arguments + [url]
        result = subprocess.run(command, capture_output=True, timeout=90)
        return result.stdout.decode(errors="replace")
    finally:
        shutil.rmtree(profile, ignore_errors=True)


def signed_in(page):
    # The browser signs in with the credentials of the URL (Basic).
    return "http://admin:pebble@127.0.0.1:%d/%s" % (site.HTTP_PORT, page)


def case_menu_pages(binary):
    proxy = site.start(binary, relays=[("18023", "127.0.0.1:7")])
    try:
        welcome = browser(["--dump-dom"], "http://127.0.0.1:%d/" % site.HTTP_PORT)
        for link in ("control.html", "relays.html", "security.html", "remotes.html", "globals.html", "help.html"):
            expect('href="%s"' % link in welcome, "menu link %s missing from the rendered page" % link)
        texts = {"globals.html": "Global Parameters", "relays.html": "Currently Active Relays",
                 "security.html": "Add New Access Restrictions", "remotes.html": "Add new remote",
                 "control.html": "Connected Hosts", "help.html": "Common Version"}
        for page, text in texts.items():
            dom = browser(["--dump-dom"], signed_in(page))
            expect(text in dom, "%s as the browser shows it lacks %r: %r" % (page, text, dom[:400]))
        if ARTEFACTS:
            os.makedirs(ARTEFACTS, exist_ok=True)
            for page in ("welcome.html", "globals.html", "relays.html", "control.html"):
                target = os.path.join(ARTEFACTS, page.replace(".html", ".png"))
                browser(["--screenshot=" + target], signed_in(page))
                expect(os.path.getsize(target) > 5000, "screenshot of %s is empty" % page)
    finally:
        proxy.stop()


def case_change_global(binary):
    """The browser signs in, a "Link Timeout" is typed into the form and
    Accept pressed: the browser's own post is stored, the service reloads
    and the page then shows the new value."""
    proxy = site.start(binary)
    try:
        with webdriver.Browser() as chromium:
            chromium.get(signed_in("globals.html"))
            field = chromium.find('input[name="Link Timeout"]')
            expect(chromium.attribute(field, "value") == "60", "initial Link Timeout: %r"
                   % chromium.attribute(field, "value"))
            chromium.clear(field)
            chromium.type(field, "45")
            chromium.click(chromium.find('input[type="submit"][value="Accept"]'))
            answer = chromium.wait_for(lambda b: "Accepted New Configuration" in b.source() and b.source())
            expect(answer, "the browser shows no acceptance: %r" % chromium.source()[:600])
            site.reloaded(proxy)
            expect("Link Timeout=45" in proxy.read_ini(), "not stored:\n%s" % proxy.read_ini())
            # The browser posted the password field as the page showed it,
            # empty: the password is kept.
            expect("Password=" not in proxy.read_ini(), "a password was stored:\n%s" % proxy.read_ini())
            chromium.get(signed_in("globals.html"))
            expect("pebble" not in chromium.source(), "the page holds the password")
            expect(chromium.attribute(chromium.find('input[name="Password"]'), "value") == "",
                   "the password field is not empty")
            field = chromium.find('input[name="Link Timeout"]')
            expect(chromium.attribute(field, "value") == "45", "Link Timeout after the reload: %r"
                   % chromium.attribute(field, "value"))
            if ARTEFACTS:
                os.makedirs(ARTEFACTS, exist_ok=True)
                chromium.screenshot(os.path.join(ARTEFACTS, "globals-changed.png"))
    finally:
        proxy.stop()


class FramingPage(http.server.BaseHTTPRequestHandler):
    """A page of another origin (another port) that frames the site."""

    def do_GET(self):
        frames = "".join('<iframe id="f%d" src="http://127.0.0.1:%d/%s" width=800 height=300></iframe>'
                         % (number, site.HTTP_PORT, page) for number, page in enumerate(FRAMED))
        body = ("<html><body><p id=outer>outer page</p>%s</body></html>" % frames).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *arguments):
        pass


FRAMED = ["welcome.html", "help.html"]


def case_framed(binary):
    proxy = site.start(binary)
    other = http.server.HTTPServer(("127.0.0.1", 0), FramingPage)
    serving = threading.Thread(target=other.serve_forever, daemon=True)
    serving.start()
    try:
        with webdriver.Browser() as chromium:
            chromium.get("http://127.0.0.1:%d/" % other.server_address[1])
            expect(chromium.wait_for(lambda b: "outer page" in b.source()), "the framing page did not load")
            shown = {"welcome.html": "Welcome to", "help.html": "Common Version"}
            for number, page in enumerate(FRAMED):
                chromium.top_frame()
                frame = chromium.find("#f%d" % number)
                # Time for the frame to load (or be refused).
                chromium.wait_for(lambda b: False, timeout=2)
                chromium.frame(frame)
                inside = chromium.source()
                expect("Moatkeep" not in inside and shown[page] not in inside and "<form" not in inside.lower(),
                       "the framed %s shows the site: %r" % (page, inside[:300]))
            # The site itself still shows in a window of its own.
            chromium.top_frame()
            chromium.get("http://127.0.0.1:%d/welcome.html" % site.HTTP_PORT)
            expect("Welcome to" in chromium.source(), "the site does not show at the top")
    finally:
        other.shutdown()
        other.server_close()
        proxy.stop()


CASES = {name[len("case_"):]: function for name, function in globals().items() if name.startswith("case_")}

if __name__ == "__main__":
    if "--artefacts" in sys.argv:
        ARTEFACTS = sys.argv[sys.argv.index("--artefacts") + 1]
    if BROWSER is None or not webdriver.available():
        h.skip("chromium or chromedriver not installed")
    h.run_cases(CASES)
