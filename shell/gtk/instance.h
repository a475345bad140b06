#pragma once
// One running instance per application identifier, over the session bus.
#include <functional>
#include <string>

#include "wovo/shell/app.h"

namespace wovo::shell::gtk {

enum class Claim {
    Primary,     // this process is the instance; later launches reach `on_relaunch`
    HandedOver,  // a running instance took the request: this process ends with status 0
    Alone,       // no bus, or the running instance did not answer: run without uniqueness
};

// Claims the identifier's name on the session bus, or hands `request` to the instance that holds
// it. Requests for the primary arrive on the UI thread once its loop runs.
Claim claim_instance(const std::string& identifier, Relaunch request,
                     std::function<void(Relaunch)> on_relaunch);

}  // namespace wovo::shell::gtk
