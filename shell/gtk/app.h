#pragma once
// The running application of the GTK backend: its windows, registrations and event loop.
#include <webkit2/webkit2.h>

#include <cassert>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rendering.h"
#include "shortcut.h"
#include "wovo/shell/app.h"
#include "wovo/shell/bridge.h"
#include "wovo/shell/runtime.h"

namespace wovo::shell::gtk {

class WebWindow;

class GtkApp final : public App {
public:
    GtkApp(AppBuilder::Registrations reg, ShellContext context, Compositing compositing)
        : reg_(std::move(reg)), context_(std::move(context)), compositing_(compositing) {}

    const ShellContext& context() const override { return context_; }

    Result<WindowHandle> build_window(WindowOptions options) override;

    WindowHandle window(std::string_view label) override;

    Status register_shortcut(std::string_view accelerator, std::function<void()> handler,
                             std::function<void(std::string)> unavailable) override {
        assert(is_ui_thread());
        return bind_global_shortcut(accelerator, context_.identifier,
                                    "Show or hide " + context_.product_name, std::move(handler),
                                    std::move(unavailable));
    }

    [[noreturn]] void exit(int code) override {
        std::fflush(nullptr);
        _exit(code);
    }

    void forget(const std::string& label) {
        std::lock_guard lock(mutex_);
        windows_.erase(label);
        if (windows_.empty()) gtk_main_quit();
    }

    void window_event(WindowEvent& event) {
        for (auto& s : reg_.services) s->window_event(*this, event);
        if (reg_.window_event) reg_.window_event(event);
    }

    // Ends the event loop; the services then see the exit and the process ends with status 0.
    void quit() { gtk_main_quit(); }

    void dispatch(App& app, std::string service, Invoke call) {
        for (auto& s : reg_.services) {
            if (s->name() == service) return s->command(app, std::move(call));
        }
        call.reply.reject("plugin " + service + " not found");
    }

    void invoke(Invoke call) {
        if (reg_.invoke_handler)
            reg_.invoke_handler(*this, std::move(call));
        else
            call.reply.reject("command " + call.command + " not found");
    }

    // Starts the services, runs the setup step, then the event loop until it ends.
    Result<int> run();

    // Runs `load` now, or once the setup step is over.
    void when_set_up(std::function<void()> load) {
        if (setup_done_)
            load();
        else
            pending_loads_.push_back(std::move(load));
    }

    // Runs `work` once the first page has loaded (or failed to), or a second after the loop
    // started, whichever comes first: for what the page need not wait for. UI thread.
    void after_first_load(std::function<void()> work);
    // A window's page has finished loading, or failed to.
    void first_load_done();

    WebKitWebContext* web_context();

    // Sets the policy header of asset responses from the page scripts' hashes.
    void set_script_hashes(const std::vector<std::string>& hashes) {
        if (context_.csp) csp_header_ = csp_with_script_hashes(*context_.csp, hashes);
    }

    Compositing compositing() const { return compositing_; }

    // The web view of a window (the application has one), or null. Any thread.
    WebKitWebView* first_view();

    const std::string& csp_header() const { return csp_header_; }

    // The window that shows `view`; null for a view of no window of ours.
    std::shared_ptr<WebWindow> window_with_view(WebKitWebView* view);

private:
    std::string csp_header_;
    AppBuilder::Registrations reg_;
    ShellContext context_;
    Compositing compositing_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<WebWindow>> windows_;
    WebKitWebContext* web_context_ = nullptr;
    bool setup_done_ = false;
    std::vector<std::function<void()>> pending_loads_;
    bool first_load_done_ = false;
    std::vector<std::function<void()>> after_first_load_;
};

}  // namespace wovo::shell::gtk
