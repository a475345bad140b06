/*
 * Exposes the OAuth loopback listener to pages as the bridge service "oauth". `init` reads a
 * response text from the service settings once. "start" decodes an optional listener config, fills
 * in that response when the config has none, starts the listener and resolves with its port;
 * listener events go to the starting page with the payload JSON-encoded as a string. "cancel"
 * decodes a port and calls `cancel` on a worker thread, and any other command is rejected.
 */
#include "oauth/service.h"

#include <optional>
#include <tuple>

#include "oauth/listener.h"
#include "wovo/shell/args.h"
#include "wovo/shell/runtime.h"

namespace wovo::json {

// Describes ListenerConfig to the JSON layer as "OAuthConfig" with the keys "ports" and
// "response", which the "config" argument is decoded through.
template <>
struct Record<oauth::ListenerConfig> {
    static constexpr std::string_view name = "OAuthConfig";
    static constexpr auto fields =
        std::make_tuple(field("ports", &oauth::ListenerConfig::ports),
                        field("response", &oauth::ListenerConfig::response));
};

}  // namespace wovo::json

namespace wovo::oauth {
namespace {

class OAuthService final : public shell::Service {
public:
    std::string_view name() const override { return kServiceName; }

    void init(shell::App& app) override {
        // Read once here; `start_listener` uses it only as a fallback for configs that carry no
        // response of their own.
        configured_ = configured_response(app.context().service_settings);
    }

    void command(shell::App&, shell::Invoke call) override {
        if (call.command == "start") return start_listener(std::move(call));
        if (call.command == "cancel") {
            // Connecting and writing may wait on the system: off the UI thread.
            return shell::spawn([call = std::move(call)] {
                auto port = decode_arg<std::uint16_t>(call.command, call.args, "port");
                if (!port) return call.reply.reject(port.error());
                Status sent = cancel(*port);
                if (sent)
                    call.reply.resolve();
                else
                    call.reply.reject(sent.error());
            });
        }
        // Reached only by commands neither branch above took, since both return.
        call.reply.reject("command " + call.command + " not found");
    }

private:
    void start_listener(shell::Invoke call) {
        // A null config is no config, as a left-out one.
        auto config =
            decode_optional_arg<std::optional<ListenerConfig>>(call.command, call.args, "config");
        if (!config) return call.reply.reject(config.error());
        // Collapses both empty cases into the default config: a missing argument gives the outer
        // nullopt, an explicit null the inner one, and each ends as ListenerConfig{}.
        ListenerConfig listener = config->value_or(std::nullopt).value_or(ListenerConfig{});
        // A response given with the call wins; the settings' text only fills a gap.
        if (!listener.response) listener.response = configured_;
        // Events go to the very page load that started the listener, nowhere else.
        auto port =
            start(std::move(listener), [page = call.page](std::string event, std::string payload) {
                // A page that is gone by the time an event arrives gets nothing. The payload
                // becomes a JSON string, so abc is emitted as "abc" with quotes.
                if (page) page->emit(std::move(event), nlohmann::json(payload).dump());
            });
        if (!port) return call.reply.reject(port.error());
        // The actual port is resolved as decimal text.
        call.reply.resolve(std::to_string(*port));
    }

    std::optional<std::string> configured_;
};

}  // namespace

std::unique_ptr<shell::Service> make_service() { return std::make_unique<OAuthService>(); }

}  // namespace wovo::oauth
