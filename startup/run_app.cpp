/*
 * Drives one run of the program. It parses the command line, answers --help or --version, loads
 * the embedded configuration documents and prepares the data directory. It then registers the
 * tray, services, command table, setup step and event handlers with an AppBuilder and runs it. The
 * site configuration is moved into the setup step, where the main window is built, shown and given
 * its activation shortcut. The exit status is 2 for bad options, 0 for help and version, and
 * otherwise the builder's result; fatal ends the run on every other failure.
 */
#include "run_app.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/command_table.h"
#include "config/documents.h"
#include "data_dir.h"
#include "downloads/naming.h"
#include "oauth/service.h"
#include "options.h"
#include "tray/tray.h"
#include "window/activation.h"
#include "window/build_window.h"
#include "window/close.h"
#include "window_state/service.h"
#include "wovo/base/fatal.h"
#include "wovo/base/xdg.h"
#include "wovo/shell/runtime.h"

namespace wovo {
namespace {

// A missing embedded file is an internal fault and stops the program.
std::string embedded(std::string_view name) {
    auto text = shell::embedded_file(name);
    if (!text) fatal("internal error", std::string(name) + " is missing from the executable");
    return *text;
}

}  // namespace

std::pair<WovoConfig, ShellConfig> load_configs() {
    auto documents = read_documents(embedded("site.json"), embedded("shell.json"));
    // The error's line is already the full message, so fatal gets only that.
    if (!documents) fatal(documents.error().line);
    return std::move(*documents);
}

void prepare_data_dir(const ShellConfig& shell) {
    // The product name is the data directory's name, so without one no directory can be chosen.
    if (!shell.package.product_name)
        fatal("internal error", "the shell configuration names no product");
    auto dir = data_dir(*shell.package.product_name);
    if (!dir) fatal("Failed to get data dir");
    if (auto made = ensure_dir(*dir); !made)
        fatal("Can't create dir " + dir->string(), made.error());
}

shell::ShellContext shell_context(const ShellConfig& config, std::string identifier) {
    shell::ShellContext context;
    context.identifier = std::move(identifier);
    context.product_name = config.package.product_name.value_or("");
    context.version = config.package.version.value_or("");
    // Each remote grant is copied field by field into the toolkit's form: domain, windows, bridge
    // flag and plugins.
    for (const auto& grant : config.shell.security.dangerous_remote_domain_ipc_access)
        context.grants.push_back(
            {grant.domain, grant.windows, grant.enable_bridge_api, grant.plugins});
    // Plugin settings travel as their JSON text, keyed by plugin name.
    for (const auto& [name, value] : config.plugins) context.service_settings[name] = value.dump();
    context.global_bridge = config.build.with_global_bridge;
    context.csp = config.shell.security.csp;
    return context;
}

int run_app(int argc, char** argv) {
    // With argc 0 there is no program name to skip, and the name falls back to "wovo".
    std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "wovo";
    auto options = parse_options(args);
    if (!options) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), options.error().c_str());
        return 2;
    }
    // Help is answered before the embedded documents are read, so it works even when they fail to
    // parse.
    if (options->action == LaunchOptions::Action::Help) {
        std::fputs(options_help(program).c_str(), stdout);
        return 0;
    }
    auto [site, shell_config] = load_configs();
    if (options->action == LaunchOptions::Action::Version) {
        // Without a product name in the shell configuration, the program's file name is printed in
        // its place.
        std::printf("%s %s\n", shell_config.package.product_name.value_or(program).c_str(),
                    shell_config.package.version.value_or("").c_str());
        return 0;
    }
    prepare_data_dir(shell_config);
    auto identifier = embedded("identifier");
    auto context = shell_context(shell_config, identifier);
    if (options->toggle) context.relaunch = shell::Relaunch::Toggle;
    context.automation = options->automation;
    // What a killed earlier run left in the downloads folder; nothing waits for it.
    shell::spawn([] {
        if (auto dir = downloads_dir()) sweep_stale_temporaries(*dir);
    });

    // Registrations in their order: the tray (when enabled for this system), the window-state
    // service, the OAuth listener, the command table, the engine's own downloads, the setup step
    // and the window-event handler.
    shell::AppBuilder builder;
    // One store is shared by the tray handler and the window-state service, so both save to the
    // same state file.
    auto states = std::make_shared<window_state::Store>(window_state::state_file(identifier));
    if (site.system_tray.current()) {
        builder.tray(get_system_tray(), [states](shell::App& app, const shell::TrayEvent& event) {
            system_tray_handle(app, event,
                               [&] { (void)states->save(app, window_state::kAllAspects); });
        });
    }
    // front() below needs a window, and the shortcut has to be read here because site is moved
    // into the setup step.
    if (site.windows.empty()) fatal("At least one window configuration is required");
    std::string shortcut = site.windows.front().activation_shortcut;

    builder.service(window_state::make_service(states, window_state::kAllAspects));
    builder.service(oauth::make_service());
    builder.invoke_handler(command_table);
    builder.on_engine_download(engine_download_handler);

    // mutable lets site be moved out of the lambda's capture into build_window.
    builder.setup([site = std::move(site), shortcut = std::move(shortcut),
                   command = toggle_command(argc > 0 ? argv[0] : "")](shell::App& app) mutable {
        shell::WindowHandle window = build_window(app, std::move(site));
        if (auto shown = window->show(); !shown) fatal("internal error", shown.error());
        // An automated run leaves the desktop's keys to the user's own run.
        if (!shortcut.empty() && !app.context().automation) {
            // The third callback prints the hint with the bindable toggle command when the
            // shortcut cannot be global; only a failed registration is fatal.
            auto bound = app.register_shortcut(
                shortcut, [window] { activation_shortcut_handler(*window); },
                [shortcut, command](const std::string& reason) {
                    std::fputs(shortcut_hint(shortcut, reason, command).c_str(), stderr);
                });
            if (!bound) fatal("Error registering global evoke shortcuts!", bound.error());
        }
    });

    builder.on_window_event(window_event_handler);
    // A relaunch request is passed on only while the main window exists; otherwise it is dropped.
    builder.on_relaunch([](shell::App& app, shell::Relaunch request) {
        if (auto window = app.window(kMainWindowLabel)) relaunch_handler(*window, request);
    });

    // run consumes the builder; its value is the exit status returned from main.
    auto ran = std::move(builder).run(std::move(context));
    if (!ran) fatal("Failed to run application", ran.error());
    return *ran;
}

}  // namespace wovo
