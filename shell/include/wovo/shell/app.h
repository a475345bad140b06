#pragma once
// The application builder: the ordered registrations that startup makes, run
// by the platform backend. Application code sees only these types.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wovo/base/result.h"
#include "wovo/shell/window.h"

namespace wovo::shell {

// A remote host whose pages may use the bridge in the listed windows.
struct RemoteGrant {
    std::string domain;
    std::vector<std::string> windows;
    bool bridge_api = false;
    std::vector<std::string> services;  // services ("plugin:NAME|...") the grant admits
};

// What a launch asks of the instance of the same application that is already running.
enum class Relaunch {
    Show,    // show and focus its window
    Toggle,  // hide the window when visible, else show and focus it
};

// What the backend needs of the shell configuration while the program runs.
struct ShellContext {
    std::string identifier;
    std::string product_name;
    std::string version;
    std::vector<RemoteGrant> grants;
    std::map<std::string, std::string> service_settings;  // service name -> raw JSON value
    // Without the global bridge pages get no __APP_BRIDGE__ and no channel to native code.
    bool global_bridge = true;
    // Content security policy for the pages served under the asset scheme.
    std::optional<std::string> csp;
    // One instance per identifier: a later launch hands `relaunch` over to the running one and
    // ends with status 0. Without a session bus every launch runs alone.
    Relaunch relaunch = Relaunch::Show;
    // Driven by the engine's WebDriver server: automation sessions are accepted, the run is an
    // instance of its own, and the web data (cookies, storage, caches) lives only as long as the
    // process.
    bool automation = false;
};

struct WindowOptions {
    enum class Theme { System, Dark };
    std::string label;
    std::string url;  // a URL reference, resolved against the application's asset origin
    std::string title;
    // When set, the title shows the page's document title as it changes, and the product name
    // while the page has none: window managers and task switchers list windows by title. A
    // transparent title bar keeps `title` instead.
    bool title_follows_page = false;
    bool visible = true;
    std::string user_agent;
    bool resizable = true;
    bool fullscreen = false;
    double width = 800;
    double height = 600;
    bool always_on_top = false;
    bool always_on_bottom = false;
    Theme theme = Theme::System;
    // Title bar drawn transparent over full-size content; only macOS has that
    // kind of title bar, elsewhere the standard one stays.
    bool transparent_title_bar = false;
    bool full_size_content = false;
    std::vector<std::string> page_scripts;  // at document start, top frame, in this order
};

// One answer for one page call. Copies share the answer; the first one wins.
class Reply {
public:
    using Sink = std::function<void(bool ok, std::string value)>;
    explicit Reply(Sink sink);
    // value_json: the success value as JSON text ("null" for none).
    void resolve(std::string value_json = "null") const;
    void reject(std::string message) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Read-only text that keeps its producer's buffer, so that the argument text
// of a large call is not copied on its way from the engine to a command.
class Text {
public:
    Text() = default;
    Text(std::string text) {
        auto owned = std::make_shared<std::string>(std::move(text));
        view_ = *owned;
        owner_ = std::move(owned);
    }
    Text(std::shared_ptr<const void> owner, std::string_view view)
        : owner_(std::move(owner)), view_(view) {}
    std::string_view view() const { return view_; }
    operator std::string_view() const { return view_; }
    void clear() { *this = Text(); }

private:
    std::shared_ptr<const void> owner_;
    std::string_view view_;
};

// Bytes that a page sends beside a call rather than inside its JSON arguments, read as they
// arrive. One reader at a time.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Reads up to `size` bytes into `buffer`; 0 at the end. Blocks: call it on a worker thread.
    virtual Result<std::size_t> read(std::uint8_t* buffer, std::size_t size) = 0;
};

// A command call from a page, already admitted by the bridge.
struct Invoke {
    std::string command;  // without the "plugin:NAME|" prefix for service calls
    Text args;            // the argument object as JSON text
    WindowHandle window;  // the window whose page called
    PageHandle page;      // the document that called, for events meant for it alone
    Reply reply;
    // Only download_file_by_binary gets one: the bytes of `params.binary`, which `args` then
    // lacks.
    std::shared_ptr<ByteStream> bytes;
};

class App;
struct WindowEvent;

class Service {
public:
    virtual ~Service() = default;
    virtual std::string_view name() const = 0;
    virtual void init(App&) {}
    virtual void command(App&, Invoke call) = 0;
    // UI thread: right after a window is built, before it is first shown.
    virtual void window_created(App&, const WindowHandle&) {}
    // UI thread: every window event, before the application's own handler.
    virtual void window_event(App&, const WindowEvent&) {}
    // UI thread: the event loop has ended and the process is about to end.
    virtual void exiting(App&) {}
};

struct WindowEvent {
    enum class Kind { CloseRequested, Destroyed, Moved, Other };
    Kind kind = Kind::Other;
    WindowHandle window;
    bool prevent_close = false;  // set by a handler of CloseRequested
    int x = 0;                   // Moved: the new outer position, physical pixels
    int y = 0;
};

struct TrayItem {
    std::string id;
    std::string title;
};
struct TrayDescription {
    std::vector<TrayItem> items;
};
struct TrayEvent {
    enum class Kind { MenuItem, IconClick };
    Kind kind = Kind::MenuItem;
    std::string id;
};

// A download the engine starts by itself: a link with a `download` attribute, an attachment, a
// type the view cannot show.
struct EngineDownload {
    std::string url;
    WindowHandle window;  // the window whose page started it; null when no page did
};

// Where an engine download goes. The engine never chooses a place itself: it writes where the sink
// says, or not at all.
class EngineDownloadSink {
public:
    using Destination = std::function<void(Result<std::string> path)>;
    virtual ~EngineDownloadSink() = default;
    // Called once the response has arrived; `suggested_name` is the engine's unchecked suggestion
    // (from the server or the link). Answer once, from any thread, with an absolute path that does
    // not exist yet, or with an error: the download is then cancelled and failed() gets the error.
    virtual void destination(std::string suggested_name, Destination answer) = 0;
    // Exactly one of these ends the download, on the UI thread; both must return at once.
    virtual void finished() = 0;
    virtual void failed(std::string error) = 0;
};

using CommandHandler = std::function<void(App&, Invoke)>;
using SetupStep = std::function<void(App&)>;
using WindowEventHandler = std::function<void(WindowEvent&)>;
using TrayHandler = std::function<void(App&, const TrayEvent&)>;
// Called on the UI thread when a later launch handed its request over to this instance.
using RelaunchHandler = std::function<void(App&, Relaunch)>;
// Called on the UI thread when the engine starts a download; a null sink cancels it.
using EngineDownloadHandler =
    std::function<std::shared_ptr<EngineDownloadSink>(App&, EngineDownload)>;

// The running application as handlers see it. UI thread unless noted.
class App {
public:
    virtual ~App() = default;
    virtual const ShellContext& context() const = 0;
    // Creates a window; the error text comes from the toolkit.
    virtual Result<WindowHandle> build_window(WindowOptions options) = 0;
    // Any thread.
    virtual WindowHandle window(std::string_view label) = 0;
    // Binds a global accelerator in the "Alt+K" notation; an error means it cannot be bound at all
    // (not an accelerator, or the key is taken). Where the desktop cannot bring the key to the
    // application from everywhere, `unavailable` is called once, at once or later, with the reason.
    virtual Status register_shortcut(std::string_view accelerator, std::function<void()> handler,
                                     std::function<void(std::string reason)> unavailable) = 0;
    // Ends the process with `code` at once.
    [[noreturn]] virtual void exit(int code) = 0;
};

class AppBuilder {
public:
    AppBuilder& tray(TrayDescription tray, TrayHandler handler);
    AppBuilder& service(std::unique_ptr<Service> service);
    AppBuilder& invoke_handler(CommandHandler handler);
    AppBuilder& setup(SetupStep step);
    AppBuilder& on_window_event(WindowEventHandler handler);
    // Without a handler every download the engine starts is cancelled.
    AppBuilder& on_engine_download(EngineDownloadHandler handler);
    AppBuilder& on_relaunch(RelaunchHandler handler);

    // Builds the application and runs its event loop. Returns the exit code
    // when the loop ends, or the reason the application could not run.
    Result<int> run(ShellContext context) &&;

    struct Registrations {
        std::optional<TrayDescription> tray;
        TrayHandler tray_handler;
        std::vector<std::unique_ptr<Service>> services;
        CommandHandler invoke_handler;
        SetupStep setup;
        WindowEventHandler window_event;
        EngineDownloadHandler engine_download;
        RelaunchHandler relaunch;
    };

private:
    Registrations reg_;
};

// Files carried in the executable, by name ("site.json", "dist/index.html").
std::optional<std::string> embedded_file(std::string_view name);

}  // namespace wovo::shell
