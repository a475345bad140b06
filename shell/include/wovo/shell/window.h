#pragma once
// Handle of one native window with a web view. Safe to use from any thread:
// operations travel to the UI thread in the order they are issued, queries
// wait for the UI thread's answer.
#include <memory>
#include <string>

#include "wovo/base/result.h"

namespace wovo::shell {

class Window {
public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;

    virtual Status show() = 0;
    virtual Status hide() = 0;
    virtual Status minimize() = 0;
    virtual Status set_focus() = 0;
    virtual Status set_fullscreen(bool on) = 0;
    virtual Result<bool> is_visible() = 0;
    virtual Result<bool> is_fullscreen() = 0;
    // Starts moving the window with the pointer, as a drag of its title bar would.
    virtual Status start_dragging() = 0;
    // Runs a script in the current top-level page; scripts run in the order handed over.
    virtual Status eval(std::string script) = 0;
};

using WindowHandle = std::shared_ptr<Window>;

// The one document (one page load in one window) that made a call. Events reach
// only it: never a later page of the same window, and never a page that has
// meanwhile lost its admission.
class Page {
public:
    virtual ~Page() = default;
    // Delivers an event to the document's listeners (__APP_BRIDGE__.listen);
    // payload is JSON. Any thread. Dropped silently once the document is gone.
    virtual void emit(std::string event, std::string payload_json) = 0;
};

using PageHandle = std::shared_ptr<Page>;

}  // namespace wovo::shell
