#include "server/notification/providers.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace quarn::server::notification {

namespace {

using config::NotificationChannel;

bool blank(const std::optional<std::string>& text) {
    return !text ||
           std::all_of(text->begin(), text->end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// Only presence counts: the value is never read, so it cannot reach a log.
bool credential_present(const char* variable) {
    return std::getenv(variable) != nullptr;
}

class DryRunProvider final : public NotificationProvider {
public:
    DryRunProvider(NotificationChannel channel, const char* variable, std::string message)
        : channel_(channel), variable_(variable), message_(std::move(message)) {}

    NotificationChannel channel() const override { return channel_; }

    expected<DeliveryReceipt, NotificationError> deliver(const NotificationRequest& request) const override {
        if (!credential_present(variable_))
            return unexpected(NotificationError::missing_credentials(std::string("set ") + variable_));
        return DeliveryReceipt{request.target.id, request.event,
                               message_,          std::chrono::system_clock::now(),
                               channel_,          DeliveryState::DryRun};
    }

private:
    NotificationChannel channel_;
    const char* variable_;
    std::string message_;
};

}  // namespace

std::string_view delivery_state_name(DeliveryState) {
    return "DryRun";
}

expected<std::unique_ptr<NotificationProvider>, NotificationError> provider_for(
    const config::NotificationConfig& settings, NotificationChannel channel) {
    switch (channel) {
        case NotificationChannel::Fcm:
            if (!settings.fcm.enabled) return unexpected(NotificationError::provider_disabled(channel));
            if (blank(settings.fcm.project_id))
                return unexpected(
                    NotificationError::incomplete_config("notification.fcm.project_id must be set"));
            return std::make_unique<DryRunProvider>(
                channel, "TERMINAL_SERVER_NOTIFICATION_FCM_CREDENTIALS",
                "FCM dry run accepted for project " + *settings.fcm.project_id);
        case NotificationChannel::Apns:
            if (!settings.apns.enabled) return unexpected(NotificationError::provider_disabled(channel));
            if (blank(settings.apns.topic))
                return unexpected(
                    NotificationError::incomplete_config("notification.apns.topic must be set"));
            return std::make_unique<DryRunProvider>(
                channel, "TERMINAL_SERVER_NOTIFICATION_APNS_KEY",
                "APNs dry run accepted for topic " + *settings.apns.topic);
        case NotificationChannel::Tpns:
            if (!settings.tpns.enabled) return unexpected(NotificationError::provider_disabled(channel));
            if (blank(settings.tpns.access_id))
                return unexpected(
                    NotificationError::incomplete_config("notification.tpns.access_id must be set"));
            return std::make_unique<DryRunProvider>(
                channel, "TERMINAL_SERVER_NOTIFICATION_TPNS_SECRET",
                "TPNS dry run accepted for access id " + *settings.tpns.access_id);
    }
    return unexpected(NotificationError::provider_disabled(channel));
}

}  // namespace quarn::server::notification
