#pragma once
// The owner of the terminal observers: one actor per session on the server's executor, the cache of
// app addons that every observer reads, and the sender of the event channel that the runtime's
// consumer loop reads.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/channel.hpp"
#include "server/runtime/services.hpp"
#include "server/session/services.hpp"

namespace quarn::server::config {
class ConfigManager;
}
namespace quarn::server::addon {
class AddonHost;
}

namespace quarn::server::observer {

// The log target of the observers' own lifetime.
inline constexpr std::string_view kObserverLogTarget = "quarn_server::observer";

class ObserverManager final : public session::TerminalObserverManager,
                              public std::enable_shared_from_this<ObserverManager> {
public:
    ObserverManager(boost::asio::any_io_executor executor, std::shared_ptr<config::ConfigManager> config,
                    std::shared_ptr<addon::AddonHost> addons,
                    common::async::UnboundedSender<runtime::TerminalObserverEvent> events);

    // Runs every app addon once (blocking) and replaces the cache with what they answered.
    void build_app_addon_cache();
    void set_app_addon_cache(std::vector<session::AppAddonEntry> entries);

    session::ObserverHandle spawn_observer_actor(std::shared_ptr<session::SessionManager> manager,
                                                 session::SharedSession session,
                                                 const session::ObserverStart& start) override;
    std::vector<session::AppAddonEntry> app_addon_entries() const override;
    std::optional<std::string> installed_addon_name(const std::string& addon_id) const override;

    const boost::asio::any_io_executor& executor() const { return executor_; }
    const std::shared_ptr<config::ConfigManager>& config() const { return config_; }
    const std::shared_ptr<addon::AddonHost>& addons() const { return addons_; }
    void emit(runtime::TerminalObserverEvent event) { (void)events_.send(std::move(event)); }

    // How often an actor looks whether its session is still there; actors spawned later use a new value
    // (tests shorten it).
    static constexpr std::chrono::milliseconds kLivenessCheck{60'000};
    void set_liveness_check(std::chrono::milliseconds period) { liveness_check_ = period; }

private:
    boost::asio::any_io_executor executor_;
    std::shared_ptr<config::ConfigManager> config_;
    std::shared_ptr<addon::AddonHost> addons_;
    common::async::UnboundedSender<runtime::TerminalObserverEvent> events_;
    std::atomic<std::chrono::milliseconds> liveness_check_{kLivenessCheck};
    mutable std::shared_mutex cache_mutex_;
    std::vector<session::AppAddonEntry> cache_;
};

// Start-up step 23: the manager with its cache built, installed into the session manager.
Async<std::shared_ptr<ObserverManager>> start_terminal_observer(
    boost::asio::any_io_executor executor, std::shared_ptr<config::ConfigManager> config,
    std::shared_ptr<addon::AddonHost> addons, std::shared_ptr<session::SessionManager> sessions,
    common::async::UnboundedSender<runtime::TerminalObserverEvent> events);

}  // namespace quarn::server::observer
