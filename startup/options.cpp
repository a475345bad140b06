/*
 * Parses the command line into LaunchOptions and builds the texts printed around it: the help, the
 * toggle command a user can bind by hand, and the hint shown when the activation shortcut cannot
 * be global. run_app calls parse_options first. toggle_command and shortcut_hint are combined
 * later, when registering the shortcut reports that it is not global.
 */
#include "options.h"

#include <filesystem>

namespace wovo {

Result<LaunchOptions> parse_options(const std::vector<std::string_view>& args) {
    LaunchOptions options;
    // Flags may repeat, and the last Help or Version wins, so "--help --version" gives Version;
    // the first unrecognised argument ends parsing with an error.
    for (std::string_view arg : args) {
        // A lone "-" has size 1, so it gets the unexpected-argument error, not the unknown-option
        // one.
        if (arg == "--help" || arg == "-h")
            options.action = LaunchOptions::Action::Help;
        else if (arg == "--version")
            options.action = LaunchOptions::Action::Version;
        else if (arg == "--toggle")
            options.toggle = true;
        else if (arg == "--automation")
            options.automation = true;
        else if (arg.size() > 1 && arg[0] == '-')
            return fail("unknown option " + std::string(arg) + " (see --help)");
        else
            return fail("unexpected argument " + std::string(arg) + " (see --help)");
    }
    // The automation instance never hands anything to a running one.
    if (options.toggle && options.automation)
        return fail("--toggle and --automation cannot be used together");
    return options;
}

std::string options_help(std::string_view program) {
    std::string name(program);
    return "Usage: " + name +
           " [OPTION]\n"
           "\n"
           "  --toggle      hide the running instance's window, or show and focus it;\n"
           "                starts the application when none is running\n"
           "  --automation  run for a WebDriver server, as an instance of its own\n"
           "                with a fresh, temporary profile\n"
           "  --version     print the name and version, then exit\n"
           "  --help        print this help, then exit\n";
}

std::string toggle_command(std::string_view argv0) {
    // With no argv[0] the bare name "wovo" is used.
    std::string program(argv0.empty() ? "wovo" : argv0);
    // A bare name was found on the PATH, and is found there again.
    if (program.find('/') != std::string::npos) {
        std::error_code error;
        // Launched as "./bin/wovo" from /usr/local, the command becomes "/usr/local/bin/wovo
        // --toggle"; if absolute() fails, the path stays as typed.
        auto absolute = std::filesystem::absolute(program, error);
        if (!error) program = absolute.lexically_normal().string();
    }
    // One space and the flag are appended, and nothing in the program path is quoted.
    return program + " --toggle";
}

std::string shortcut_hint(std::string_view shortcut, std::string_view reason,
                          std::string_view command) {
    return "The activation shortcut " + std::string(shortcut) + " is not global here (" +
           std::string(reason) + "). To show and hide the window with a key, bind the command `" +
           std::string(command) + "` in the desktop's keyboard settings.\n";
}

}  // namespace wovo
