/*
 * Reads the site document, and writes one window configuration as compact JSON, both through the
 * record tables.
 */
#include "config/wovo_config.h"

namespace wovo {

Result<WovoConfig, json::Error> parse_wovo_config(std::string_view text) {
    return json::read<WovoConfig>(text);
}

std::string serialize_window_config(const WindowConfig& config) {
    return json::write_compact(config);
}

}  // namespace wovo
