#pragma once
// The OAuth loopback listener as the bridge service "oauth".
#include <memory>

#include "wovo/shell/app.h"

namespace wovo::oauth {

std::unique_ptr<shell::Service> make_service();

}  // namespace wovo::oauth
