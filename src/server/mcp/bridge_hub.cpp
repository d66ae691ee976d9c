#include "server/mcp/bridge_hub.hpp"

#include <spdlog/spdlog.h>

#include <boost/json.hpp>
#include <cmath>
#include <future>
#include <vector>

#include "common/logging.hpp"

namespace quarn::server::mcp {

namespace {

std::shared_ptr<spdlog::logger> log() {
    static const auto logger = common::logger_for("quarn_server::mcp::bridge");
    return logger;
}

std::string disconnected_text(const std::string& addon_id) {
    return "daemon disconnected for addon '" + addon_id + "'";
}

// A number past a double's range (the parser reads 1E400 as infinity) as null, as JSON.stringify writes
// it: its own text would not be JSON.
void null_non_finite(boost::json::value& value) {
    if (value.is_double() && !std::isfinite(value.get_double())) {
        value = nullptr;
    } else if (auto* array = value.if_array()) {
        for (auto& element : *array)
            null_non_finite(element);
    } else if (auto* object = value.if_object()) {
        for (auto& member : *object)
            null_non_finite(member.value());
    }
}

// The answer of a reply: its result when `ok` is the value true, else its error text.
expected<std::string, std::string> read_reply(const boost::json::value& reply) {
    if (const auto* text = reply.if_string()) return unexpected(std::string(*text));
    const auto* object = reply.if_object();
    if (object) {
        if (const auto* ok = object->if_contains("ok"); ok && ok->is_bool() && ok->get_bool()) {
            const auto* result = object->if_contains("result");
            if (!result) return std::string("null");
            boost::json::value copy = *result;
            null_non_finite(copy);
            return boost::json::serialize(copy);
        }
        if (const auto* error = object->if_contains("error")) {
            if (const auto* nested = error->if_object()) {
                if (const auto* message = nested->if_contains("message"); message && message->is_string())
                    return unexpected(std::string(message->get_string()));
            } else if (error->is_string()) {
                return unexpected(std::string(error->get_string()));
            }
        }
    }
    return unexpected(std::string("daemon request failed"));
}

}  // namespace

// The one reply a request waits for: a daemon's response object, or the disconnect notice as a string.
struct ReplySlot {
    std::promise<boost::json::value> promise;
};

bool BridgeConnection::send(std::string frame) {
    Push pushed;
    {
        std::lock_guard lock(mutex_);
        pushed = push_locked(frame);
    }
    if (pushed == Push::Queued) wake();
    return pushed == Push::Queued;
}

BridgeConnection::Push BridgeConnection::push_locked(std::string& frame) {
    if (closed_) return Push::Closed;
    if (queue_.size() >= kBridgeQueueFrames || queued_bytes_ + frame.size() > kBridgeQueueBytes)
        return Push::Full;
    queued_bytes_ += frame.size();
    queue_.push_back(std::move(frame));
    return Push::Queued;
}

void BridgeConnection::wake() {
    std::function<void()> wakeup;
    {
        std::lock_guard lock(mutex_);
        wakeup = wakeup_;
    }
    ready_.notify_one();
    if (wakeup) wakeup();
}

std::optional<std::string> BridgeConnection::next_frame(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, wait, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return std::nullopt;
    std::string frame = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= frame.size();
    return frame;
}

void BridgeConnection::set_wakeup(std::function<void()> wakeup) {
    std::lock_guard lock(mutex_);
    wakeup_ = std::move(wakeup);
}

bool BridgeConnection::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::size_t BridgeConnection::queued_frames() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

std::size_t BridgeConnection::pending_requests() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

AddonBridgeHub::Locked AddonBridgeHub::connections() {
    return Locked(mutex_, connections_);
}

std::shared_ptr<BridgeConnection> AddonBridgeHub::register_daemon(std::string addon_id) {
    auto connection = std::make_shared<BridgeConnection>(addon_id);
    {
        std::lock_guard lock(mutex_);
        // The first daemon keeps its addon: a later one cannot take over the requests meant for it.
        if (auto found = connections_.find(addon_id); found != connections_.end() && !found->second->closed())
            return nullptr;
        connections_[addon_id] = connection;
    }
    log()->info("addon bridge: daemon connected for '{}'", addon_id);
    return connection;
}

void AddonBridgeHub::unregister(const std::shared_ptr<BridgeConnection>& connection) {
    {
        std::lock_guard lock(mutex_);
        // A newer connection for the same addon keeps its entry and its requests.
        const auto found = connections_.find(connection->addon_id());
        if (found != connections_.end() && found->second == connection) connections_.erase(found);
    }
    std::map<std::string, std::shared_ptr<ReplySlot>> owed;
    {
        std::lock_guard lock(connection->mutex_);
        connection->closed_ = true;
        connection->queue_.clear();
        connection->queued_bytes_ = 0;
        owed.swap(connection->pending_);
    }
    const std::string notice = disconnected_text(connection->addon_id());
    for (auto& [id, slot] : owed)
        slot->promise.set_value(boost::json::value(notice));
    connection->wake();
    log()->info("addon bridge: daemon disconnected for '{}'", connection->addon_id());
}

AddonBridgeHub::Reply AddonBridgeHub::deliver_reply(BridgeConnection& connection, std::string_view frame) {
    if (frame.size() > kMaxBridgeReplyBytes) return Reply::TooLarge;
    boost::system::error_code ec;
    boost::json::value reply = boost::json::parse(frame, ec);
    if (ec) return Reply::InvalidJson;
    return deliver_parsed(connection, std::move(reply));
}

AddonBridgeHub::Reply AddonBridgeHub::deliver_parsed(BridgeConnection& connection,
                                                     boost::json::value&& reply) {
    const auto* object = reply.if_object();
    const auto* type = object ? object->if_contains("type") : nullptr;
    if (!type || !type->is_string() || type->get_string() != "response") return Reply::NotAResponse;
    const auto* id = object->if_contains("id");
    if (!id || !id->is_string()) return Reply::Unmatched;
    std::shared_ptr<ReplySlot> slot;
    {
        std::lock_guard lock(connection.mutex_);
        const auto found = connection.pending_.find(std::string(id->get_string()));
        if (found == connection.pending_.end()) return Reply::Unmatched;
        slot = std::move(found->second);
        connection.pending_.erase(found);
    }
    slot->promise.set_value(std::move(reply));
    return Reply::Delivered;
}

expected<std::string, std::string> AddonBridgeHub::request(const std::string& addon_id,
                                                           std::string_view payload,
                                                           std::optional<std::chrono::milliseconds> timeout,
                                                           std::uint64_t timeout_seconds) {
    boost::system::error_code ec;
    boost::json::value frame = boost::json::parse(payload, ec);
    if (ec) return unexpected("invalid bridge payload: " + ec.message());
    auto* object = frame.if_object();
    if (!object) return unexpected(std::string("bridge payload must be a JSON object"));

    const std::string id = "req-" + std::to_string(counter_.fetch_add(1));
    (*object)["type"] = "request";
    (*object)["id"] = id;

    std::shared_ptr<BridgeConnection> connection;
    {
        std::lock_guard lock(mutex_);
        const auto found = connections_.find(addon_id);
        if (found != connections_.end()) connection = found->second;
    }
    if (!connection) return unexpected("no daemon connected for addon '" + addon_id + "'");

    std::string action = "none";
    if (const auto* member = object->if_contains("action"))
        action = member->is_string() ? std::string(member->get_string()) : boost::json::serialize(*member);
    std::string text = boost::json::serialize(frame);

    auto slot = std::make_shared<ReplySlot>();
    auto reply = slot->promise.get_future();
    BridgeConnection::Push pushed;
    {
        // Registered before the frame can reach the daemon: its reply always finds the entry.
        std::lock_guard lock(connection->mutex_);
        if (connection->closed_) {
            pushed = BridgeConnection::Push::Closed;
        } else {
            connection->pending_.emplace(id, slot);
            log()->debug("addon bridge: request {} action={} to '{}'", id, action, addon_id);
            pushed = connection->push_locked(text);
            if (pushed != BridgeConnection::Push::Queued) connection->pending_.erase(id);
        }
    }
    if (pushed != BridgeConnection::Push::Queued) {
        // A full queue means a daemon that has stopped reading: treat it as gone for this request.
        return unexpected("daemon connection closed for addon '" + addon_id + "'");
    }
    connection->wake();

    if (timeout) {
        if (reply.wait_for(*timeout) != std::future_status::ready) {
            {
                std::lock_guard lock(connection->mutex_);
                connection->pending_.erase(id);
            }
            // A reply that made it in while the entry was being removed still counts.
            if (reply.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
                return unexpected("daemon request timed out after " + std::to_string(timeout_seconds) +
                                  "s for addon '" + addon_id + "'");
        }
    }
    try {
        return read_reply(reply.get());
    } catch (const std::future_error&) {
        return unexpected(disconnected_text(addon_id));
    }
}

expected<std::string, std::string> read_bridge_reply(std::string_view reply_json) {
    boost::system::error_code ec;
    const boost::json::value reply = boost::json::parse(reply_json, ec);
    if (ec) return unexpected(std::string("daemon request failed"));
    return read_reply(reply);
}

AddonBridgeHub& global_hub() {
    static auto* hub = new AddonBridgeHub;
    return *hub;
}

std::string bridge_answer_text(const expected<std::string, std::string>& outcome) {
    if (outcome) {
        std::string text;
        text.reserve(outcome->size() + 22);
        text.append(R"({"ok":true,"result":)").append(*outcome).append("}");
        return text;
    }
    boost::json::object answer;
    answer["error"] = outcome.error();
    answer["ok"] = false;
    return boost::json::serialize(answer);
}

}  // namespace quarn::server::mcp
