/*
 * Tests the bridge's native checks in table form: which page addresses and window labels are
 * admitted, which services an admission may call, and origin matching. They also cover the split
 * of service commands, the addresses handed to the system, and the script hashes added to a
 * content security policy. Each failing case prints its input.
 */
#include "wovo/shell/bridge.h"

#include <gtest/gtest.h>

namespace wovo::shell {
namespace {

// Two grants, both for window "wovo": example.com with the bridge API and no plugins, and
// auth.example.org without the bridge API but with the oauth plugin.
const std::vector<RemoteGrant> kGrants = {{"example.com", {"wovo"}, true, {}},
                                          {"auth.example.org", {"wovo"}, false, {"oauth"}}};

TEST(Admission, DecidesFromAddressAndWindow) {
    struct Case {
        const char* uri;
        const char* label;
        bool admitted;
        bool own;
    };
    const Case cases[] = {
        {"https://example.com/app", "wovo", true, false},
        {"http://example.com:8080/x?y#z", "wovo", true, false},
        {"https://example.com/", "other", false, false},          // window not granted
        {"https://sub.example.com/", "wovo", false, false},       // whole host, not a suffix
        {"https://example.com.evil.net/", "wovo", false, false},  // nor a prefix
        {"https://user@evil.net/?example.com", "wovo", false, false},
        {"ftp://example.com/", "wovo", false, false},  // only http and https
        {"file:///etc/passwd", "wovo", false, false},
        {"wovo://localhost/index.html", "wovo", true, true},  // the app's own assets
        {"wovo://localhost/index.html", "other", true, true},
        {"wovo://elsewhere/index.html", "wovo", false, false},
        {"", "wovo", false, false},
        {"about:blank", "wovo", false, false},
    };
    for (const auto& c : cases) {
        auto a = admit(c.uri, c.label, kGrants);
        EXPECT_EQ(a.admitted, c.admitted) << c.uri << " in " << c.label;
        EXPECT_EQ(a.own_page, c.own) << c.uri;
    }
}

TEST(Admission, ServicesNeedTheGrantToListThem) {
    // A remote page may call only the services its grant lists, so example.com, whose grant lists
    // none, is refused oauth; the app's own page is allowed it.
    auto site = admit("https://example.com/", "wovo", kGrants);
    auto auth = admit("https://auth.example.org/", "wovo", kGrants);
    auto own = admit("wovo://localhost/", "wovo", kGrants);
    auto stranger = admit("https://evil.net/", "wovo", kGrants);
    EXPECT_FALSE(service_allowed(site, "oauth"));
    EXPECT_TRUE(service_allowed(auth, "oauth"));
    EXPECT_FALSE(service_allowed(auth, "window-state"));
    EXPECT_TRUE(service_allowed(own, "oauth"));
    EXPECT_FALSE(service_allowed(stranger, "oauth"));
}

TEST(Bridge, SameOriginIsSchemeHostAndPort) {
    struct Case {
        const char* origin;
        const char* page;
        bool same;
    };
    const Case cases[] = {
        {"https://example.com", "https://example.com/a/b?c#d", true},
        {"https://example.com", "https://EXAMPLE.com:443/", true},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/index.html", true},
        {"wovo://localhost", "wovo://localhost/index.html", true},
        {"http://example.com", "https://example.com/", false},
        {"https://example.com:8443", "https://example.com/", false},
        {"https://sub.example.com", "https://example.com/", false},
        {"http://localhost:8080", "http://127.0.0.1:8080/", false},
        {"null", "https://example.com/", false},
        {"", "https://example.com/", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(same_origin(c.origin, c.page), c.same) << c.origin << " and " << c.page;
}

TEST(Bridge, SplitsServiceCommands) {
    std::string service, name;
    // The text between "plugin:" and "|" is the service and the rest is the command name; without
    // a "|" it is no service call.
    EXPECT_TRUE(split_service_command("plugin:oauth|start", service, name));
    EXPECT_EQ(service, "oauth");
    EXPECT_EQ(name, "start");
    EXPECT_FALSE(split_service_command("download_file", service, name));
    EXPECT_FALSE(split_service_command("plugin:oauth", service, name));
}

TEST(Bridge, OpensOnlyWebMailAndPhoneAddressesExternally) {
    struct Case {
        std::string url;
        std::optional<std::string> handed_over;
    };
    const Case cases[] = {
        {"https://example.com/", "https://example.com/"},
        {"http://x", "http://x/"},
        {"HTTPS://X", "https://X/"},
        {"https://example.org/page?q=1#top", "https://example.org/page?q=1#top"},
        {"mailto:a@b.c", "mailto:a@b.c"},
        {"MAILTO:a@b.c?subject=Hi", "mailto:a@b.c?subject=Hi"},
        {"tel:+123", "tel:+123"},
        // Other schemes never reach the system.
        {"file:///etc/passwd", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
        {"data:text/html,x", std::nullopt},
        {"smb://host/share", std::nullopt},
        {"/relative", std::nullopt},
        {"", std::nullopt},
        {":x", std::nullopt},
        {"ht tp://x", std::nullopt},
        {"tel:", std::nullopt},
        // A NUL would cut the address short and open another one; blanks and controls are
        // read differently by different handlers.
        {std::string("https://example.org/\0@evil.net/", 31), std::nullopt},
        {std::string("https://evil.net\0.example.org/", 30), std::nullopt},
        {"https://example.org/ x", std::nullopt},
        {"https://example.org/\tx", std::nullopt},
        {"https://example.org/\nx", std::nullopt},
        {"https://example.org/\x7f", std::nullopt},
        {" https://example.org/", std::nullopt},
        {"https://exa mple.org/", std::nullopt},
        {"http://[::1", std::nullopt},
        // A mail client may attach a local file the address names.
        {"mailto:a@b.c?attach=/etc/passwd", std::nullopt},
        {"mailto:a@b.c?subject=x&Attach=~/.ssh/id_rsa", std::nullopt},
        {"mailto:a@b.c?%61ttach=/etc/passwd", std::nullopt},
        {"mailto:a@b.c?attachment=/etc/passwd", std::nullopt},
    };
    // The explicit lengths 31 and 30 keep the embedded NULs in the strings; a plain literal would
    // end at them.
    for (const auto& c : cases) EXPECT_EQ(external_url(c.url), c.handed_over) << c.url;
}

TEST(Bridge, AddsScriptHashesToThePolicy) {
    // The hashes arrive already quoted and are appended in the order given.
    const std::vector<std::string> hashes = {"'sha256-A'", "'sha256-B'"};
    struct Case {
        const char* csp;
        const char* sent;
    };
    // Hashes are appended to an existing script-src. Without one, a script-src is made from
    // default-src's sources, but 'none' is left out. The directive name is matched in any case and
    // written lower-case, and a trailing ";" is dropped.
    const Case cases[] = {
        {"script-src 'self'", "script-src 'self' 'sha256-A' 'sha256-B'"},
        {"default-src 'self'; img-src *",
         "default-src 'self'; img-src *; script-src 'self' 'sha256-A' 'sha256-B'"},
        {"default-src 'none'", "default-src 'none'; script-src 'sha256-A' 'sha256-B'"},
        {"default-src 'self'; Script-Src https://cdn.test ;",
         "default-src 'self'; script-src https://cdn.test 'sha256-A' 'sha256-B'"},
        // A hash would switch the page's own inline scripts off.
        {"script-src 'self' 'unsafe-inline'", "script-src 'self' 'unsafe-inline'"},
        {"img-src *", "img-src *"},
    };
    // A policy with neither directive comes back unchanged, as does one whose script-src allows
    // 'unsafe-inline'.
    for (const auto& c : cases) EXPECT_EQ(csp_with_script_hashes(c.csp, hashes), c.sent) << c.csp;
}

}  // namespace
}  // namespace wovo::shell
