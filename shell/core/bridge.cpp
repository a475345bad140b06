/*
 * Decides which pages may call which bridge services, and checks URLs and policies that leave the
 * shell. `admit` parses the page URL with libcurl and admits the asset scheme on localhost as the
 * shell's own page, or an http(s) page whose host equals a grant's domain and whose window label
 * that grant lists. `split_service_command` and `service_allowed` then map a "plugin:service|name"
 * command onto that admission. `same_origin` compares scheme, host and effective port,
 * `external_url` filters what may reach the system's URL handlers, and `csp_with_script_hashes`
 * rewrites a Content-Security-Policy to admit given script hashes.
 */
#include "wovo/shell/bridge.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <vector>

#include "wovo/base/text.h"

namespace wovo::shell {
namespace {

struct UrlParts {
    std::string scheme;
    std::string host;
    std::string port;  // the scheme's default when the URL names none; empty when it has none
};

std::optional<UrlParts> parse_url(std::string_view text) {
    // The handle is freed on every return path.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    if (!url) return std::nullopt;
    std::string s(text);
    // CURLU_NON_SUPPORT_SCHEME lets curl parse schemes it has no protocol for, such as the asset
    // scheme.
    if (curl_url_set(url.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    UrlParts parts;
    for (auto [part, out] :
         {std::pair{CURLUPART_SCHEME, &parts.scheme}, std::pair{CURLUPART_HOST, &parts.host}}) {
        char* value = nullptr;
        // A URL without a scheme or host yields nothing, so such a page is never admitted.
        if (curl_url_get(url.get(), part, &value, 0) != CURLUE_OK) return std::nullopt;
        *out = value;
        curl_free(value);
    }
    char* port = nullptr;
    if (curl_url_get(url.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        parts.port = port;
        curl_free(port);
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
        // Points into the caller's `grants`, which must outlive the admission and stay unchanged.
        result.grant = &grant;
        return result;
    }
    return result;
}

bool same_origin(std::string_view origin, std::string_view page_uri) {
    auto a = parse_url(origin);
    auto b = parse_url(page_uri);
    // Scheme and host compare case-insensitively, ports as text after the defaults are filled in.
    return a && b && ascii_lower(a->scheme) == ascii_lower(b->scheme) &&
           ascii_lower(a->host) == ascii_lower(b->host) && a->port == b->port;
}

bool split_service_command(std::string_view command, std::string& service, std::string& name) {
    constexpr std::string_view prefix = "plugin:";
    if (!command.starts_with(prefix)) return false;
    auto rest = command.substr(prefix.size());
    auto bar = rest.find('|');
    // Example: "plugin:oauth|start" gives service "oauth" and name "start"; only the first bar
    // splits, so the name may contain more bars.
    if (bar == std::string_view::npos) return false;
    service = rest.substr(0, bar);
    name = rest.substr(bar + 1);
    return true;
}

bool service_allowed(const Admission& admission, std::string_view service) {
    if (!admission.admitted) return false;
    if (admission.own_page) return true;
    // Set whenever a page is admitted without being the shell's own page, as `admit` shows.
    const auto& list = admission.grant->services;
    return std::find(list.begin(), list.end(), service) != list.end();
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string percent_decoded(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Both hex digits are required; "%4" or "%zz" are copied unchanged.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A mail client may attach whatever local file the address names.
bool mailto_attaches(std::string_view address) {
    auto query = address.find('?');
    if (query == std::string_view::npos) return false;
    auto rest = address.substr(query + 1);
    while (!rest.empty()) {
        auto amp = rest.find('&');
        auto pair = rest.substr(0, amp);
        // Only the key, the text before '=', is decoded and lowercased, so "ATTACH", "%61ttach"
        // and "attachment" all match.
        auto key = ascii_lower(percent_decoded(pair.substr(0, pair.find('='))));
        if (key.starts_with("attach")) return true;
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return false;
}

// Yields at least one part: empty text gives one empty part, and "a;;b" gives "a", "", "b".
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

}  // namespace

std::optional<std::string> external_url(std::string_view url) {
    // The system's handlers parse on their own; what they get must mean one thing only.
    for (unsigned char c : url) {
        // Spaces, control bytes and DEL are refused; bytes from 0x80 up pass.
        if (c <= 0x20 || c == 0x7f) return std::nullopt;
    }
    auto colon = url.find(':');
    // A colon first would leave an empty scheme.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    for (char c : url.substr(0, colon)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
    }
    const std::string scheme = ascii_lower(url.substr(0, colon));
    const auto rest = url.substr(colon + 1);
    if (scheme == "mailto" || scheme == "tel") {
        // These pass through with only the scheme lowercased: "MAILTO:a@b" becomes "mailto:a@b".
        if (rest.empty() || (scheme == "mailto" && mailto_attaches(rest))) return std::nullopt;
        return scheme + ":" + std::string(rest);
    }
    if (scheme != "http" && scheme != "https") return std::nullopt;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    if (!parsed) return std::nullopt;
    const std::string text(url);
    if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    char* written = nullptr;
    // The result is curl's re-serialized URL, not the input text.
    if (curl_url_get(parsed.get(), CURLUPART_URL, &written, 0) != CURLUE_OK) return std::nullopt;
    std::string result = written;
    curl_free(written);
    return result;
}

std::string csp_with_script_hashes(std::string_view csp,
                                   const std::vector<std::string>& script_hashes) {
    std::string default_sources;
    bool has_script_src = false;
    for (auto directive : split(csp, ';')) {
        directive = trim(directive);
        // The directive name runs up to the first space or tab.
        auto name = ascii_lower(directive.substr(0, directive.find_first_of(" \t")));
        if (name == "script-src") has_script_src = true;
        // Kept as the fallback for a policy without its own script-src.
        if (name == "default-src") default_sources = trim(directive.substr(name.size()));
    }
    auto sources_with_hashes = [&](std::string_view sources) {
        // A hash switches 'unsafe-inline' off, and 'none' admits nothing beside it.
        if (ascii_lower(sources).find("'unsafe-inline'") != std::string::npos)
            return std::string(sources);
        std::string out;
        // Example: "'self'" with hash 'sha256-x' gives "'self' 'sha256-x'", and "'none'" gives
        // "'sha256-x'".
        for (auto source : split(sources, ' ')) {
            if (source.empty() || ascii_lower(source) == "'none'") continue;
            out += std::string(source) + " ";
        }
        for (const auto& hash : script_hashes) out += hash + " ";
        // Drops the trailing space; with no sources and no hashes the list stays empty.
        if (!out.empty()) out.pop_back();
        return out;
    };
    std::string result;
    for (auto directive : split(csp, ';')) {
        directive = trim(directive);
        // Empty directives from ";;" or a trailing ";" are dropped.
        if (directive.empty()) continue;
        auto name_end = directive.find_first_of(" \t");
        auto name = ascii_lower(directive.substr(0, name_end));
        if (!result.empty()) result += "; ";
        if (name == "script-src") {
            auto sources = name_end == std::string_view::npos ? std::string_view()
                                                              : trim(directive.substr(name_end));
            result += "script-src " + sources_with_hashes(sources);
        } else {
            result += directive;
        }
    }
    // Example: "default-src 'self'" alone gains "; script-src 'self' <hashes>"; without
    // default-src sources nothing is added.
    if (!has_script_src && !default_sources.empty()) {
        if (!result.empty()) result += "; ";
        result += "script-src " + sources_with_hashes(default_sources);
    }
    return result;
}

}  // namespace wovo::shell
