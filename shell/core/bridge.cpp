#include "wovo/shell/bridge.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace wovo::shell {
namespace {

struct UrlParts {
    std::string scheme;
    std::string host;
};

std::optional<UrlParts> parse_url(std::string_view text) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    if (!url) return std::nullopt;
    std::string s(text);
    if (curl_url_set(url.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    UrlParts parts;
    for (auto [part, out] :
         {std::pair{CURLUPART_SCHEME, &parts.scheme}, std::pair{CURLUPART_HOST, &parts.host}}) {
        char* value = nullptr;
        if (curl_url_get(url.get(), part, &value, 0) != CURLUE_OK) return std::nullopt;
        *out = value;
        curl_free(value);
    }
    return parts;
}

}  // namespace

Admission admit(std::string_view page_uri, std::string_view window_label,
                const std::vector<RemoteGrant>& grants) {
    Admission result;
    auto url = parse_url(page_uri);
    if (!url) return result;
    if (url->scheme == kAssetScheme && url->host == "localhost") {
        result.admitted = result.own_page = true;
        return result;
    }
    if (url->scheme != "http" && url->scheme != "https") return result;
    for (const auto& grant : grants) {
        if (grant.domain != url->host) continue;
        if (std::find(grant.windows.begin(), grant.windows.end(), window_label) ==
            grant.windows.end())
            continue;
        result.admitted = true;
        result.grant = &grant;
        return result;
    }
    return result;
}

bool split_service_command(std::string_view command, std::string& service, std::string& name) {
    constexpr std::string_view prefix = "plugin:";
    if (!command.starts_with(prefix)) return false;
    auto rest = command.substr(prefix.size());
    auto bar = rest.find('|');
    if (bar == std::string_view::npos) return false;
    service = rest.substr(0, bar);
    name = rest.substr(bar + 1);
    return true;
}

bool service_allowed(const Admission& admission, std::string_view service) {
    if (!admission.admitted) return false;
    if (admission.own_page) return true;
    const auto& list = admission.grant->services;
    return std::find(list.begin(), list.end(), service) != list.end();
}

bool external_url_allowed(std::string_view url) {
    // Only the scheme matters here; the system's handler parses the rest.
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string scheme;
    for (char c : url.substr(0, colon)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return false;
        scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

}  // namespace wovo::shell
