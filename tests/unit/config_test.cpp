// The site configuration, its serialized window form and the shell configuration.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "config/documents.h"
#include "config/shell_config.h"
#include "config/wovo_config.h"

namespace {

using wovo::parse_shell_config;
using wovo::parse_wovo_config;
using wovo::serialize_window_config;
using wovo::WindowConfig;
using wovo::WovoConfig;

// User-agent values for the three platforms, spliced into kUserAgent and expected back unchanged
// from the parsed record.
const char* const kMacUa =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/16.1 Safari/605.1.15";
const char* const kLinuxUa =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/108.0.0.0 Safari/537.36";
const char* const kWindowsUa =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/108.0.0.0 Safari/537.36";

// The window object of the shipped document, keys in the document's order.
const std::string kWindow = R"({
            "url": "https://example.com/",
            "url_type": "web",
            "hide_title_bar": true,
            "fullscreen": false,
            "width": 1280,
            "height": 800,
            "resizable": true,
            "dark_mode": false,
            "always_on_top": false,
            "activation_shortcut": "Alt+K",
            "disabled_web_shortcuts": false
        })";

// Puts braces around the given members with no checking; it is used to build a user_agent object
// that lacks one platform.
std::string user_agent_object(const std::string& members) { return "{" + members + "}"; }

// The user_agent object at the shipped indentation; each raw-string piece closes or reopens the
// quotes around one platform's value.
const std::string kUserAgent = std::string(R"({
        "macos": ")") + kMacUa +
                               R"(",
        "linux": ")" + kLinuxUa +
                               R"(",
        "windows": ")" + kWindowsUa +
                               R"("
    })";

// A document shaped like the shipped one (four-space indentation, `inject`, final line break).
std::string site_doc(const std::string& windows = "[\n        " + kWindow + "\n    ]",
                     const std::string& user_agent = kUserAgent, const std::string& inject = "[]") {
    return "{\n    \"windows\": " + windows + ",\n    \"user_agent\": " + user_agent +
           ",\n    \"system_tray\": {\n        \"macos\": false,\n        \"linux\": true,\n"
           "        \"windows\": true\n    },\n    \"inject\": " +
           inject + "\n}\n";
}

// kWindow with one key/value line replaced (or removed with an empty replacement).
std::string window_with(const std::string& line, const std::string& replacement) {
    // Only the first match is replaced. Patterns end with a quote and colon where needed, so
    // `"url":` matches the url key but not url_type. A removal pattern includes its comma, which
    // keeps the object valid JSON.
    std::string w = kWindow;
    auto p = w.find(line);
    EXPECT_NE(p, std::string::npos) << line;
    w.replace(p, line.size(), replacement);
    return w;
}

// A compact array around one window, so the window's opening brace shares a line with the windows
// key rather than sitting on its own line as in the default layout.
std::string one_window(const std::string& window) { return "[" + window + "]"; }

// The record that every variant of kWindow must read to. Fields are set in the record's serialized
// key order, which differs from kWindow's order, and that order is also the position order of the
// array form.
WindowConfig shipped_window() {
    WindowConfig w;
    w.url = "https://example.com/";
    w.hide_title_bar = true;
    w.fullscreen = false;
    w.width = 1280;
    w.height = 800;
    w.resizable = true;
    w.url_type = "web";
    w.always_on_top = false;
    w.dark_mode = false;
    w.disabled_web_shortcuts = false;
    w.activation_shortcut = "Alt+K";
    return w;
}

TEST(SiteConfig, ShippedDocumentReads) {
    auto r = parse_wovo_config(site_doc());
    // The error's text is printed on failure, so a broken document shows where parsing stopped.
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->windows.size(), 1u);
    EXPECT_EQ(r->windows[0], shipped_window());
    EXPECT_EQ(r->user_agent.macos, kMacUa);
    EXPECT_EQ(r->user_agent.linux, kLinuxUa);
    EXPECT_EQ(r->user_agent.windows, kWindowsUa);
    EXPECT_FALSE(r->system_tray.macos);
    EXPECT_TRUE(r->system_tray.linux);
    EXPECT_TRUE(r->system_tray.windows);
    // the Linux build takes the linux members
    EXPECT_EQ(r->user_agent.current(), kLinuxUa);
    EXPECT_TRUE(r->system_tray.current());
}

// Reads a file below the WOVO_SOURCE_DIR directory in binary mode, so line endings are compared as
// the bytes on disk.
std::string read_source_file(const std::string& relative) {
    std::ifstream in(std::string(WOVO_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The documents the product ships are the ones these tests describe.
TEST(ShippedDocuments, AreTheDescribedOnes) {
    // The site file must match site_doc() byte for byte. The shell file is only parsed and
    // spot-checked, so its layout may change freely.
    EXPECT_EQ(read_source_file("resources/wovo.conf.json"), site_doc());
    auto shell = parse_shell_config(read_source_file("resources/shell.conf.json"));
    ASSERT_TRUE(shell) << shell.error().to_string();
    EXPECT_EQ(shell->package.product_name, "Wovo");
    EXPECT_EQ(shell->package.version, "1.0.0");
    ASSERT_EQ(shell->shell.security.dangerous_remote_domain_ipc_access.size(), 1u);
    EXPECT_EQ(shell->shell.security.dangerous_remote_domain_ipc_access[0].domain, "example.com");
    EXPECT_TRUE(shell->plugins.empty());
}

TEST(SiteConfig, DocumentsThatReadToTheShippedRecord) {
    const std::string reordered =
        R"({"disabled_web_shortcuts": false, "activation_shortcut": "Alt+K",
        "always_on_top": false, "dark_mode": false, "resizable": true, "height": 800,
        "width": 1280, "fullscreen": false, "hide_title_bar": true, "url_type": "web",
        "url": "https://example.com/"})";
    // Positional form in serialized order: url, hide_title_bar, fullscreen, width, height,
    // resizable, url_type, always_on_top, dark_mode, disabled_web_shortcuts, activation_shortcut.
    const std::string as_array =
        R"(["https://example.com/", true, false, 1280, 800, true, "web", false, false, false, "Alt+K"])";
    const std::pair<const char*, std::string> docs[] = {
        {"inject listing files", site_doc(one_window(kWindow), kUserAgent,
                                          R"(["a.js", {"file": "b.js", "deep": [[1], null]}])")},
        {"keys in another order", site_doc(one_window(reordered))},
        {"width and height as fractions",
         site_doc(one_window(window_with(R"("width": 1280)", R"("width": 1280.0)")))},
        {"height as 8e2",
         site_doc(one_window(window_with(R"("height": 800)", R"("height": 8e2)")))},
        {"window as an array", site_doc(one_window(as_array))},
        {"other unknown keys",
         site_doc(one_window(
             window_with(R"("fullscreen": false,)", R"("fullscreen": false, "x": {},)")))},
        {"escaped key", site_doc(one_window(window_with(R"("url":)", R"("\u0075rl":)")))},
    };
    for (const auto& [name, doc] : docs) {
        auto r = parse_wovo_config(doc);
        ASSERT_TRUE(r) << name << ": " << r.error().to_string();
        ASSERT_EQ(r->windows.size(), 1u) << name;
        EXPECT_EQ(r->windows[0], shipped_window()) << name;
    }
}

struct SiteErrorCase {
    const char* name;
    std::string doc;
    std::string message;
};

// Only the message is compared here; the line check just shows that every error comes with a
// position.
TEST(SiteConfig, DocumentsThatFail) {
    // Holds two of the three platform members, so the error names the missing `windows` platform
    // key of user_agent, not the list of windows.
    const std::string ua_without_windows =
        user_agent_object(std::string(R"("macos": "m", "linux": "l")"));
    // The rows show that a flag is required even when false and that a repeated key is refused
    // even with an equal value. Keys match case-sensitively, and a bad second window fails the
    // whole document. Arrays shorter or longer than the eleven window fields fail on their length.
    // Removing the last window key also takes the comma before it, so the object stays valid.
    const SiteErrorCase cases[] = {
        {"no url", site_doc(one_window(window_with(R"("url": "https://example.com/",)", ""))),
         "missing field `url`"},
        {"no activation_shortcut",
         site_doc(one_window(window_with(R"("activation_shortcut": "Alt+K",)", ""))),
         "missing field `activation_shortcut`"},
        {"no disabled_web_shortcuts (a false flag)",
         site_doc(one_window(window_with(R"(,
            "disabled_web_shortcuts": false)",
                                         ""))),
         "missing field `disabled_web_shortcuts`"},
        {"url twice, equal values",
         site_doc(one_window(window_with(R"("url_type": "web",)",
                                         R"("url_type": "web", "url": "https://example.com/",)"))),
         "duplicate field `url`"},
        {"URL in capitals", site_doc(one_window(window_with(R"("url":)", R"("URL":)"))),
         "missing field `url`"},
        {"width as a string",
         site_doc(one_window(window_with(R"("width": 1280)", R"("width": "1280")"))),
         "invalid type: string \"1280\", expected f64"},
        {"fullscreen null",
         site_doc(one_window(window_with(R"("fullscreen": false)", R"("fullscreen": null)"))),
         "invalid type: null, expected a boolean"},
        {"hide_title_bar as 1",
         site_doc(one_window(window_with(R"("hide_title_bar": true)", R"("hide_title_bar": 1)"))),
         "invalid type: integer `1`, expected a boolean"},
        {"second window incomplete",
         site_doc("[" + kWindow + ", " + window_with(R"("dark_mode": false,)", "") + "]"),
         "missing field `dark_mode`"},
        {"second window with a wrong type",
         site_doc("[" + kWindow + ", " +
                  window_with(R"("url_type": "web")", R"("url_type": ["web"])") + "]"),
         "invalid type: sequence, expected a string"},
        {"user_agent without windows", site_doc(one_window(kWindow), ua_without_windows),
         "missing field `windows`"},
        {"user_agent null", site_doc(one_window(kWindow), "null"),
         "invalid type: null, expected struct PlatformSpecific"},
        {"user_agent as an array of two", site_doc(one_window(kWindow), R"(["m", "l"])"),
         "invalid length 2, expected struct PlatformSpecific with 3 elements"},
        {"windows as an object", site_doc("{}"), "invalid type: map, expected a sequence"},
        {"window as an array of ten",
         site_doc(one_window(
             R"(["https://example.com/", true, false, 1280, 800, true, "web", false, false, false])")),
         "invalid length 10, expected struct WindowConfig with 11 elements"},
        {"window as an array of twelve",
         site_doc(one_window(
             R"(["https://example.com/", true, false, 1280, 800, true, "web", false, false, false, "", 1])")),
         "invalid length 12, expected fewer elements in array"},
        {"whole document as an array of two", R"([[], {"macos": "", "linux": "", "windows": ""}])",
         "invalid length 2, expected struct WovoConfig with 3 elements"},
        {"whole document a string", R"("windows")",
         "invalid type: string \"windows\", expected struct WovoConfig"},
        {"text after the closing brace", site_doc() + "x", "trailing characters"},
        {"a second document after the first", site_doc() + "{}", "trailing characters"},
        {"no system_tray",
         R"({"windows": [], "user_agent": {"macos": "", "linux": "", "windows": ""}})",
         "missing field `system_tray`"},
        {"empty text", "", "EOF while parsing a value"},
    };
    for (const auto& c : cases) {
        auto r = parse_wovo_config(c.doc);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message, c.message) << c.name;
        EXPECT_GE(r.error().line, 1u) << c.name;
    }
}

TEST(SiteConfig, ErrorPositions) {
    // missing url: reported at the window object's closing brace (line 14, column 9)
    auto missing = parse_wovo_config(
        site_doc(one_window(window_with(R"("url": "https://example.com/",)", ""))));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "missing field `url` at line 14 column 9");

    // duplicate url: at the closing quote of the second key
    auto dup = parse_wovo_config(R"({"windows": [{"url": "a", "url": "a"}]})");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().to_string(), "duplicate field `url` at line 1 column 31");

    // a width string: at its closing quote, on line 7 of the shipped layout
    auto width = parse_wovo_config(
        site_doc(one_window(window_with(R"("width": 1280)", R"("width": "1280")"))));
    ASSERT_FALSE(width);
    EXPECT_EQ(width.error().line, 7u);
    EXPECT_EQ(width.error().column, 27u);

    // trailing text on the line after the final line break
    auto trailing = parse_wovo_config(site_doc() + "x");
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.error().to_string(), "trailing characters at line 29 column 1");
}

// An empty window list reads here; startup refuses it later, as StartupRefusal shows.
TEST(SiteConfig, EmptyWindowsAndEmptyShortcutRead) {
    auto empty = parse_wovo_config(site_doc("[]"));
    ASSERT_TRUE(empty) << empty.error().to_string();
    EXPECT_TRUE(empty->windows.empty());

    // An empty shortcut is kept as empty text, not refused.
    auto no_shortcut = parse_wovo_config(site_doc(one_window(
        window_with(R"("activation_shortcut": "Alt+K")", R"("activation_shortcut": "")"))));
    ASSERT_TRUE(no_shortcut);
    EXPECT_EQ(no_shortcut->windows[0].activation_shortcut, "");
}

// Both windows are kept in document order; nothing in parsing picks one of them.
TEST(SiteConfig, TwoWindowsBothReadFirstUsed) {
    const std::string second =
        window_with(R"("url": "https://example.com/")", R"("url": "https://other.example/")");
    auto r = parse_wovo_config(site_doc("[" + kWindow + ", " + second + "]"));
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->windows.size(), 2u);
    EXPECT_EQ(r->windows[0].url, "https://example.com/");
    EXPECT_EQ(r->windows[1].url, "https://other.example/");
}

// ---- serialized form ------------------------------------------------------------------------

TEST(WindowConfigSerialization, ShippedWindow) {
    // The output is compact, with keys in record order. Width and height are written with .0
    // because they are doubles.
    EXPECT_EQ(serialize_window_config(shipped_window()),
              R"({"url":"https://example.com/","hide_title_bar":true,"fullscreen":false,)"
              R"("width":1280.0,"height":800.0,"resizable":true,"url_type":"web",)"
              R"("always_on_top":false,"dark_mode":false,"disabled_web_shortcuts":false,)"
              R"("activation_shortcut":"Alt+K"})");
}

// Each row changes one field of shipped_window() and looks for a fragment of the output. The
// trailing comma or brace in each fragment pins the key's position, with activation_shortcut as
// the last key. Infinite and NaN sizes are written as null.
TEST(WindowConfigSerialization, Values) {
    struct Case {
        const char* name;
        void (*change)(WindowConfig&);
        const char* fragment;
    };
    const Case cases[] = {
        {"fraction", [](WindowConfig& w) { w.width = 1280.5; }, R"("width":1280.5,)"},
        {"small fraction", [](WindowConfig& w) { w.height = 0.1; }, R"("height":0.1,)"},
        {"infinite", [](WindowConfig& w) { w.width = 1.0 / 0.0; }, R"("width":null,)"},
        {"not a number", [](WindowConfig& w) { w.height = std::nan(""); }, R"("height":null,)"},
        {"quote and backslash", [](WindowConfig& w) { w.url = "a\"b\\c"; }, R"("url":"a\"b\\c",)"},
        {"short escapes", [](WindowConfig& w) { w.url = "\b\t\n\f\r"; }, R"("url":"\b\t\n\f\r",)"},
        {"other controls", [](WindowConfig& w) { w.url = std::string("\x00\x01\x1b\x1f", 4); },
         R"("url":"\u0000\u0001\u001b\u001f",)"},
        {"delete and slash unchanged", [](WindowConfig& w) { w.url = "\x7f/"; },
         "\"url\":\"\x7f/\","},
        {"non-ASCII unchanged",
         [](WindowConfig& w) {
             // Multibyte UTF-8 sequences; the expected fragment holds the same bytes, so none of
             // them is escaped.
             w.activation_shortcut = "\xe6\xb5\x8b\xe2\x80\xa8\xf0\x9f\x98\x80";
         },
         "\"activation_shortcut\":\"\xe6\xb5\x8b\xe2\x80\xa8\xf0\x9f\x98\x80\"}"},
    };
    for (const auto& c : cases) {
        WindowConfig w = shipped_window();
        c.change(w);
        const std::string out = serialize_window_config(w);
        EXPECT_NE(out.find(c.fragment), std::string::npos) << c.name << ": " << out;
        // The whole output must stay free of spaces and line breaks, and no row's values contain
        // either.
        EXPECT_EQ(out.find(' '), std::string::npos) << c.name;
        EXPECT_EQ(out.find('\n'), std::string::npos) << c.name;
        // the form reads back as JSON (a subset of JavaScript) with the same values
        auto parsed = nlohmann::json::parse(out);
        EXPECT_EQ(parsed["url"], w.url) << c.name;
        EXPECT_EQ(parsed["activation_shortcut"], w.activation_shortcut) << c.name;
        // All eleven keys must be present whatever the values.
        ASSERT_EQ(parsed.size(), 11u);
        // The round trip through wovo::json::read is skipped for infinite or NaN sizes, since the
        // null written for them is not a number the record could hold.
        if (std::isfinite(w.width) && std::isfinite(w.height)) {
            auto back = wovo::json::read<WindowConfig>(out);
            ASSERT_TRUE(back) << c.name << ": " << back.error().to_string();
            EXPECT_EQ(*back, w) << c.name;
        }
    }
}

TEST(WindowConfigSerialization, KeysInDeclarationOrderWhateverTheDocumentOrder) {
    auto r = parse_wovo_config(site_doc());
    ASSERT_TRUE(r);
    const std::string out = serialize_window_config(r->windows[0]);
    const char* keys[] = {"url",
                          "hide_title_bar",
                          "fullscreen",
                          "width",
                          "height",
                          "resizable",
                          "url_type",
                          "always_on_top",
                          "dark_mode",
                          "disabled_web_shortcuts",
                          "activation_shortcut"};
    // Positions must not decrease. Each search includes the quote and colon, so "url" cannot match
    // inside "url_type".
    std::size_t at = 0;
    for (const char* k : keys) {
        auto p = out.find(std::string("\"") + k + "\":");
        ASSERT_NE(p, std::string::npos) << k;
        EXPECT_GE(p, at) << k;
        at = p;
    }
    // shortest round-trip form
    WindowConfig w = shipped_window();
    // This value needs all seventeen significant digits; the output must give back the same double
    // and spell it exactly so.
    w.width = 1234.5678901234567;
    auto back = nlohmann::json::parse(serialize_window_config(w));
    EXPECT_EQ(back["width"].get<double>(), w.width);
    EXPECT_NE(serialize_window_config(w).find("\"width\":1234.5678901234567,"), std::string::npos);
}

// ---- shell configuration ------------------------------------------------------------------

const char* const kShellDoc = R"({
    "build": {
        "beforeBuildCommand": "",
        "beforeDevCommand": "",
        "devPath": "../dist",
        "distDir": "../dist",
        "withGlobalBridge": true
    },
    "package": {
        "productName": "Wovo",
        "version": "1.0.0"
    },
    "shell": {
        "allowlist": {
            "all": true,
            "fs": {
                "all": true,
                "scope": ["$DOWNLOAD/*"]
            }
        },
        "security": {
            "csp": null,
            "dangerousRemoteDomainIpcAccess": [
                {
                    "domain": "example.com",
                    "windows": ["wovo"],
                    "enableBridgeAPI": true
                }
            ]
        },
        "systemTray": {
            "iconPath": "png/icon_512.png",
            "iconAsTemplate": false
        },
        "updater": {
            "active": false
        }
    }
}
)";

// Keys in the shell document are camelCase and map to snake_case fields. A csp given as null reads
// as an empty optional, and a grant without plugins reads them as empty.
TEST(ShellConfig, ShippedLikeDocumentReads) {
    auto r = parse_shell_config(kShellDoc);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->package.product_name, "Wovo");
    EXPECT_EQ(r->package.version, "1.0.0");
    EXPECT_TRUE(r->build.with_global_bridge);
    EXPECT_EQ(r->build.dev_path, "../dist");
    EXPECT_EQ(r->build.dist_dir, "../dist");
    EXPECT_EQ(r->build.before_build_command, "");
    ASSERT_TRUE(r->shell.allowlist);
    EXPECT_TRUE(r->shell.allowlist->all);
    EXPECT_TRUE(r->shell.allowlist->fs.all);
    EXPECT_EQ(r->shell.allowlist->fs.scope, std::vector<std::string>{"$DOWNLOAD/*"});
    EXPECT_EQ(r->shell.security.csp, std::nullopt);
    ASSERT_EQ(r->shell.security.dangerous_remote_domain_ipc_access.size(), 1u);
    const auto& grant = r->shell.security.dangerous_remote_domain_ipc_access[0];
    EXPECT_EQ(grant.domain, "example.com");
    EXPECT_EQ(grant.windows, std::vector<std::string>{"wovo"});
    EXPECT_TRUE(grant.enable_bridge_api);
    EXPECT_TRUE(grant.plugins.empty());
    ASSERT_TRUE(r->shell.system_tray);
    EXPECT_EQ(r->shell.system_tray->icon_path, "png/icon_512.png");
    EXPECT_FALSE(r->shell.system_tray->icon_as_template);
    EXPECT_FALSE(r->shell.updater.active);
    EXPECT_TRUE(r->plugins.empty());
}

// With everything left out, optional sections read as absent and others take defaults, such as
// with_global_bridge true and dist_dir "../dist".
TEST(ShellConfig, DefaultsForLeftOutFields) {
    auto r = parse_shell_config("{}");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->package.product_name, std::nullopt);
    EXPECT_EQ(r->package.version, std::nullopt);
    EXPECT_TRUE(r->build.with_global_bridge);
    EXPECT_EQ(r->build.dist_dir, "../dist");
    EXPECT_EQ(r->build.dev_path, "http://localhost:8080");
    EXPECT_EQ(r->build.before_dev_command, "");
    EXPECT_FALSE(r->shell.allowlist);
    EXPECT_EQ(r->shell.security.csp, std::nullopt);
    EXPECT_TRUE(r->shell.security.dangerous_remote_domain_ipc_access.empty());
    EXPECT_FALSE(r->shell.system_tray);
    EXPECT_FALSE(r->shell.updater.active);

    // A grant without enableBridgeAPI reads as false, and a systemTray without iconAsTemplate
    // reads as false. Top-level plugins keep each named value as raw JSON, null included.
    auto grant = parse_shell_config(R"({"shell": {"security": {"csp": "default-src 'self'",
        "dangerousRemoteDomainIpcAccess": [{"domain": "h", "windows": ["wovo"],
        "plugins": ["oauth", "window-state"]}]}, "systemTray": {"iconPath": "i.png"}},
        "plugins": {"oauth": {"ports": [1]}, "window-state": null}})");
    ASSERT_TRUE(grant) << grant.error().to_string();
    EXPECT_EQ(grant->shell.security.csp, "default-src 'self'");
    const auto& g = grant->shell.security.dangerous_remote_domain_ipc_access.at(0);
    EXPECT_FALSE(g.enable_bridge_api);
    EXPECT_EQ(g.plugins, (std::vector<std::string>{"oauth", "window-state"}));
    EXPECT_FALSE(grant->shell.system_tray->icon_as_template);
    ASSERT_EQ(grant->plugins.size(), 2u);
    EXPECT_EQ(grant->plugins.at("oauth"), nlohmann::json::parse(R"({"ports": [1]})"));
    EXPECT_TRUE(grant->plugins.at("window-state").is_null());
}

// The site document ignores unknown keys, but every level of the shell document refuses them. The
// message lists the accepted keys, as "`a` or `b`" for two and "one of" for more.
TEST(ShellConfig, UnknownKeyAnywhereIsRejected) {
    struct Case {
        const char* doc;
        const char* message;
    };
    const Case cases[] = {
        {R"({"app": {}})",
         "unknown field `app`, expected one of `package`, `shell`, `build`, `plugins`"},
        {R"({"package": {"productname": "x"}})",
         "unknown field `productname`, expected `productName` or `version`"},
        {R"({"build": {"withGlobalApi": true}})",
         "unknown field `withGlobalApi`, expected one of `withGlobalBridge`, `devPath`, "
         "`distDir`, `beforeBuildCommand`, `beforeDevCommand`"},
        {R"({"shell": {"bundle": {}}})",
         "unknown field `bundle`, expected one of `security`, `updater`, `systemTray`, "
         "`allowlist`"},
        {R"({"shell": {"security": {"csp": null, "freezePrototype": true}})",
         "unknown field `freezePrototype`, expected `csp` or `dangerousRemoteDomainIpcAccess`"},
        {R"({"shell": {"security": {"dangerousRemoteDomainIpcAccess": [{"domain": "h",
            "windows": [], "scheme": "https"}]}}})",
         "unknown field `scheme`, expected one of `domain`, `windows`, `enableBridgeAPI`, "
         "`plugins`"},
        {R"({"shell": {"updater": {"active": false, "dialog": true}}})",
         "unknown field `dialog`, expected `active`"},
        {R"({"shell": {"systemTray": {"iconPath": "i", "title": "t"}}})",
         "unknown field `title`, expected `iconPath` or `iconAsTemplate`"},
        {R"({"shell": {"allowlist": {"shell": {}}}})",
         "unknown field `shell`, expected `all` or `fs`"},
        {R"({"shell": {"allowlist": {"fs": {"readFile": true}}}})",
         "unknown field `readFile`, expected `all` or `scope`"},
    };
    for (const auto& c : cases) {
        auto r = parse_shell_config(c.doc);
        ASSERT_FALSE(r) << c.doc;
        EXPECT_EQ(r.error().message, c.message) << c.doc;
    }
}

// Other refusals: missing required grant and tray keys, null where a boolean or section is needed,
// csp as a boolean, plugins as a list, a repeated top-level key and text after the document.
TEST(ShellConfig, OtherFailures) {
    struct Case {
        const char* doc;
        const char* message;
    };
    const Case cases[] = {
        {R"({"shell": {"security": {"dangerousRemoteDomainIpcAccess": [{"windows": ["wovo"]}]}}})",
         "missing field `domain`"},
        {R"({"shell": {"security": {"dangerousRemoteDomainIpcAccess": [{"domain": "h"}]}}})",
         "missing field `windows`"},
        {R"({"shell": {"systemTray": {}}})", "missing field `iconPath`"},
        {R"({"shell": {"updater": {"active": null}}})", "invalid type: null, expected a boolean"},
        {R"({"build": null})", "invalid type: null, expected struct BuildConfig"},
        {R"({"package": {"productName": 1}})", "invalid type: integer `1`, expected a string"},
        {R"({"shell": {"security": {"csp": false}}})",
         "invalid type: boolean `false`, expected a string"},
        {R"({"plugins": []})", "invalid type: sequence, expected a map"},
        {R"({"package": {}, "package": {}})", "duplicate field `package`"},
        {R"({} x)", "trailing characters"},
    };
    for (const auto& c : cases) {
        auto r = parse_shell_config(c.doc);
        ASSERT_FALSE(r) << c.doc;
        EXPECT_EQ(r.error().message, c.message) << c.doc;
    }
}

}  // namespace

// Parsing accepts every row; check_supported then refuses some values that parse. It names the
// setting as a dotted path in backticks at the start of its message. An allowlist present without
// all is refused, while an absent allowlist passes.
TEST(ShellConfig, SettingsThatWouldDoNothingAreRefused) {
    struct Case {
        const char* text;
        const char* refusal;  // nullptr: supported
    };
    const Case cases[] = {
        {"{}", nullptr},
        {R"({"shell": {"updater": {"active": false}, "allowlist": {"all": true}}})", nullptr},
        {R"({"shell": {"allowlist": {"all": true, "fs": {"all": false, "scope": []}}}})", nullptr},
        {R"({"build": {"withGlobalBridge": false}})", nullptr},
        {R"({"shell": {"updater": {"active": true}}})", "`shell.updater.active`"},
        {R"({"shell": {"allowlist": {"all": false}}})", "`shell.allowlist.all`"},
        {R"({"shell": {"allowlist": {}}})", "`shell.allowlist.all`"},
    };
    for (const auto& c : cases) {
        auto config = parse_shell_config(c.text);
        ASSERT_TRUE(config) << c.text;
        auto supported = check_supported(*config);
        if (!c.refusal) {
            EXPECT_TRUE(supported) << c.text << ": " << supported.error();
        } else {
            ASSERT_FALSE(supported) << c.text;
            EXPECT_TRUE(supported.error().starts_with(c.refusal)) << supported.error();
        }
    }
}

// What a build refuses is what the app stops with at startup, in the same order: the site
// document first, the shell document only once the site document reads.
TEST(StartupRefusal, NamesTheDocumentAndTheLine) {
    using Doc = wovo::Refusal::Document;
    // The real shell file is used wherever the shell document is not the subject of the case.
    const std::string shell = read_source_file("resources/shell.conf.json");
    const std::string no_url =
        site_doc(one_window(window_with("\"url\": \"https://example.com/\",", "")));
    struct Case {
        std::string name, site, shell;
        std::optional<Doc> document;
        std::string line;  // a prefix of it
    };
    // The site document is reported even when the shell text is also broken. An empty window list,
    // or a url_type other than exactly "web" or "local", is refused after parsing. A shell
    // document with no productName is refused although it parses and passes check_supported.
    const Case cases[] = {
        {"shipped", site_doc(), shell, std::nullopt, ""},
        {"missing field", no_url, shell, Doc::Site,
         "Failed to parse wovo config: missing field `url` at line "},
        {"both broken", no_url, "{", Doc::Site, "Failed to parse wovo config: "},
        {"no window", site_doc("[]"), shell, Doc::Site,
         "At least one window configuration is required"},
        {"url type",
         site_doc(one_window(window_with("\"url_type\": \"web\"", "\"url_type\": \"Web\""))), shell,
         Doc::Site, "url type can only be web or local"},
        {"unknown shell key", site_doc(), R"({"package": {"productName": "P"}, "bulid": {}})",
         Doc::Shell, "Failed to parse shell config: unknown field `bulid`"},
        {"updater", site_doc(),
         R"({"package": {"productName": "P"}, "shell": {"updater": {"active": true}}})", Doc::Shell,
         "Unsupported shell config: `shell.updater.active`"},
        {"no product", site_doc(), "{}", Doc::Shell,
         "internal error: the shell configuration names no product"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A refusal is empty when both documents read and are supported; otherwise it names the
        // document and carries the line.
        auto refusal = wovo::startup_refusal(c.site, c.shell);
        // On a mismatch the refusal's line is printed so the unexpected message is visible.
        ASSERT_EQ(refusal.has_value(), c.document.has_value()) << (refusal ? refusal->line : "");
        if (!refusal) continue;
        EXPECT_EQ(refusal->document, *c.document);
        // Only a prefix is compared, so positions and details after it may vary.
        EXPECT_TRUE(refusal->line.starts_with(c.line)) << refusal->line;
    }
}
