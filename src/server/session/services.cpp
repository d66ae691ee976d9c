#include "server/session/services.hpp"

#include <sys/stat.h>

#include <deque>
#include <mutex>

#include "server/config/types.hpp"

namespace quarn::server::session {

OutputTail::OutputTail(std::shared_ptr<const Bytes> batch) : batches_(1) {
    if (!batch || batch->empty()) return;
    size_ = batch->size();
    parts_.push_back(Part{std::move(batch), 0});
}

void OutputTail::append(OutputTail&& later, std::size_t limit) {
    batches_ += later.batches_;
    size_ += later.size_;
    for (auto& part : later.parts_)
        parts_.push_back(std::move(part));
    // Whole batches go first; the rest of the excess is cut from the oldest kept one.
    std::size_t dropped = 0;
    while (size_ > limit && dropped < parts_.size()) {
        const std::size_t bytes = parts_[dropped].bytes->size() - parts_[dropped].from;
        if (bytes > size_ - limit) break;
        size_ -= bytes;
        ++dropped;
    }
    parts_.erase(parts_.begin(), parts_.begin() + static_cast<std::ptrdiff_t>(dropped));
    if (size_ > limit) {
        parts_.front().from += size_ - limit;
        size_ = limit;
    }
}

std::string OutputTail::text() const {
    std::string out;
    out.reserve(size_);
    for (const auto& part : parts_)
        out.append(reinterpret_cast<const char*>(part.bytes->data()) + part.from,
                   part.bytes->size() - part.from);
    return out;
}

struct ObserverMailbox {
    std::mutex mutex;
    std::deque<ObserverCommand> queue;
    std::size_t output_bytes = 0;
    bool receiver_alive = true;
};

namespace {

std::size_t output_bytes_of(const ObserverCommand& command) {
    const auto* output = std::get_if<observer_command::Output>(&command);
    return output ? output->data.size() : 0;
}

}  // namespace

bool ObserverSender::send(ObserverCommand command) const {
    if (!box_) return false;
    bool ring = false;
    {
        std::lock_guard lock(box_->mutex);
        if (!box_->receiver_alive) return false;
        auto* next = std::get_if<observer_command::Output>(&command);
        auto* last = next && !box_->queue.empty() ? std::get_if<observer_command::Output>(&box_->queue.back())
                                                  : nullptr;
        if (last) {
            box_->output_bytes -= last->data.size();
            last->state = std::move(next->state);
            last->data.append(std::move(next->data), kObserverOutputTail);
            box_->output_bytes += last->data.size();
            return true;
        }
        box_->output_bytes += output_bytes_of(command);
        ring = box_->queue.empty();
        box_->queue.push_back(std::move(command));
    }
    // One ring per empty-to-queued change wakes a waiting receiver; extra rings are harmless.
    if (ring) (void)bell_.send(std::monostate{});
    return true;
}

std::size_t ObserverSender::queued_output_bytes() const {
    if (!box_) return 0;
    std::lock_guard lock(box_->mutex);
    return box_->output_bytes;
}

ObserverReceiver::~ObserverReceiver() {
    if (!box_) return;
    std::deque<ObserverCommand> dropped;
    {
        std::lock_guard lock(box_->mutex);
        box_->receiver_alive = false;
        dropped.swap(box_->queue);
        box_->output_bytes = 0;
    }
}

std::optional<ObserverCommand> ObserverReceiver::try_receive() {
    std::lock_guard lock(box_->mutex);
    if (box_->queue.empty()) return std::nullopt;
    std::optional<ObserverCommand> command(std::move(box_->queue.front()));
    box_->queue.pop_front();
    box_->output_bytes -= output_bytes_of(*command);
    return command;
}

Async<std::optional<ObserverCommand>> ObserverReceiver::receive() {
    for (;;) {
        if (auto command = try_receive()) co_return command;
        // Empty: wait for a ring; once the senders are gone, a last look drains a racing send.
        if (!co_await bell_.receive()) co_return try_receive();
    }
}

std::optional<ObserverCommand> ObserverReceiver::receive_blocking() {
    for (;;) {
        if (auto command = try_receive()) return command;
        if (!bell_.receive_blocking()) return try_receive();
    }
}

std::size_t ObserverReceiver::queued_output_bytes() const {
    std::lock_guard lock(box_->mutex);
    return box_->output_bytes;
}

std::pair<ObserverSender, ObserverReceiver> make_observer_channel() {
    auto [bell_sender, bell_receiver] = common::async::make_unbounded_channel<std::monostate>();
    auto box = std::make_shared<ObserverMailbox>();
    ObserverSender sender;
    sender.box_ = box;
    sender.bell_ = std::move(bell_sender);
    ObserverReceiver receiver;
    receiver.box_ = std::move(box);
    receiver.bell_ = std::move(bell_receiver);
    return {std::move(sender), std::move(receiver)};
}

bool command_is_available(std::string_view name, const std::optional<std::string>& search_path) {
    if (!search_path || name.empty()) return false;
    std::string_view rest = *search_path;
    for (;;) {
        const auto colon = rest.find(':');
        const std::string_view entry = rest.substr(0, colon);
        if (!entry.empty()) {
            std::string candidate(entry);
            if (candidate.back() != '/') candidate += '/';
            candidate += name;
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
        }
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

core::McpCommandTarget mcp_command_target_for_app(std::string_view executable, const config::McpConfig& mcp) {
    for (const auto& [key, entry] : mcp.templates) {
        if (entry.executable != executable && key != executable) continue;
        std::string_view command = entry.command_template;
        while (!command.empty() && (command.front() == ' ' || command.front() == '\t' ||
                                    command.front() == '\n' || command.front() == '\r'))
            command.remove_prefix(1);
        return command.starts_with("{executable}") ? core::McpCommandTarget::Terminal
                                                   : core::McpCommandTarget::InApp;
    }
    return core::McpCommandTarget::Terminal;
}

}  // namespace quarn::server::session
