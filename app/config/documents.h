#pragma once
// Both documents judged as startup judges them, without a display: what a build checks so that
// a document the app would refuse never reaches a user.
#include <optional>
#include <string>
#include <string_view>

namespace wovo {

struct Refusal {
    enum class Document { Site, Shell } document;  // the one at fault
    std::string line;  // what the app prints at startup: the fatal message and its cause
};

// Why the app would stop at startup with this pair of documents, or nothing when it would go on
// to open its window.
std::optional<Refusal> startup_refusal(std::string_view site_text, std::string_view shell_text);

}  // namespace wovo
