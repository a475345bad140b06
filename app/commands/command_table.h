#pragma once
// The command table: the page-callable commands that are not a service's.
#include <string>
#include <string_view>

#include "wovo/shell/app.h"

namespace wovo {

// Answers a call at once when the command is unknown; otherwise starts its
// task on the async runtime and returns.
void command_table(shell::App& app, shell::Invoke call);

}  // namespace wovo
