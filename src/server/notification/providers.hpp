#pragma once
// The push channels. Delivery is a dry run in each: the provider checks that its credential is present
// in the environment (its value is never read), logs that the message would have been accepted and
// reports success. No network request is made.

#include <chrono>
#include <memory>
#include <string>

#include "core/expected.hpp"
#include "server/config/types.hpp"
#include "server/notification/queue.hpp"

namespace quarn::server::notification {

enum class DeliveryState { DryRun };
std::string_view delivery_state_name(DeliveryState state);  // "DryRun"

struct DeliveryReceipt {
    std::string target_id;
    std::string event;
    std::string message;
    std::chrono::system_clock::time_point delivered_at;
    config::NotificationChannel channel = config::NotificationChannel::Apns;
    DeliveryState state = DeliveryState::DryRun;
};

class NotificationProvider {
public:
    virtual ~NotificationProvider() = default;
    virtual config::NotificationChannel channel() const = 0;
    virtual expected<DeliveryReceipt, NotificationError> deliver(
        const NotificationRequest& request) const = 0;
};

// The provider of `channel` as the settings configure it: ProviderDisabled for a section that is off,
// IncompleteConfig for a blank project id, topic or access id.
expected<std::unique_ptr<NotificationProvider>, NotificationError> provider_for(
    const config::NotificationConfig& settings, config::NotificationChannel channel);

}  // namespace quarn::server::notification
