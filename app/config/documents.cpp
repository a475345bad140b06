/*
 * Parses and checks the site and shell documents in the order startup does, turning the first
 * failure into a Refusal. Each Refusal names the document at fault and carries the line startup
 * would print. read_documents stops at its first failing step, and startup_refusal then runs the
 * remaining checks on the parsed pair.
 */
#include "config/documents.h"

#include "window/build_window.h"

namespace wovo {
namespace {

Refusal site_refusal(std::string line) { return {Refusal::Document::Site, std::move(line)}; }

Refusal shell_refusal(std::string_view message, std::string_view cause) {
    // Joins the two parts as "message: cause", for example "Unsupported shell config: " followed
    // by the field's text.
    return {Refusal::Document::Shell, std::string(message) + ": " + std::string(cause)};
}

}  // namespace

Result<std::pair<WovoConfig, ShellConfig>, Refusal> read_documents(std::string_view site_text,
                                                                   std::string_view shell_text) {
    auto site = parse_wovo_config(site_text);
    if (!site) return Err{site_refusal("Failed to parse wovo config: " + site.error().to_string())};
    auto shell = parse_shell_config(shell_text);
    if (!shell)
        return Err{shell_refusal("Failed to parse shell config", shell.error().to_string())};
    if (auto supported = check_supported(*shell); !supported)
        return Err{shell_refusal("Unsupported shell config", supported.error())};
    // Reached only when both documents parse and the shell document passes check_supported.
    return std::pair{std::move(*site), std::move(*shell)};
}

std::optional<Refusal> startup_refusal(std::string_view site_text, std::string_view shell_text) {
    auto documents = read_documents(site_text, shell_text);
    if (!documents) return documents.error();
    const auto& [site, shell] = *documents;
    // This check runs before the window options, so a pair of documents with both faults is blamed
    // on the shell document.
    if (!shell.package.product_name)
        return shell_refusal("internal error", "the shell configuration names no product");
    // Checked after the shell document, as at startup.
    if (auto options = main_window_options(site, {}); !options)
        return site_refusal(options.error());
    return std::nullopt;
}

}  // namespace wovo
