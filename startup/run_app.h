#pragma once
#include <utility>

#include "config/shell_config.h"
#include "config/wovo_config.h"
#include "wovo/shell/app.h"

namespace wovo {

// Parses the embedded site configuration, then the shell configuration.
// Each failure is a fatal stop.
std::pair<WovoConfig, ShellConfig> load_configs();

// Creates the data directory named after the product if it is missing.
void prepare_data_dir(const ShellConfig& shell);

// What the toolkit keeps of the shell configuration while the program runs.
shell::ShellContext shell_context(const ShellConfig& shell, std::string identifier);

// The whole life of the process, from the command line to the exit status.
int run_app(int argc, char** argv);

}  // namespace wovo
