#pragma once
// Both documents judged as startup judges them, without a display: what a build checks so that
// a document the app would refuse never reaches a user.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/shell_config.h"
#include "config/wovo_config.h"
#include "wovo/base/result.h"

namespace wovo {

struct Refusal {
    enum class Document { Site, Shell } document;  // the one at fault
    std::string line;  // what the app prints at startup: the fatal message and its cause
};

// Both documents read and checked as startup reads them first: the site document, then the shell
// document and what this build supports of it.
Result<std::pair<WovoConfig, ShellConfig>, Refusal> read_documents(std::string_view site_text,
                                                                   std::string_view shell_text);

// Why the app would stop at startup with this pair of documents, or nothing when it would go on
// to open its window.
std::optional<Refusal> startup_refusal(std::string_view site_text, std::string_view shell_text);

}  // namespace wovo
