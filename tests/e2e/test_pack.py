"""wovo-pack as a packager meets it: one command from a URL to the documents, the executable and
a Debian package; bad values refused before anything is built; the package's files valid for the
desktop's menu and software centre; and the installed app starting to its window, with its icon
and the class its desktop entry names, and leaving nothing behind when it is removed.

As root the package is installed with dpkg and purged again; otherwise it is unpacked into a
temporary root with dpkg-deb -x."""

import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

from harness import APPS, PORT, PageError, SiteTestCase, wait_for, window_icon_sizes, x_property

PACK = os.environ.get("WOVO_PACK", "")
URL = f"http://127.0.0.1:{PORT}/index.html"
NAME = "Pack Test App"
PACKAGE = "pack-test-app"
IDENTIFIER = "org.wovo.PackTestApp"
OPTIONS = [
    "--width", "700", "--height=500", "--dark-mode", "--hide-title-bar=false", "--no-tray",
    "--activation-shortcut", "", "--allow-bridge", "--app-version", "2.1.0-beta.1",
    "--user-agent", "PackTest/1.0", "--disable-web-shortcuts",
]
ICON_SIZES = [16, 24, 32, 48, 64, 128, 256, 512]


def pack(*args, out):
    return subprocess.run([PACK, *args, "--out", out], capture_output=True, text=True)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


def deb_files(deb):
    out = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True, check=True)
    return sorted(line.split()[-1].lstrip(".") for line in out.stdout.splitlines()
                  if not line.startswith("d"))


def entry_class(root):
    with open(f"{root}/usr/share/applications/{IDENTIFIER}.desktop") as f:
        return next(line.split("=", 1)[1] for line in f.read().splitlines()
                    if line.startswith("StartupWMClass="))


def can_install():
    return os.geteuid() == 0 and shutil.which("dpkg") is not None


class Pack(SiteTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tmp = tempfile.mkdtemp(prefix="wovo-pack-")
        cls.out = os.path.join(cls.tmp, "dist")
        # A small, non-512 icon: the package's sizes are scaled from it.
        cls.icon = os.path.join(cls.tmp, "icon.png")
        subprocess.run(["convert", "-size", "100x100", "xc:#2a7ae2", cls.icon], check=True)
        cls.packed = pack(URL, "--name", NAME, "--icon", cls.icon, *OPTIONS, out=cls.out)
        cls.deb = os.path.join(cls.out, f"{PACKAGE}_2.1.0~beta.1_{cls.arch()}.deb")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)
        super().tearDownClass()

    @staticmethod
    def arch():
        return subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                              check=True).stdout.strip()

    def setUp(self):
        super().setUp()
        self.assertEqual(self.packed.returncode, 0, self.packed.stdout + self.packed.stderr)

    def unpacked(self):
        root = tempfile.mkdtemp(prefix="wovo-deb-")
        self.addCleanup(shutil.rmtree, root, True)
        subprocess.run(["dpkg-deb", "-x", self.deb, root], check=True)
        return root

    @staticmethod
    def window_of_class(name):
        found = subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--classname", f"^{re.escape(name)}$"],
            capture_output=True, text=True).stdout.split()
        return found[0] if found else None

    def test_refuses_bad_values_before_building_anything(self):
        not_png = os.path.join(self.tmp, "icon.txt")
        with open(not_png, "w") as f:
            f.write("not an image\n")
        cases = [
            (["ftp://example.org/", "--name", "A"], "is not an absolute http or https URL"),
            (["example.org", "--name", "A"], "is not an absolute http or https URL"),
            ([URL, "--name", "A", "--width", "0"], "--width must be a number of pixels"),
            ([URL, "--name", "A", "--height", "tall"], "--height must be a number of pixels"),
            ([URL, "--name", "A", "--icon", not_png], "is not a PNG image"),
            ([URL, "--name", "A", "--icon", not_png + ".missing"], "is not a file"),
            ([URL, "--name", "A", "--identifier", "App"], "the identifier \"App\" must be"),
            ([URL, "--name", "A", "--identifier", "org.1x.App"], "the identifier"),
            ([URL, "--name", "A", "--app-version", "1.0"], "is not a semantic version"),
            ([URL, "--name", "A", "--fullscreen=maybe"], "--fullscreen takes true or false"),
            ([URL, "--name", "A", "--colour", "red"], "unknown option --colour"),
            ([URL], "--name is required"),
            ([URL, "--name", "日本"], "cannot derive an identifier from the name"),
            (["--name", "A"], "no URL given"),
            ([URL, "--name", "A", "--maintainer", "nobody"], "must read \"Name <email>\""),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                out = os.path.join(self.tmp, "refused")
                result = pack(*args, out=out)
                self.assertNotEqual(result.returncode, 0)
                lines = result.stderr.splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertTrue(lines[0].startswith("wovo-pack: "), lines[0])
                self.assertIn(expected, lines[0])
                self.assertFalse(os.path.exists(out))

    def test_help_lists_every_option(self):
        result = subprocess.run([PACK, "--help"], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0)
        for option in ["--name", "--out", "--identifier", "--app-version", "--icon", "--width",
                       "--height", "--fullscreen", "--always-on-top", "--dark-mode",
                       "--hide-title-bar", "--no-tray", "--activation-shortcut",
                       "--disable-web-shortcuts", "--user-agent", "--allow-bridge"]:
            with self.subTest(option=option):
                self.assertRegex(result.stdout, rf"(?m)^  {option}\b")

    def test_documents_hold_the_options_and_are_the_embedded_ones(self):
        with open(os.path.join(self.out, "site.json")) as f:
            site = json.load(f)
        with open(os.path.join(self.out, "shell.json")) as f:
            shell = json.load(f)
        window = site["windows"][0]
        self.assertEqual(len(site["windows"]), 1)
        self.assertEqual(
            {k: window[k] for k in ("url", "url_type", "width", "height", "dark_mode",
                                    "hide_title_bar", "activation_shortcut", "fullscreen",
                                    "always_on_top", "disabled_web_shortcuts", "resizable")},
            {"url": URL, "url_type": "web", "width": 700, "height": 500, "dark_mode": True,
             "hide_title_bar": False, "activation_shortcut": "", "fullscreen": False,
             "always_on_top": False, "disabled_web_shortcuts": True, "resizable": True})
        self.assertEqual(site["user_agent"], dict.fromkeys(("macos", "linux", "windows"),
                                                           "PackTest/1.0"))
        self.assertEqual(site["system_tray"], dict.fromkeys(("macos", "linux", "windows"), False))
        self.assertEqual(shell["package"], {"productName": NAME, "version": "2.1.0-beta.1"})
        self.assertEqual(shell["shell"]["security"]["dangerousRemoteDomainIpcAccess"],
                         [{"domain": "127.0.0.1", "windows": ["wovo"], "enableBridgeAPI": True,
                           "plugins": []}])
        # What the executable carries is these files, byte for byte, and the icon given.
        for name in ("site.json", "shell.json", "icon.png"):
            with self.subTest(document=name):
                embedded = subprocess.run(
                    ["gresource", "extract", os.path.join(self.out, PACKAGE), f"/wovo/{name}"],
                    capture_output=True, check=True).stdout
                with open(os.path.join(self.out, name), "rb") as f:
                    self.assertEqual(embedded, f.read())
        with open(self.icon, "rb") as given, open(os.path.join(self.out, "icon.png"), "rb") as f:
            self.assertEqual(given.read(), f.read())

    def test_package_fields_and_files(self):
        fields = {}
        for name in ("Package", "Version", "Architecture", "Maintainer", "Depends",
                     "Installed-Size", "Description"):
            fields[name] = subprocess.run(["dpkg-deb", "-f", self.deb, name], capture_output=True,
                                          text=True, check=True).stdout.strip()
        self.assertEqual(fields["Package"], PACKAGE)
        self.assertEqual(fields["Version"], "2.1.0~beta.1")
        self.assertEqual(fields["Architecture"], self.arch())
        self.assertRegex(fields["Maintainer"], r"^[^<>]+ <[^<>@]+@[^<>]+>$")
        self.assertRegex(fields["Installed-Size"], r"^[1-9][0-9]*$")
        self.assertTrue(fields["Description"].startswith(f"{NAME} desktop app\n"))
        # From the executable's shared libraries, with versions.
        depends = [d.strip().split(" ")[0] for d in fields["Depends"].split(",")]
        for library in ("libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libcurl4"):
            with self.subTest(depends=library):
                self.assertIn(library, depends)

        icons = [f"/usr/share/icons/hicolor/{s}x{s}/apps/{IDENTIFIER}.png" for s in ICON_SIZES]
        self.assertEqual(deb_files(self.deb), sorted([
            f"/usr/bin/{PACKAGE}",
            f"/usr/share/applications/{IDENTIFIER}.desktop",
            f"/usr/share/metainfo/{IDENTIFIER}.metainfo.xml",
            *icons,
        ]))
        root = self.unpacked()
        for size, icon in zip(ICON_SIZES, icons):
            with self.subTest(icon=size):
                self.assertEqual(png_size(root + icon), (size, size))
        desktop = f"{root}/usr/share/applications/{IDENTIFIER}.desktop"
        metainfo = f"{root}/usr/share/metainfo/{IDENTIFIER}.metainfo.xml"
        for check in (["desktop-file-validate", desktop],
                      ["appstreamcli", "validate", "--no-net", metainfo]):
            with self.subTest(check=check[0]):
                result = subprocess.run(check, capture_output=True, text=True)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with open(desktop) as f:
            entry = dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line)
        self.assertEqual(
            {k: entry[k] for k in ("Name", "Exec", "Icon", "StartupWMClass")},
            {"Name": NAME, "Exec": PACKAGE, "Icon": IDENTIFIER, "StartupWMClass": IDENTIFIER})
        # Stripped: the app links the core, it does not carry its debugging data.
        self.assertNotIn("debug_info", subprocess.run(
            ["objdump", "-h", root + f"/usr/bin/{PACKAGE}"], capture_output=True,
            text=True).stdout)

    def test_installed_app_starts_with_its_class_and_icon_and_leaves_nothing_behind(self):
        files = deb_files(self.deb)
        if can_install():
            subprocess.run(["dpkg", "-i", self.deb], capture_output=True, check=True)
            purge = ["dpkg", "--purge", PACKAGE]
            self.addCleanup(subprocess.run, purge, capture_output=True)
            root = ""
        else:
            root = self.unpacked()
        for path in files:
            self.assertTrue(os.path.isfile(root + path), path)
        app = self.launch(root + f"/usr/bin/{PACKAGE}")
        # Found by the class the desktop entry names, as a dock groups it under the launcher.
        window = wait_for(lambda: self.window_of_class(entry_class(root)), what="the app's window")
        self.site.report("driver")
        self.assertEqual(self.site.run("return navigator.userAgent;"), "PackTest/1.0")
        # --allow-bridge granted the site's host: its calls reach the command table.
        with self.assertRaises(PageError) as caught:
            self.site.run("return await __APP_BRIDGE__.invoke('no_such_command', {});")
        self.assertEqual(str(caught.exception), "command no_such_command not found")
        wm_class = [c.strip().strip('"') for c in x_property(window, "WM_CLASS").split(",")]
        self.assertEqual(wm_class[0], IDENTIFIER)
        # Once the first page has loaded; the toolkit's stand-in before it is one 48 px icon.
        wait_for(lambda: "128x128" in window_icon_sizes(window), what="the app's icon")
        self.assertEqual(window_icon_sizes(window), [f"{n}x{n}" for n in (16, 32, 48, 64, 128)])
        app.stop()
        if root:
            return
        result = subprocess.run(["dpkg", "--purge", PACKAGE], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        for path in files:
            self.assertFalse(os.path.exists(path), path)
        status = subprocess.run(["dpkg-query", "-W", PACKAGE], capture_output=True)
        self.assertNotEqual(status.returncode, 0)


if __name__ == "__main__":
    if not PACK or not os.access(PACK, os.X_OK):
        sys.exit("WOVO_PACK must name the wovo-pack executable")
    if not APPS:
        sys.exit("WOVO_APPS_DIR must be set")
    unittest.main()
