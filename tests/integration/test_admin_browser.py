"""The administration site in headless Chromium: each page of the menu
rendered by a current browser (DOM and screenshot), and a global parameter
changed and seen after the reload.

    test_admin_browser.py --binary PATH [--artefacts DIR] CASE

Cases:
  menu_pages      sign in, open every page of the menu; screenshots of the
                  welcome, globals, relays and control pages go to DIR
  change_global   a changed "Link Timeout" shows on the page after the reload
"""
import os
import shutil
import subprocess
import sys
import tempfile

import moatkeep_harness as h
import test_admin as site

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
    proxy = site.start(binary)
    try:
        before = browser(["--dump-dom"], signed_in("globals.html"))
        expect('name="Link Timeout" value="60"' in before, "initial Link Timeout: %r" % before[:600])
        # What the browser's form sends: its own fields, from its own page.
        answer = site.curl("globals.html", form=[("Link Timeout", "45"), ("Username", "admin"),
                                                 ("Password", "pebble")],
                           headers=["Origin: http://127.0.0.1:%d" % site.HTTP_PORT,
                                    "Referer: http://127.0.0.1:%d/globals.html" % site.HTTP_PORT])
        expect(answer.status == 200, "post: %d %r" % (answer.status, answer.body))
        site.reloaded(proxy)
        after = browser(["--dump-dom"], signed_in("globals.html"))
        expect('name="Link Timeout" value="45"' in after, "Link Timeout after the reload: %r" % after[:600])
    finally:
        proxy.stop()


CASES = {name[len("case_"):]: function for name, function in globals().items() if name.startswith("case_")}

if __name__ == "__main__":
    if "--artefacts" in sys.argv:
        ARTEFACTS = sys.argv[sys.argv.index("--artefacts") + 1]
    if BROWSER is None:
        print("SKIP: chromium not installed")
        sys.exit(h.SKIP)
    h.run_cases(CASES)
