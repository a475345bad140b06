/*
 * Reads the shell document through its strict JSON records and refuses the two settings that this
 * shell parses but cannot honour.
 */
#include "config/shell_config.h"

namespace wovo {

Result<ShellConfig, json::Error> parse_shell_config(std::string_view text) {
    return json::read<ShellConfig>(text);
}

Status check_supported(const ShellConfig& config) {
    if (config.shell.updater.active)
        return fail("`shell.updater.active`: true is not supported, this shell has no updater");
    // A left-out allowlist passes; only one that is present with all set to false is refused.
    if (config.shell.allowlist && !config.shell.allowlist->all)
        return fail(
            "`shell.allowlist.all`: only true is supported, the bridge's modules cannot be "
            "switched off one by one");
    return {};
}

}  // namespace wovo
