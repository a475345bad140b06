"""The site style sheets in every page of the main window, as the page sees
them: on Linux only the content sheet, whatever the title bar setting."""

import os
import subprocess
import sys
import unittest

from harness import APPS, SiteTestCase, wait_for

# What the page's added style elements hold: every style rule with the media
# condition it stands under, in order.
SHEETS = """
    const styles = [...document.querySelectorAll('style')];
    const rules = [];
    const walk = (list, media) => {
        for (const rule of list) {
            if (rule instanceof CSSMediaRule) walk(rule.cssRules, rule.media.mediaText);
            else rules.push({selector: rule.selectorText, media, text: rule.style.cssText});
        }
    };
    for (const style of styles) walk(style.sheet.cssRules, null);
    return {count: styles.length, inHead: styles.every(s => s.parentNode === document.head),
            rules};"""

MEDIA = [
    # (first block, last block, condition), numbered from 1
    (25, 39, "only screen and (min-width: 1000px)"),
    (40, 47, "only screen and (min-width: 1265px)"),
    (48, 48, "(min-width: 1280px)"),
]

HIDDEN_AND_SHOWN = """
    const make = (tag, cls, id) => {
        const e = document.createElement(tag);
        if (cls) e.className = cls;
        if (id) e.id = id;
        e.textContent = 'x';
        document.body.appendChild(e);
        return e;
    };
    const shown = e => getComputedStyle(e).display !== 'none';
    return {
        copyright: shown(make('p', 'copyright')),
        lang: shown(make('span', 'lang')),
        ads: shown(make('ins', 'adsbygoogle')),
        plain: shown(make('p', 'plain')),
        wrapper: getComputedStyle(make('div', null, 'Wrapper')).backgroundColor,
    };"""


class StyleScript(SiteTestCase):
    def test_content_sheet_alone_on_linux(self):
        # app_styled hides its title bar: on Linux that adds nothing.
        for name in ("app_web", "app_styled"):
            with self.subTest(app=name):
                app = self.launch(name)
                self.site.report("driver")
                sheets = self.site.run(SHEETS)
                self.assertEqual(sheets["count"], 1)
                self.assertTrue(sheets["inHead"])
                rules = sheets["rules"]
                self.assertEqual(len(rules), 49)
                self.assertEqual(sum(len(r["selector"].split(", ")) for r in rules), 90)
                expected_media = [None] * 49
                for first, last, condition in MEDIA:
                    for i in range(first - 1, last):
                        expected_media[i] = condition
                self.assertEqual([r["media"] for r in rules], expected_media)
                scrollbar = [(r["media"], r["text"]) for r in rules
                             if r["selector"] == "html::-webkit-scrollbar"]
                self.assertEqual(scrollbar, [(None, "display: none !important;")])
                # The drag strip's shape comes only with the title-bar sheet.
                self.assertFalse([r for r in rules if "wovo-top-dom" in r["selector"]])

                self.assertEqual(self.site.run(HIDDEN_AND_SHOWN), {
                    "copyright": False, "lang": False, "ads": False, "plain": True,
                    "wrapper": "rgb(248, 248, 248)",
                })
                app.stop()

    def test_page_still_scrolls_with_the_wheel(self):
        app = self.launch("app_web")
        window = app.window()
        self.site.report("driver")
        self.site.run("""
            const tall = document.createElement('div');
            tall.style.height = '5000px';
            document.body.appendChild(tall);
            window.scrollTo(0, 0);""")
        subprocess.run(["xdotool", "mousemove", "--window", window, "450", "300"], check=True)

        def scrolled():
            subprocess.run(["xdotool", "click", "5"], check=True)
            return self.site.run("return window.scrollY;") > 0

        wait_for(scrolled, what="the wheel to scroll the page")


if __name__ == "__main__":
    if not APPS or not os.path.isdir(APPS):
        sys.exit("WOVO_APPS_DIR must name the folder of the test applications")
    unittest.main()
