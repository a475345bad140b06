#include "wovo/shell/bridge.h"

#include <gtest/gtest.h>

namespace wovo::shell {
namespace {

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

TEST(Bridge, SplitsServiceCommands) {
    std::string service, name;
    EXPECT_TRUE(split_service_command("plugin:oauth|start", service, name));
    EXPECT_EQ(service, "oauth");
    EXPECT_EQ(name, "start");
    EXPECT_FALSE(split_service_command("download_file", service, name));
    EXPECT_FALSE(split_service_command("plugin:oauth", service, name));
}

TEST(Bridge, OpensOnlyWebMailAndPhoneAddressesExternally) {
    for (const char* url :
         {"https://example.com/", "http://x", "HTTPS://X", "mailto:a@b.c", "tel:+123"})
        EXPECT_TRUE(external_url_allowed(url)) << url;
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "data:text/html,x",
                            "/relative", "smb://host/share", "", ":x", "ht tp://x"})
        EXPECT_FALSE(external_url_allowed(url)) << url;
}

}  // namespace
}  // namespace wovo::shell
