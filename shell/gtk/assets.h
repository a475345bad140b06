#pragma once
// The application's own files, served under its own scheme to local pages.
#include <webkit2/webkit2.h>

namespace wovo::shell::gtk {

class GtkApp;

// Serves the embedded asset folder under the asset scheme of `context`; responses carry the
// application's content security policy when it has one. The upload address of the bridge goes
// to the bridge instead.
void serve_assets(WebKitWebContext* context, GtkApp& app);

}  // namespace wovo::shell::gtk
