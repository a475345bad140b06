/*
 * Collects the application's registrations in reg_ through chainable setters, and implements
 * Reply, which answers one command call. Each setter returns the builder so calls can be strung
 * together. Every setter but service replaces what an earlier call set, while service appends, so
 * several services can be registered. Copies of a Reply share one State, so the first resolve or
 * reject among all of them reaches the sink and every later answer is dropped.
 */
#include <atomic>

#include "wovo/shell/app.h"

namespace wovo::shell {

AppBuilder& AppBuilder::tray(TrayDescription tray, TrayHandler handler) {
    reg_.tray = std::move(tray);
    reg_.tray_handler = std::move(handler);
    return *this;
}

AppBuilder& AppBuilder::service(std::unique_ptr<Service> service) {
    reg_.services.push_back(std::move(service));
    return *this;
}

AppBuilder& AppBuilder::invoke_handler(CommandHandler handler) {
    reg_.invoke_handler = std::move(handler);
    return *this;
}

AppBuilder& AppBuilder::setup(SetupStep step) {
    reg_.setup = std::move(step);
    return *this;
}

AppBuilder& AppBuilder::on_window_event(WindowEventHandler handler) {
    reg_.window_event = std::move(handler);
    return *this;
}

AppBuilder& AppBuilder::on_engine_download(EngineDownloadHandler handler) {
    reg_.engine_download = std::move(handler);
    return *this;
}

AppBuilder& AppBuilder::on_relaunch(RelaunchHandler handler) {
    reg_.relaunch = std::move(handler);
    return *this;
}

struct Reply::State {
    Sink sink;
    // Set by the first answer. test_and_set is atomic, so two threads answering at once still call
    // the sink only once.
    std::atomic_flag answered = ATOMIC_FLAG_INIT;
};

Reply::Reply(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Reply::resolve(std::string value_json) const {
    if (!state_->answered.test_and_set()) state_->sink(true, std::move(value_json));
}

void Reply::reject(std::string message) const {
    if (!state_->answered.test_and_set()) state_->sink(false, std::move(message));
}

}  // namespace wovo::shell
