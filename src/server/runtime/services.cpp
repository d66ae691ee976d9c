/*
 * Holds one process-wide sender of menu-bar commands behind a mutex: setting replaces it, and
 * asking returns a copy, so a caller sends without holding the lock and gets nothing before the
 * first set.
 */
#include "server/runtime/services.hpp"

#include <mutex>

namespace quarn::server::runtime {

namespace {

struct TraySender {
    std::mutex mutex;
    std::optional<common::async::UnboundedSender<TrayAction>> sender;
};

TraySender& tray_sender() {
    static TraySender instance;
    return instance;
}

}  // namespace

void set_tray_action_sender(common::async::UnboundedSender<TrayAction> sender) {
    std::lock_guard lock(tray_sender().mutex);
    tray_sender().sender = std::move(sender);
}

std::optional<common::async::UnboundedSender<TrayAction>> tray_action_sender() {
    std::lock_guard lock(tray_sender().mutex);
    return tray_sender().sender;
}

}  // namespace quarn::server::runtime
