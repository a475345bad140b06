#pragma once
// The shell configuration record. Reading is strict: an unknown key in any
// object is an error naming the key and the expected ones. Every field may be left out and
// then keeps the default below, except where a comment says "required".
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "wovo/base/json/record.h"
#include "wovo/base/result.h"

namespace wovo {

struct PackageConfig {
    std::optional<std::string> product_name;  // startup stops the program when it is missing
    std::optional<std::string> version;
};

// Lets remote pages of one host, in the listed windows, reach the native side.
struct RemoteDomainAccess {
    std::string domain;                // required
    std::vector<std::string> windows;  // required: window labels
    bool enable_bridge_api = false;    // the bridge's own operations (openExternal, window)
    std::vector<std::string> plugins;  // service names ("oauth", "window-state") it admits
};

struct SecurityConfig {
    std::optional<std::string> csp;  // string or null
    std::vector<RemoteDomainAccess> dangerous_remote_domain_ipc_access;
};

struct UpdaterConfig {
    bool active = false;
};

struct SystemTrayConfig {
    std::string icon_path;  // required
    bool icon_as_template = false;
};

struct FsAllowlistConfig {
    bool all = false;
    std::vector<std::string> scope;
};

struct AllowlistConfig {
    bool all = false;
    FsAllowlistConfig fs;
};

struct ShellSection {
    SecurityConfig security;
    UpdaterConfig updater;
    std::optional<SystemTrayConfig> system_tray;
    // Left out: every bridge module, which is all this shell offers.
    std::optional<AllowlistConfig> allowlist;
};

struct BuildConfig {
    bool with_global_bridge = true;  // the page scripts need the bridge
    std::string dev_path = "http://localhost:8080";
    std::string dist_dir = "../dist";
    std::string before_build_command;
    std::string before_dev_command;
};

struct ShellConfig {
    PackageConfig package;
    ShellSection shell;
    BuildConfig build;
    // Per-service settings, keyed by service name; free-form.
    std::map<std::string, nlohmann::json> plugins;
};

namespace json {

template <>
struct Record<PackageConfig> {
    static constexpr std::string_view name = "PackageConfig";
    static constexpr bool deny_unknown_fields = true;
    static constexpr auto fields =
        std::make_tuple(field("productName", &PackageConfig::product_name),
                        field("version", &PackageConfig::version));
};

template <>
struct Record<RemoteDomainAccess> {
    static constexpr std::string_view name = "RemoteDomainAccess";
    static constexpr bool deny_unknown_fields = true;
    static constexpr auto fields = std::make_tuple(
        field("domain", &RemoteDomainAccess::domain),
        field("windows", &RemoteDomainAccess::windows),
        field("enableBridgeAPI", &RemoteDomainAccess::enable_bridge_api, with_default),
        field("plugins", &RemoteDomainAccess::plugins, with_default));
};

template <>
struct Record<SecurityConfig> {
    static constexpr std::string_view name = "SecurityConfig";
    static constexpr bool deny_unknown_fields = true;
    static constexpr auto fields =
        std::make_tuple(field("csp", &SecurityConfig::csp),
                        field("dangerousRemoteDomainIpcAccess",
                              &SecurityConfig::dangerous_remote_domain_ipc_access, with_default));
};

template <>
struct Record<UpdaterConfig> {
    static constexpr std::string_view name = "UpdaterConfig";
    static constexpr bool deny_unknown_fields = true;
    static constexpr auto fields =
        std::make_tuple(field("active", &UpdaterConfig::active, with_default));
};

template <>
struct Record<SystemTrayConfig> {
    static constexpr std::string_view name = "SystemTrayConfig";
    static constexpr bool deny_unknown_fields = true;
    static constexpr auto fields =
        std::make_tuple(field("iconPath", &SystemTrayConfig::icon_path),
                        field("iconAsTemplate", &SystemTrayConfig::icon_as_template, with_default));
};

template <>
struct Record<FsAllowlistConfig> {
    static constexpr std::string_view name = "FsAllowlistConfig";
    static constexpr bool deny_unknown_fields = true;
    static constexpr auto fields =
        std::make_tuple(field("all", &FsAllowlistConfig::all, with_default),
                        field("scope", &FsAllowlistConfig::scope, with_default));
};

template <>
struct Record<AllowlistConfig> {
    static constexpr std::string_view name = "AllowlistConfig";
    static constexpr bool deny_unknown_fields = true;
    static constexpr auto fields =
        std::make_tuple(field("all", &AllowlistConfig::all, with_default),
                        field("fs", &AllowlistConfig::fs, with_default));
};

template <>
struct Record<ShellSection> {
    static constexpr std::string_view name = "ShellSection";
    static constexpr bool deny_unknown_fields = true;
    static constexpr auto fields =
        std::make_tuple(field("security", &ShellSection::security, with_default),
                        field("updater", &ShellSection::updater, with_default),
                        field("systemTray", &ShellSection::system_tray),
                        field("allowlist", &ShellSection::allowlist, with_default));
};

template <>
struct Record<BuildConfig> {
    static constexpr std::string_view name = "BuildConfig";
    static constexpr bool deny_unknown_fields = true;
    static constexpr auto fields = std::make_tuple(
        field("withGlobalBridge", &BuildConfig::with_global_bridge, with_default),
        field("devPath", &BuildConfig::dev_path, with_default),
        field("distDir", &BuildConfig::dist_dir, with_default),
        field("beforeBuildCommand", &BuildConfig::before_build_command, with_default),
        field("beforeDevCommand", &BuildConfig::before_dev_command, with_default));
};

template <>
struct Record<ShellConfig> {
    static constexpr std::string_view name = "ShellConfig";
    static constexpr bool deny_unknown_fields = true;
    static constexpr auto fields =
        std::make_tuple(field("package", &ShellConfig::package, with_default),
                        field("shell", &ShellConfig::shell, with_default),
                        field("build", &ShellConfig::build, with_default),
                        field("plugins", &ShellConfig::plugins, with_default));
};

}  // namespace json

// Reads the shell configuration document.
Result<ShellConfig, json::Error> parse_shell_config(std::string_view text);

// Refuses settings this shell reads but does not implement, naming the field; a setting is
// either honoured or refused, never silently ignored.
Status check_supported(const ShellConfig& config);

}  // namespace wovo
