#pragma once
// The application's own files, served under its own scheme to local pages.
#include <webkit2/webkit2.h>

#include <string>

namespace wovo::shell::gtk {

// Serves the embedded asset folder under the asset scheme of `context`; responses carry
// `*csp` as their content security policy when it is not empty. `csp` must outlive `context`.
void serve_assets(WebKitWebContext* context, const std::string* csp);

}  // namespace wovo::shell::gtk
