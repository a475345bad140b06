/*
 * Reads shell configuration JSON text into a ShellConfig; a parse failure comes back as a
 * json::Error.
 */
#include "app/config/shell_config.h"

namespace wovo {

Result<ShellConfig, json::Error> parse_shell_config(std::string_view text) {
    return json::read<ShellConfig>(text);
}

}  // namespace wovo
