"""Downloads the engine starts by itself (attachments, types the view cannot show, `download`
links), from any page of the window: they land in the downloads folder under a free name, never
replace or remove a file anywhere, leave nothing behind, and show the notices of the download
commands in the page."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import PORT, SiteTestCase, respond as serve, wait_for

BODY = bytes(range(256)) * 40 + b"engine download\n"


def respond(body=BODY, **kwargs):
    return serve(body, **kwargs)
PLANTED = b"planted by the user, must survive\n"
START_EN = "Start downloading~"
SUCCESS_EN = "Download successful, saved to download directory~"
FAILURE_EN = "Download failed, please check your network connection~"




def numbered(name):
    stem, ext = os.path.splitext(name)
    return f"{stem}-1{ext}"


def umask():
    old = os.umask(0)
    os.umask(old)
    return old


class EngineDownloadsBase:
    """Run once with user-dirs.dirs naming ~/Downloads, once without (the folder is then the
    default ~/Downloads, where the engine on its own would have used the home folder)."""

    USER_DIRS = None

    def make_home(self, downloads=True):
        home = tempfile.mkdtemp(prefix="wovo-home-")
        self.addCleanup(shutil.rmtree, home, True)
        os.makedirs(os.path.join(home, ".config"))
        if self.USER_DIRS:
            with open(os.path.join(home, ".config", "user-dirs.dirs"), "w") as f:
                f.write(self.USER_DIRS)
        if downloads:
            os.makedirs(os.path.join(home, "Downloads"))
        return home

    def start(self, home, planted=()):
        for name in planted:
            for folder in (os.path.join(home, "Downloads"), home):
                if os.path.isdir(folder):
                    with open(os.path.join(folder, name), "wb") as f:
                        f.write(PLANTED)
        with self.site.lock:  # a report of an earlier app must not be taken for this one's
            self.site.reports.clear()
            self.site.scripts.clear()
        app = self.launch("app_web", home=home)
        self.site.report("first-script")
        return app

    def report_toasts(self):
        """From now on the page posts each notice to the test site, numbered: the driver cannot be
        asked while the page navigates, since a navigation cuts off its requests."""
        self.site.run("""
            let n = 0;
            new MutationObserver(changes => changes.forEach(c => c.addedNodes.forEach(node => {
                if (node.nodeType === 1 && node.style && node.style.position === 'fixed')
                    fetch('/report?kind=toast', {method: 'POST',
                                                 body: JSON.stringify({n: n++, text: node.innerHTML})});
            }))).observe(document.body, {childList: true});""")

    def toasts(self):
        return [t["text"] for t in sorted(self.site.reports_of("toast"), key=lambda t: t["n"])]

    def wait_for_toasts(self, count):
        return wait_for(lambda: (lambda t: t if len(t) >= count else None)(self.toasts()),
                        what=f"{count} notices in the page")

    def navigate(self, path):
        # Queued, not waited for: the navigation may cut off the driver's report.
        self.site.queue(f"location.href = {path!r};")

    def link(self, path, name, how, window):
        self.site.run(f"""
            document.getElementById('save')?.remove();
            const a = document.createElement('a');
            a.id = 'save';
            a.href = {path!r};
            a.download = {name!r};
            a.textContent = 'save';
            a.style.cssText = 'position:absolute;left:0;top:0;width:300px;height:100px;display:block;z-index:9';
            document.body.appendChild(a);
            await new Promise(r => requestAnimationFrame(r));""")
        if how == "click":
            subprocess.run(["xdotool", "mousemove", "--window", window, "50", "50", "click", "1"],
                           check=True)
        else:
            self.site.queue("document.getElementById('save').click();")

    def top_level(self, home):
        """The home folder's own entries, where the engine on its own would save."""
        return set(os.listdir(home)) - {"stdout.txt", "stderr.txt"}

    def named_like(self, home, names):
        """Files outside the downloads folder whose names contain one of `names`' stems."""
        stems = [os.path.splitext(n)[0].lstrip(".") for n in names]
        found = set()
        for root, dirs, files in os.walk(home):
            if root == home:
                dirs[:] = [d for d in dirs if d != "Downloads"]
            found.update(os.path.relpath(os.path.join(root, f), home)
                         for f in files if any(stem in f for stem in stems))
        return found

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def test_every_trigger_lands_under_a_free_name_and_replaces_nothing(self):
        # (what starts it, the file name it suggests, how it is started, route, route's answer)
        cases = [
            ("attachment", "attached.txt", "navigate", "/dl/attachment",
             respond(filename="attached.txt")),
            ("type the view cannot show", "octet.bin", "navigate", "/dl/raw/octet.bin", respond()),
            ("download link clicked", "clicked.dat", "click", "/dl/raw/source.bin", respond()),
            ("download link on a text file", "notes.txt", "script", "/dl/notes.txt",
             respond(content_type="text/plain; charset=utf-8")),
            # Last: from here on the window shows a page of a host the grant does not admit.
            ("page not admitted", "other.txt", "navigate", "/dl/other",
             respond(filename="other.txt")),
        ]
        for _, _, _, path, route in cases:
            self.site.routes[path] = route
        home = self.make_home()
        downloads = os.path.join(home, "Downloads")
        names = [name for _, name, _, _, _ in cases]
        app = self.start(home, planted=names)
        window = app.window()
        self.report_toasts()
        top_level = self.top_level(home)
        expected = set(names)
        for what, name, how, path, _ in cases:
            with self.subTest(what):
                if what == "page not admitted":
                    self.site.queue(f"location.href = 'http://localhost:{PORT}/other.html';")
                    wait_for(lambda: any(r["href"].startswith("http://localhost:")
                                         for r in self.site.reports_of("driver")),
                             what="the page of the other host")
                    with self.site.lock:
                        self.site.reports.clear()
                    self.report_toasts()
                before = len(self.toasts())
                if how == "navigate":
                    self.navigate(path)
                else:
                    self.link(path, name, how, window)
                self.assertEqual(self.wait_for_toasts(before + 2)[before:], [START_EN, SUCCESS_EN])
                saved = os.path.join(downloads, numbered(name))
                self.assertEqual(self.read(saved), BODY)
                self.assertEqual(os.stat(saved).st_mode & 0o777, 0o666 & ~umask())
                expected.add(numbered(name))
                # The planted files survive byte for byte, nothing else appears, nothing is left.
                self.assertEqual(set(os.listdir(downloads)), expected)
                for folder in (downloads, home):
                    self.assertEqual(self.read(os.path.join(folder, name)), PLANTED, folder)
                self.assertEqual(self.top_level(home), top_level)
                self.assertEqual(self.named_like(home, [name]), {name})

    def test_names_from_the_server_stay_plain_names_in_the_folder(self):
        cases = [(".bashrc", "/dl/dotfile"), ("../x", "/dl/parent"), ("a/../../y", "/dl/nested")]
        for name, path in cases:
            self.site.routes[path] = respond(filename=name)
        home = self.make_home()
        downloads = os.path.join(home, "Downloads")
        with open(os.path.join(home, ".bashrc"), "wb") as f:
            f.write(PLANTED)
        self.start(home)
        self.report_toasts()
        top_level = self.top_level(home)
        seen = set()
        for name, path in cases:
            with self.subTest(name):
                before = len(self.toasts())
                self.navigate(path)
                self.assertEqual(self.wait_for_toasts(before + 2)[before:], [START_EN, SUCCESS_EN])
                new = set(os.listdir(downloads)) - seen
                self.assertEqual(len(new), 1, new)
                saved = os.path.join(downloads, new.pop())
                seen.add(os.path.basename(saved))
                self.assertTrue(os.path.isfile(saved) and not os.path.islink(saved))
                self.assertEqual(self.read(saved), BODY)
        self.assertEqual(self.read(os.path.join(home, ".bashrc")), PLANTED)
        self.assertEqual(self.top_level(home), top_level)

    def test_failures_show_the_failure_notice_and_leave_nothing(self):
        big = BODY * 100
        self.site.routes["/dl/cut-1.0"] = respond(big, filename="victim.txt", cut_after=1000)
        self.site.routes["/dl/cut-1.1"] = respond(big, filename="victim.txt", cut_after=1000,
                                                  http11=True)
        self.site.routes["/dl/whole"] = respond(filename="victim.txt")
        cases = [
            # WebKit itself reports an HTTP/1.1 body cut short, not an HTTP/1.0 one.
            ("HTTP/1.0 connection closed mid-body", "/dl/cut-1.0", True),
            ("HTTP/1.1 connection closed mid-body", "/dl/cut-1.1", True),
            ("no downloads folder", "/dl/whole", False),
        ]
        for what, path, folder_exists in cases:
            with self.subTest(what):
                home = self.make_home(downloads=folder_exists)
                downloads = os.path.join(home, "Downloads")
                # One app at a time: a second one could not bind the activation shortcut.
                app = self.start(home, planted=["victim.txt"])
                try:
                    self.report_toasts()
                    top_level = self.top_level(home)
                    self.navigate(path)
                    self.assertEqual(self.wait_for_toasts(2), [START_EN, FAILURE_EN])
                    if folder_exists:
                        self.assertEqual(os.listdir(downloads), ["victim.txt"])
                        self.assertEqual(self.read(os.path.join(downloads, "victim.txt")), PLANTED)
                    else:
                        self.assertFalse(os.path.lexists(downloads))
                    self.assertEqual(self.read(os.path.join(home, "victim.txt")), PLANTED)
                    self.assertEqual(self.top_level(home), top_level)
                finally:
                    app.cleanup()


class WithUserDirs(EngineDownloadsBase, SiteTestCase):
    USER_DIRS = 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n'


class WithoutUserDirs(EngineDownloadsBase, SiteTestCase):
    USER_DIRS = None


if __name__ == "__main__":
    unittest.main()
