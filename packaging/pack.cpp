// wovo-pack URL --name NAME --out DIR [options]
//
// Writes the two documents for a site (the shipped ones with the options' values, through the
// same record types the app reads them with), builds the app against the core libraries of
// this build, and packs it as a Debian package. Every value is checked before anything is
// built.
#include <curl/curl.h>
#include <dlfcn.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/documents.h"
#include "config/shell_config.h"
#include "config/wovo_config.h"
#include "wovo/base/curl_loader.h"
#include "wovo/base/json/record.h"
#include "wovo/base/text.h"
#include "wovo/base/utf8.h"

namespace wovo {
namespace {

namespace fs = std::filesystem;

// A value or a step refused: one line for the user, and a non-zero status.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Options collects the raw command-line values. The optionals stay empty when an option is absent,
// so pack copies only what the user gave over the shipped documents. url, name and out are plain
// strings that pack checks later.
struct Options {
    std::string url;
    std::string name;
    std::string out;
    std::optional<std::string> identifier, version, icon, activation_shortcut, user_agent,
        maintainer;
    std::optional<double> width, height;
    std::optional<bool> fullscreen, always_on_top, dark_mode, hide_title_bar, tray,
        disable_web_shortcuts;
    // Set only by --allow-bridge; false leaves the packed shell document with no remote IPC grant
    // at all.
    bool allow_bridge = false;
    bool help = false;
};

// Accepts only a whole text that is a finite number from 1 to 16384. from_chars must consume every
// character, so "800px" is refused by the end test and "1e3" reads as 1000 and passes. "inf" and
// "nan" fail the isfinite test.
double pixels(const std::string& option, const std::string& text) {
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) ||
        value < 1 || value > 16384)
        throw Refused(option + " must be a number of pixels from 1 to 16384, not \"" + text + "\"");
    return value;
}

// A bare switch arrives with no value and means true. Only the exact words true and false are
// accepted, so "--fullscreen=yes" or "=1" throws a Refused that names the option.
bool boolean(const std::string& option, const std::optional<std::string>& text) {
    if (!text || *text == "true") return true;
    if (*text == "false") return false;
    throw Refused(option + " takes true or false, not \"" + *text + "\"");
}

// One row per option. name is matched exactly against the part of the argument before any '='.
// value is both the help placeholder and the marker that the option needs an argument. set stores
// the parsed result into Options.
struct OptionDef {
    const char* name;
    const char* value;  // nullptr for a switch, which takes an optional "=true" or "=false"
    const char* help;
    std::function<void(Options&, const std::string& option, const std::optional<std::string>&)> set;
};

// Sets a text option.
auto text(std::optional<std::string> Options::*member) {
    // Dereferences v without a test. parse_arguments supplies a value for every row whose value
    // field is non-null, and this setter is used only for such rows.
    return [member](Options& o, const std::string&, const std::optional<std::string>& v) {
        o.*member = *v;
    };
}
// when_given lets a negative switch store the inverse. For a bare --no-tray, boolean gives true,
// true == false is false, and tray becomes false. For "--no-tray=false", false == false holds and
// tray becomes true.
auto flag(std::optional<bool> Options::*member, bool when_given = true) {
    return [member, when_given](Options& o, const std::string& option,
                                const std::optional<std::string>& v) {
        o.*member = boolean(option, v) == when_given;
    };
}

// The table is built once, on the first call, as a function-local static. The help listing and the
// parser therefore see the same rows in the same order, and iterators from separate calls belong
// to one vector.
const std::vector<OptionDef>& option_table() {
    static const std::vector<OptionDef> table = {
        {"--name", "NAME", "the app's name, shown in menus and the task bar (required)",
         [](Options& o, const std::string&, const std::optional<std::string>& v) { o.name = *v; }},
        {"--out", "DIR", "where the documents, the executable and the package go (required)",
         [](Options& o, const std::string&, const std::optional<std::string>& v) { o.out = *v; }},
        {"--identifier", "ID",
         "application identifier, such as org.example.App (default: org.wovo. and the name)",
         text(&Options::identifier)},
        {"--app-version", "VERSION", "the app's version, such as 1.2.0 (default: the shipped one)",
         text(&Options::version)},
        {"--icon", "FILE.png", "the app's icon, a PNG image, best square and 512 pixels",
         text(&Options::icon)},
        {"--width", "PIXELS", "initial width of the window",
         [](Options& o, const std::string& option, const std::optional<std::string>& v) {
             // The option's own name goes into the refusal, so "--width=0" reports "--width must
             // be a number of pixels...".
             o.width = pixels(option, *v);
         }},
        {"--height", "PIXELS", "initial height of the window",
         [](Options& o, const std::string& option, const std::optional<std::string>& v) {
             o.height = pixels(option, *v);
         }},
        {"--fullscreen", nullptr, "open in full-screen mode", flag(&Options::fullscreen)},
        {"--always-on-top", nullptr, "keep the window above other windows",
         flag(&Options::always_on_top)},
        {"--dark-mode", nullptr, "use the dark appearance whatever the system's",
         flag(&Options::dark_mode)},
        {"--hide-title-bar", nullptr, "let the page run under the title bar",
         flag(&Options::hide_title_bar)},
        {"--no-tray", nullptr, "no tray icon", flag(&Options::tray, false)},
        {"--activation-shortcut", "KEYS",
         "global keys that show and hide the window, such as Alt+K (empty: none)",
         text(&Options::activation_shortcut)},
        {"--disable-web-shortcuts", nullptr, "no page shortcuts and zoom keys",
         flag(&Options::disable_web_shortcuts)},
        {"--user-agent", "TEXT", "the user agent the web view presents",
         text(&Options::user_agent)},
        {"--allow-bridge", nullptr,
         "let the site's own pages use the app's native commands (downloads, links)",
         [](Options& o, const std::string& option, const std::optional<std::string>& v) {
             // Written as its own lambda rather than through flag because allow_bridge is a plain
             // bool defaulting to false, not an optional laid over a shipped value.
             o.allow_bridge = boolean(option, v);
         }},
        {"--maintainer", "\"NAME <EMAIL>\"",
         "the package's maintainer (default: from DEBFULLNAME and DEBEMAIL)",
         text(&Options::maintainer)},
        {"--help", nullptr, "show this list and exit",
         [](Options& o, const std::string&, const std::optional<std::string>&) { o.help = true; }},
    };
    return table;
}

void print_help() {
    std::cout << "Usage: wovo-pack URL --name NAME --out DIR [options]\n"
                 "Packs the site at URL (http or https) as a desktop app: writes DIR/site.json\n"
                 "and DIR/shell.json, builds the app and leaves it in DIR with its Debian\n"
                 "package. Switches take an optional =true or =false.\n\nOptions:\n";
    // Each row prints the name and placeholder, padded so the help text starts at column 30. A
    // left part of 30 characters or more gets a single blank. For example, "--activation-shortcut
    // KEYS" is 26 characters long and gets 4 blanks.
    for (const auto& def : option_table()) {
        std::string left = std::string(def.name) + (def.value ? std::string(" ") + def.value : "");
        std::cout << "  " << left << std::string(left.size() < 30 ? 30 - left.size() : 1, ' ')
                  << def.help << '\n';
    }
}

// Every argument not starting with "--" is positional, including single-dash ones. Options are
// applied in order, so a repeated option keeps its last value.
Options parse_arguments(int argc, char** argv) {
    Options o;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (!arg.starts_with("--")) {
            positional.push_back(arg);
            continue;
        }
        std::optional<std::string> value;
        // Handles the "--opt=value" form. The value is everything after the first '=' and may be
        // empty. arg is cut back to the bare option name for the table lookup.
        if (auto eq = arg.find('='); eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
        }
        auto def = std::find_if(option_table().begin(), option_table().end(),
                                [&](const OptionDef& s) { return arg == s.name; });
        if (def == option_table().end()) throw Refused("unknown option " + arg + " (see --help)");
        // A value-taking option written without '=' consumes the next argument verbatim, even one
        // that begins with "--". A switch never consumes the next argument.
        if (def->value && !value) {
            if (i + 1 == argc) throw Refused(arg + " needs a value: " + def->value);
            value = argv[++i];
        }
        def->set(o, arg, value);
    }
    // --help wins over the URL check, so "wovo-pack --help" works without a URL. Options given
    // before it are still parsed and can still throw.
    if (o.help) return o;
    // Exactly one positional argument must be given, and it is the URL. When there are more, the
    // second one is quoted in the message.
    if (positional.size() != 1)
        throw Refused(positional.empty() ? "no URL given (see --help)"
                                         : "more than one URL given: " + positional[1]);
    o.url = positional[0];
    return o;
}

// ---- checks and derived names --------------------------------------------------------------

// The host of an absolute http or https URL.
std::string web_host(const std::string& url) {
    // The curl URL API parses here without a default-scheme flag. A text with no scheme, such as
    // "example.com", therefore fails to set, leaves host empty and ends in the refusal below.
    CURLU* handle = curl_url();
    std::string host;
    bool ok = curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    char* scheme = nullptr;
    char* found = nullptr;
    if (ok && curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &found, 0) == CURLUE_OK) {
        // The scheme is compared in lower case. A file: URL, or one with an empty host, leaves
        // host empty and is refused.
        std::string s = ascii_lower(scheme);
        if ((s == "http" || s == "https") && *found) host = found;
    }
    // curl_free accepts null, so these calls run whether or not the gets succeeded. The handle is
    // cleaned up before any throw.
    curl_free(scheme);
    curl_free(found);
    curl_url_cleanup(handle);
    if (host.empty()) throw Refused("the URL \"" + url + "\" is not an absolute http or https URL");
    return host;
}

// ASCII letters and digits of `name`, in runs.
std::vector<std::string> words(const std::string& name) {
    // Starts with one empty word. Each non-alphanumeric byte closes the current word only if it
    // has characters, so a run of separators adds no empty entries: "My  App-2!" gives
    // {"My","App","2"}. The c < 0x80 test keeps UTF-8 bytes out whatever the locale's isalnum
    // accepts. An empty last entry is dropped, so a name with no ASCII letters or digits gives an
    // empty vector.
    std::vector<std::string> found(1);
    for (unsigned char c : name) {
        if (std::isalnum(c) && c < 0x80)
            found.back() += static_cast<char>(c);
        else if (!found.back().empty())
            found.emplace_back();
    }
    if (found.back().empty()) found.pop_back();
    return found;
}

// Joins the words with each first letter upper-cased, so "my web app" becomes org.wovo.MyWebApp. A
// name with no ASCII words cannot give a valid identifier element and is refused. So is a name
// whose first word starts with a digit, such as "2048 game".
std::string default_identifier(const std::string& name) {
    std::string last;
    for (auto word : words(name)) {
        word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
        last += word;
    }
    if (last.empty() || std::isdigit(static_cast<unsigned char>(last[0])))
        throw Refused("cannot derive an identifier from the name \"" + name +
                      "\"; give one with --identifier");
    return "org.wovo." + last;
}

// Reverse-DNS as desktop entries and AppStream want it: names the desktop file, the web data
// folders and the window's class.
void check_identifier(const std::string& id) {
    // Each dot-separated element must start with a letter or an underscore and continue with
    // letters, digits or underscores.
    static const std::regex element("[A-Za-z_][A-Za-z0-9_]*");
    std::vector<std::string> parts;
    std::stringstream in(id);
    // getline yields an empty part for a leading dot or for two adjacent dots, and that part then
    // fails the regex. A trailing dot produces no final empty part, hence the separate ends_with
    // test.
    for (std::string part; std::getline(in, part, '.');) parts.push_back(part);
    bool ok = id.size() <= 255 && parts.size() >= 2 && !id.ends_with('.') &&
              std::all_of(parts.begin(), parts.end(),
                          [](const std::string& p) { return std::regex_match(p, element); });
    if (!ok)
        throw Refused("the identifier \"" + id +
                      "\" must be dot-separated names of letters, digits and _, such as "
                      "org.example.App");
}

// Debian's package name: lower case letters, digits, + - and ., from two characters.
std::string package_name(const std::string& name, const std::string& identifier) {
    // The words are lower-cased and joined with '-', so "My Web App" becomes my-web-app.
    std::string package;
    for (const auto& word : words(name))
        package += (package.empty() ? "" : "-") + ascii_lower(word);
    // A name without two ASCII letters or digits falls back to the identifier's last element,
    // lower-cased with '_' turned into '-'. check_identifier has already made sure the identifier
    // has a dot. For the name "東京" and the identifier org.example.Tokyo_Map, this gives tokyo-map.
    if (package.size() < 2 || !std::isalnum(static_cast<unsigned char>(package[0])))
        package = replace_all(ascii_lower(identifier.substr(identifier.rfind('.') + 1)), "_", "-");
    // A one-character result such as "x" becomes "x-app", to meet Debian's two-character minimum.
    if (package.size() < 2) package += "-app";
    return package;
}

void check_version(const std::string& version) {
    // Requires major.minor.patch without leading zeros, with optional pre-release and build parts.
    // "1.02.0" and "1.2" are refused.
    static const std::regex semantic(
        "(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)(-[0-9A-Za-z.-]+)?(\\+[0-9A-Za-z.-]+)"
        "?");
    if (!std::regex_match(version, semantic))
        throw Refused("the version \"" + version + "\" is not a semantic version such as 1.2.0");
}

// A pre-release sorts before its release in Debian only with a tilde.
std::string debian_version(const std::string& version) {
    std::string v = version;
    // Only a '-' before any '+' starts a pre-release. "1.2.0-rc.1" becomes "1.2.0~rc.1", while
    // "1.2.0+build-5" keeps its dash because the dash lies in the build part. With no '+', find
    // returns npos, so any dash qualifies.
    if (auto dash = v.find('-'); dash != std::string::npos && dash < v.find('+')) v[dash] = '~';
    return v;
}

void check_name(const std::string& name) {
    if (name.empty()) throw Refused("--name is required");
    if (!is_valid_utf8(name)) throw Refused("the name is not valid UTF-8");
    // The name is copied as one line into the desktop entry and the control file. Control bytes,
    // newline and DEL included, are refused, and so are outer blanks. Bytes of 0x80 and above
    // pass, since they belong to UTF-8 that was checked above.
    if (std::any_of(name.begin(), name.end(),
                    [](unsigned char c) { return c < 0x20 || c == 0x7f; }) ||
        name.front() == ' ' || name.back() == ' ')
        throw Refused("the name must be one line without control characters or outer blanks");
}

void check_icon(const std::string& path) {
    if (!fs::is_regular_file(path)) throw Refused("the icon " + path + " is not a file");
    // The format is sniffed from the file's contents, not its extension, so a JPEG named icon.png
    // is refused. g_autofree releases the format name on every path.
    GdkPixbufFormat* format = gdk_pixbuf_get_file_info(path.c_str(), nullptr, nullptr);
    g_autofree gchar* format_name = format ? gdk_pixbuf_format_get_name(format) : nullptr;
    if (!format_name || std::string(format_name) != "png")
        throw Refused("the icon " + path + " is not a PNG image");
}

std::string default_maintainer() {
    const char* name = std::getenv("DEBFULLNAME");
    const char* email = std::getenv("DEBEMAIL");
    // Both variables must be set and non-empty. Otherwise a fixed placeholder is used, which still
    // passes check_maintainer.
    if (name && *name && email && *email) return std::string(name) + " <" + email + ">";
    return "Wovo Packager <packager@localhost>";
}

void check_maintainer(const std::string& maintainer) {
    // Requires exactly "Name <local@domain>": a non-empty name without angle brackets or newlines,
    // one blank, and an address with a single '@' and no blanks.
    static const std::regex form("[^<>\n]+ <[^<>@\\s]+@[^<>\\s]+>");
    if (!std::regex_match(maintainer, form))
        throw Refused("the maintainer \"" + maintainer + "\" must read \"Name <email>\"");
}

// ---- files -----------------------------------------------------------------------------------

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened becomes a Refused that names the path.
    if (!in) throw Refused("cannot read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const fs::path& path, const std::string& content) {
    // Parent folders are created first, so callers can write into fresh trees such as
    // share/applications. The file is truncated, and a failed flush reports the path.
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) throw Refused("cannot write " + path.string());
}

// Whole numbers as integers (the window's size reads 1280, not 1280.0), recursively.
void whole_numbers(nlohmann::ordered_json& value) {
    if (value.is_number_float()) {
        double d = value.get<double>();
        // A float that holds a whole number becomes an int64, so 1280.0 is written as 1280. The
        // 1e15 bound keeps the value inside the range where a double holds every integer exactly.
        // A fractional value such as 0.5 stays a float.
        if (std::trunc(d) == d && std::fabs(d) < 1e15) value = static_cast<std::int64_t>(d);
    }
    if (value.is_structured())
        for (auto& child : value) whole_numbers(child);
}

// A document as the shipped ones are laid out: four blanks per level, a final line break.
template <class T>
std::string document(const T& record) {
    // Round-trips through the record writer, so the text holds exactly what the app's reader will
    // see. The text is then parsed into ordered_json, which keeps the writer's key order, before
    // being indented by four blanks.
    auto value = nlohmann::ordered_json::parse(json::write_compact(record));
    whole_numbers(value);
    return value.dump(4) + "\n";
}

// ---- running the build -----------------------------------------------------------------------

struct Command {
    // argv[0] is looked up on PATH. An empty cwd means the current folder. env entries are set on
    // top of a copy of this process's environment.
    std::vector<std::string> argv;
    std::string cwd;
    std::vector<std::pair<std::string, std::string>> env;
};

// Runs a step, its output kept in the log; a failing step shows its last lines.
std::string run(const Command& command, const fs::path& log) {
    std::vector<char*> argv;
    // These pointers point into command's strings, which outlive the synchronous spawn. The
    // trailing null ends the list, as g_spawn_sync requires.
    for (const auto& a : command.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    gchar** envp = g_get_environ();
    // g_environ_setenv may return a new array, so envp is reassigned on each call and freed once
    // after the spawn.
    for (const auto& [k, v] : command.env)
        envp = g_environ_setenv(envp, k.c_str(), v.c_str(), TRUE);
    g_autofree gchar* out = nullptr;
    g_autofree gchar* err = nullptr;
    gint status = 0;
    GError* error = nullptr;
    bool spawned =
        g_spawn_sync(command.cwd.empty() ? nullptr : command.cwd.c_str(), argv.data(), envp,
                     G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &status, &error);
    g_strfreev(envp);
    std::string joined;
    for (const auto& a : command.argv) joined += (joined.empty() ? "" : " ") + a;
    // A failure to start the program at all, such as a missing program, is refused before anything
    // is written to the log.
    if (!spawned) {
        std::string message = error->message;
        g_error_free(error);
        throw Refused("cannot run " + command.argv[0] + ": " + message);
    }
    // Each step appends its command line, then its whole stdout, then its whole stderr to the log.
    // The two streams are captured separately, so their lines are not interleaved.
    std::ofstream(log, std::ios::app) << "$ " << joined << '\n' << out << err;
    if (!g_spawn_check_wait_status(status, nullptr)) {
        std::string both = std::string(out) + err;
        std::vector<std::string> lines;
        std::stringstream in(both);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        std::size_t from = lines.size() > 25 ? lines.size() - 25 : 0;
        for (std::size_t i = from; i < lines.size(); ++i) std::cerr << lines[i] << '\n';
        throw Refused(command.argv[0] + " failed (the whole output is in " + log.string() + ")");
    }
    // Only stdout is returned; callers parse it.
    return out;
}

// ---- what the package installs besides the executable ----------------------------------------

constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 128, 256, 512};

// Writes one square PNG per size into the hicolor theme under share, named after the identifier so
// that the desktop entry's Icon=@ID@ finds it. gdk_pixbuf_scale_simple stretches to size by size
// whatever the source's aspect ratio. On a failed save, both pixbufs are released before the
// throw.
void write_icons(const std::string& icon, const fs::path& share, const std::string& identifier) {
    GError* error = nullptr;
    GdkPixbuf* source = gdk_pixbuf_new_from_file(icon.c_str(), &error);
    if (!source) {
        std::string message = error->message;
        g_error_free(error);
        throw Refused("the icon " + icon + " cannot be read: " + message);
    }
    for (int size : kIconSizes) {
        auto dir =
            share / "icons/hicolor" / (std::to_string(size) + "x" + std::to_string(size)) / "apps";
        fs::create_directories(dir);
        GdkPixbuf* scaled = gdk_pixbuf_scale_simple(source, size, size, GDK_INTERP_HYPER);
        auto path = (dir / (identifier + ".png")).string();
        bool saved = gdk_pixbuf_save(scaled, path.c_str(), "png", nullptr, nullptr);
        g_object_unref(scaled);
        if (!saved) {
            g_object_unref(source);
            throw Refused("cannot write " + path);
        }
    }
    g_object_unref(source);
}

// A desktop entry string value (one line, checked before): only the backslash needs escaping.
std::string desktop_value(const std::string& value) { return replace_all(value, "\\", "\\\\"); }

std::string xml(const std::string& text) {
    // g_markup_escape_text escapes ampersands, angle brackets and both kinds of quotes, so a
    // product name such as "A & B" stays valid XML in the metainfo template.
    g_autofree gchar* escaped = g_markup_escape_text(text.c_str(), -1);
    return escaped;
}

// Derived names shared by the desktop entry, the metainfo and the control file. Each one has
// already passed its check when pack builds it.
struct Package {
    std::string name;        // Debian package and executable name
    std::string identifier;  // desktop file, icons, metainfo, web data, window class
    std::string product;     // what users read
    std::string version;     // the app's own
    std::string url, host;
    std::string maintainer;
};

// For the host example.com this reads "Opens example.com in its own window".
std::string summary(const Package& p) { return "Opens " + p.host + " in its own window"; }

// `text` with each @KEY@ replaced by its value, in one pass: a value is never read as a key.
// Values are escaped by the caller.
std::string fill(std::string_view text,
                 std::initializer_list<std::pair<std::string_view, std::string>> values) {
    // Scans for pairs of '@', and the span between them, both '@' included, is the key. A matched
    // key is replaced. An unknown span such as "@x@" is copied unchanged, and scanning resumes
    // after its closing '@'. A lone '@' with no partner stops the loop, and the rest is appended
    // as it stands. The output is never rescanned, so a value containing "@ID@" stays literal.
    std::string out;
    while (!text.empty()) {
        auto at = text.find('@');
        auto end = at == std::string_view::npos ? at : text.find('@', at + 1);
        if (end == std::string_view::npos) break;
        auto key = text.substr(at, end - at + 1);
        auto value = std::find_if(values.begin(), values.end(),
                                  [&](const auto& v) { return v.first == key; });
        out += text.substr(0, at);
        out += value != values.end() ? value->second : std::string(key);
        text.remove_prefix(end + 1);
    }
    return out += text;
}

// The window's class is the identifier: the app names its program after it.
constexpr std::string_view kDesktopEntry = R"([Desktop Entry]
Type=Application
Name=@NAME@
Comment=@SUMMARY@
Exec=@PACKAGE@
Icon=@ID@
Terminal=false
Categories=Network;
StartupNotify=true
StartupWMClass=@ID@
)";

// Only the product and the summary go through desktop_value. The package name and the identifier
// need no escaping, since package_name and check_identifier limit them to letters, digits and a
// few punctuation marks.
std::string desktop_entry(const Package& p) {
    return fill(kDesktopEntry, {{"@NAME@", desktop_value(p.product)},
                                {"@SUMMARY@", desktop_value(summary(p))},
                                {"@PACKAGE@", p.name},
                                {"@ID@", p.identifier}});
}

constexpr std::string_view kMetainfo = R"(<?xml version="1.0" encoding="UTF-8"?>
<component type="desktop-application">
  <id>@ID@</id>
  <metadata_license>CC0-1.0</metadata_license>
  <name>@NAME@</name>
  <summary>@SUMMARY@</summary>
  <description>
    <p>@NAME@ shows @HOST@ in a window of its own, with native downloads, keyboard shortcuts and a remembered window size.</p>
  </description>
  <launchable type="desktop-id">@ID@.desktop</launchable>
  <url type="homepage">@URL@</url>
  <provides>
    <binary>@PACKAGE@</binary>
  </provides>
  <releases>
    <release version="@VERSION@" date="@DATE@"/>
  </releases>
  <content_rating type="oars-1.1"/>
</component>
)";

std::string metainfo(const Package& p) {
    char date[16];
    std::time_t now = std::time(nullptr);
    // The release date is today's date in UTC. "YYYY-MM-DD" needs 11 bytes, which fits in the
    // 16-byte buffer.
    std::strftime(date, sizeof date, "%Y-%m-%d", std::gmtime(&now));
    return fill(kMetainfo, {{"@ID@", xml(p.identifier)},
                            {"@NAME@", xml(p.product)},
                            {"@SUMMARY@", xml(summary(p))},
                            {"@HOST@", xml(p.host)},
                            {"@URL@", xml(p.url)},
                            {"@PACKAGE@", xml(p.name)},
                            {"@VERSION@", xml(p.version)},
                            {"@DATE@", date}});
}

// Each line of the long description starts with one blank, as the control file format requires for
// continuation lines.
constexpr std::string_view kControl = R"(Package: @PACKAGE@
Version: @VERSION@
Architecture: @ARCH@
Maintainer: @MAINTAINER@
Installed-Size: @SIZE@
Depends: @DEPENDS@
Section: web
Priority: optional
Homepage: @URL@
Description: @NAME@ desktop app
 @SUMMARY@, with native downloads,
 keyboard shortcuts and a remembered window size.
)";

// Files and directories as a package ships them, whatever the umask was.
std::uintmax_t normalise_tree(const fs::path& root) {
    // Sets 0755 on directories and on files with the owner execute bit, and 0644 on everything
    // else. Returns the size in KiB for Installed-Size: each directory counts 1 and each file its
    // size rounded up, so a 1500-byte file counts 2.
    std::uintmax_t kib = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_directory()) {
            fs::permissions(entry.path(), fs::perms(0755));
            kib += 1;
        } else {
            bool executable =
                (fs::status(entry.path()).permissions() & fs::perms::owner_exec) != fs::perms::none;
            fs::permissions(entry.path(), fs::perms(executable ? 0755 : 0644));
            kib += (entry.file_size() + 1023) / 1024;
        }
    }
    return kib;
}

std::string shared_library_depends(const fs::path& work, const fs::path& executable,
                                   const fs::path& log) {
    // dpkg-shlibdeps wants to run inside a source package.
    auto dir = work / "shlibdeps";
    // A throwaway debian/control with a source stanza and a binary stanza, in work/shlibdeps. -O
    // makes dpkg-shlibdeps print the substitution variable to stdout instead of writing a
    // substvars file.
    write_file(dir / "debian/control",
               "Source: wovo-packed\n\nPackage: wovo-packed\nArchitecture: any\n");
    std::string out =
        run({{"dpkg-shlibdeps", "-O", "-e" + executable.string()}, dir.string(), {}}, log);
    static const std::string key = "shlibs:Depends=";
    auto at = out.find(key);
    if (at == std::string::npos) throw Refused("dpkg-shlibdeps found no dependencies");
    auto end = out.find('\n', at);
    // Takes the text after "shlibs:Depends=" up to the end of its line. When there is no newline,
    // npos as the length takes the rest of the output.
    return out.substr(at + key.size(), end == std::string::npos ? end : end - at - key.size());
}

// The app opens libcurl on first use, so dpkg-shlibdeps does not see it: the package that
// provides the library this build uses, at least at the version installed here.
std::string curl_depends(const fs::path& log) {
    // kCurlLibrary is opened here only to learn which file the dynamic linker resolves for it.
    void* library = dlopen(kCurlLibrary, RTLD_LAZY);
    link_map* map = nullptr;
    if (library == nullptr || dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr)
        throw Refused(std::string("cannot find ") + kCurlLibrary);
    // canonical follows symlinks to the real file, because dpkg-query --search matches the path
    // that dpkg installed.
    const std::string path = fs::canonical(map->l_name).string();
    std::string owner = run({{"dpkg-query", "--search", path}, {}, {}}, log);
    // dpkg-query --search prints "package: path", or "package:arch: path" for a multiarch package.
    // Cutting at the first ':' or newline keeps the bare package name in both cases.
    std::string package = owner.substr(0, owner.find_first_of(":\n"));
    std::string version =
        run({{"dpkg-query", "--show", "--showformat=${Version}", package}, {}, {}}, log);
    if (package.empty() || version.empty())
        throw Refused("cannot tell which package provides " + path);
    // The Debian revision says nothing about the library's interface.
    if (auto dash = version.rfind('-'); dash != std::string::npos) version.resize(dash);
    return package + " (>= " + version + ")";
}

// Works in phases. First, every value is checked and both documents are produced in memory. Then
// files are written under out, and cmake configures, builds and installs into a staging root.
// Finally, dpkg tools give the dependencies, architecture and size, and dpkg-deb packs the stage.
// A Refused from any step stops the rest.
int pack(const Options& o) {
    // WOVO_SOURCE_ROOT is a compile-time path. The shipped documents, the default icon and
    // packaging/app are read from there.
    const fs::path root = WOVO_SOURCE_ROOT;
    // Everything is checked before anything is built or written.
    check_name(o.name);
    if (o.out.empty()) throw Refused("--out is required");
    std::string host = web_host(o.url);
    // A derived identifier goes through the same check as a given one.
    std::string identifier = o.identifier ? *o.identifier : default_identifier(o.name);
    check_identifier(identifier);
    std::string icon = o.icon.value_or((root / "resources/png/icon_512.png").string());
    check_icon(icon);
    std::string maintainer = o.maintainer.value_or(default_maintainer());
    check_maintainer(maintainer);
    if (o.activation_shortcut && !is_valid_utf8(*o.activation_shortcut))
        throw Refused("the activation shortcut is not valid UTF-8");
    if (o.user_agent && (o.user_agent->empty() ||
                         std::any_of(o.user_agent->begin(), o.user_agent->end(),
                                     [](unsigned char c) { return c < 0x20 || c == 0x7f; })))
        throw Refused("the user agent must be one line of text");

    // Starting from the shipped documents means every field the options do not touch keeps its
    // shipped value.
    auto site = parse_wovo_config(read_file(root / "resources/wovo.conf.json"));
    auto shell = parse_shell_config(read_file(root / "resources/shell.conf.json"));
    if (!site || !shell || site->windows.empty())
        throw Refused("the shipped documents in " + (root / "resources").string() +
                      " cannot be read");
    // Only the first window is kept, pointed at the URL as a web page. Any further shipped windows
    // are dropped.
    site->windows.resize(1);
    WindowConfig& w = site->windows.front();
    w.url = o.url;
    w.url_type = "web";
    if (o.width) w.width = *o.width;
    if (o.height) w.height = *o.height;
    if (o.fullscreen) w.fullscreen = *o.fullscreen;
    if (o.always_on_top) w.always_on_top = *o.always_on_top;
    if (o.dark_mode) w.dark_mode = *o.dark_mode;
    if (o.hide_title_bar) w.hide_title_bar = *o.hide_title_bar;
    if (o.disable_web_shortcuts) w.disabled_web_shortcuts = *o.disable_web_shortcuts;
    if (o.activation_shortcut) w.activation_shortcut = *o.activation_shortcut;
    // The same value is stored in all three places of the user agent and tray settings.
    if (o.user_agent) site->user_agent = {*o.user_agent, *o.user_agent, *o.user_agent};
    if (o.tray) site->system_tray = {*o.tray, *o.tray, *o.tray};

    shell->package.product_name = o.name;
    if (o.version) shell->package.version = *o.version;
    // The version falls back to 1.0.0 when neither the option nor the shipped document gives one.
    // It is checked here because only now is the final value known.
    std::string version = shell->package.version.value_or("1.0.0");
    check_version(version);
    // The shipped grant is for the shipped site's host; a packed site gets it only on request.
    auto& grants = shell->shell.security.dangerous_remote_domain_ipc_access;
    // This fallback grant is used when the shipped list is empty. Otherwise the first shipped
    // grant is copied and only its domain is replaced, so its other settings carry over. The list
    // is cleared either way, so without --allow-bridge the packed shell grants nothing.
    RemoteDomainAccess grant{host, {"wovo"}, true, {}};
    if (!grants.empty()) grant = grants.front();
    grant.domain = host;
    grants.clear();
    if (o.allow_bridge) grants.push_back(grant);
    // The icon travels with the documents, so that the folder builds the same app again.
    if (shell->shell.system_tray) shell->shell.system_tray->icon_path = "icon.png";

    // Each document is serialised once. The same texts are checked below and written later, so
    // what was checked is exactly what ships.
    std::string site_text = document(*site);
    std::string shell_text = document(*shell);
    // startup_refusal is the same check the app runs at startup. Options the app would refuse stop
    // here, with the refusal's line as the message.
    if (auto refusal = startup_refusal(site_text, shell_text)) throw Refused(refusal->line);

    Package p{
        package_name(o.name, identifier), identifier, o.name, version, o.url, host, maintainer};
    // An absolute path keeps the paths passed to cmake and dpkg independent of their working
    // folder.
    const fs::path out = fs::absolute(o.out);
    if (fs::exists(out) && !fs::is_directory(out))
        throw Refused(out.string() + " exists and is not a folder");

    // Values accepted: from here on, files are written.
    const fs::path work = out / ".pack-build";
    const fs::path share = work / "share";
    const fs::path stage = work / "root";
    const fs::path log = work / "pack.log";
    fs::remove_all(share);
    fs::remove_all(stage);
    fs::create_directories(work);
    // The log restarts on each run, because run only appends to it.
    fs::remove(log);
    write_file(out / "site.json", site_text);
    write_file(out / "shell.json", shell_text);
    // The icon is copied next to the documents unless it already is that very file, since copying
    // a file onto itself is an error even with overwrite_existing.
    if (!fs::exists(out / "icon.png") || !fs::equivalent(icon, out / "icon.png"))
        fs::copy_file(icon, out / "icon.png", fs::copy_options::overwrite_existing);
    write_icons(icon, share, identifier);
    write_file(share / "applications" / (identifier + ".desktop"), desktop_entry(p));
    write_file(share / "metainfo" / (identifier + ".metainfo.xml"), metainfo(p));

    std::cout << "Building " << p.name << " (" << identifier << ")\n" << std::flush;
    const fs::path build = work / "cmake";
    // The configure step gets the documents, the icon, the identifier and the share folder as
    // cache variables. WOVO_CORE_BUILD is a string-literal macro joined to its prefix at compile
    // time.
    run({{"cmake", "-S", (root / "packaging/app").string(), "-B", build.string(),
          "-DCMAKE_BUILD_TYPE=Release", "-DWOVO_TREE=" + root.string(),
          "-DWOVO_CORE_BUILD=" WOVO_CORE_BUILD, "-DPACK_TARGET=" + p.name,
          "-DPACK_SITE=" + (out / "site.json").string(),
          "-DPACK_SHELL=" + (out / "shell.json").string(),
          "-DPACK_ICON=" + (out / "icon.png").string(), "-DPACK_IDENTIFIER=" + identifier,
          "-DPACK_SHARE=" + share.string()},
         {},
         {}},
        log);
    // sysconf returns -1 on failure, so max keeps the job count at 1 or more.
    run({{"cmake", "--build", build.string(), "-j",
          std::to_string(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)))},
         {},
         {}},
        log);
    // DESTDIR makes the /usr install land under the staging root, and --strip removes symbols
    // before packing.
    run({{"cmake", "--install", build.string(), "--prefix", "/usr", "--strip"},
         {},
         {{"DESTDIR", stage.string()}}},
        log);

    std::cout << "Packing " << p.name << "\n" << std::flush;
    const fs::path executable = stage / "usr/bin" / p.name;
    // dpkg-shlibdeps cannot see the dlopened libcurl, so its package is added as a separate entry.
    std::string depends = shared_library_depends(work, executable, log) + ", " + curl_depends(log);
    std::string arch = run({{"dpkg", "--print-architecture"}, {}, {}}, log);
    // The trailing newline is stripped so the architecture can go into the control file and the
    // .deb name.
    arch.erase(arch.find_last_not_of(" \n") + 1);
    // The stage is normalised and measured before DEBIAN is written. The control file is therefore
    // not in the size, and its modes are set explicitly below.
    std::uintmax_t size = normalise_tree(stage);
    std::string deb_version = debian_version(version);
    write_file(stage / "DEBIAN/control", fill(kControl, {{"@PACKAGE@", p.name},
                                                         {"@VERSION@", deb_version},
                                                         {"@ARCH@", arch},
                                                         {"@MAINTAINER@", maintainer},
                                                         {"@SIZE@", std::to_string(size)},
                                                         {"@DEPENDS@", depends},
                                                         {"@URL@", o.url},
                                                         {"@NAME@", p.product},
                                                         {"@SUMMARY@", summary(p)}}));
    fs::permissions(stage / "DEBIAN", fs::perms(0755));
    fs::permissions(stage / "DEBIAN/control", fs::perms(0644));
    // Debian's file name is package_version_arch.deb, with the tilde form of the version.
    const fs::path deb = out / (p.name + "_" + deb_version + "_" + arch + ".deb");
    run({{"dpkg-deb", "--build", "--root-owner-group", stage.string(), deb.string()}, {}, {}}, log);
    // A copy of the stripped executable is left beside the package.
    fs::copy_file(executable, out / p.name, fs::copy_options::overwrite_existing);

    std::cout << "Packed " << p.product << ":\n  " << (out / p.name).string() << "\n  "
              << deb.string() << '\n';
    return 0;
}

}  // namespace
}  // namespace wovo

// A Refused, from a bad value or a failed step, exits with 2. A filesystem error exits with 1.
// Both print one line prefixed with wovo-pack.
int main(int argc, char** argv) {
    using namespace wovo;
    namespace fs = std::filesystem;
    try {
        Options options = parse_arguments(argc, argv);
        if (options.help) {
            print_help();
            return 0;
        }
        return pack(options);
    } catch (const Refused& refused) {
        std::cerr << "wovo-pack: " << refused.what() << '\n';
        return 2;
    } catch (const fs::filesystem_error& error) {
        std::cerr << "wovo-pack: " << error.what() << '\n';
        return 1;
    }
}
