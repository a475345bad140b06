#pragma once
// The bridge's native checks: which pages may call, and what.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wovo/shell/app.h"

namespace wovo::shell {

// The scheme under which the application's own asset files are served.
inline constexpr std::string_view kAssetScheme = "wovo";
inline constexpr std::string_view kAssetOrigin = "wovo://localhost/";
// Calls whose bytes travel as a request body go to this address of the asset scheme; it serves
// no files.
inline constexpr std::string_view kUploadHost = "bridge";
inline constexpr std::string_view kUploadUrl = "wovo://bridge/invoke";

struct Admission {
    bool admitted = false;
    bool own_page = false;               // an asset page of the application
    const RemoteGrant* grant = nullptr;  // set for admitted remote pages
};

// Decides from the web view's current address and the window's label.
Admission admit(std::string_view page_uri, std::string_view window_label,
                const std::vector<RemoteGrant>& grants);

// Whether `origin` (a request's Origin header) is the origin of the page at `page_uri`: the same
// scheme, host and port. An opaque origin ("null") matches nothing.
bool same_origin(std::string_view origin, std::string_view page_uri);

// Splits "plugin:NAME|command"; false when `command` is not a service call.
bool split_service_command(std::string_view command, std::string& service, std::string& name);

// Whether an admitted page may call the given service.
bool service_allowed(const Admission& admission, std::string_view service);

// The form of `url` that openExternal hands to the system: http, https, mailto and tel only,
// parsed and written back; nullopt for anything else, for control characters, blanks or NUL
// anywhere, and for mailto with an attachment.
std::optional<std::string> external_url(std::string_view url);

// `csp` with `script_hashes` ('sha256-...' sources) added to its script-src directive, or to a
// script-src made from default-src when it has none.
std::string csp_with_script_hashes(std::string_view csp,
                                   const std::vector<std::string>& script_hashes);

}  // namespace wovo::shell
