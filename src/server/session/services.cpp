#include "server/session/services.hpp"

#include <sys/stat.h>

#include <algorithm>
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
    std::size_t sequence_bytes = 0;
    bool receiver_alive = true;
};

namespace {

using Queue = std::deque<ObserverCommand>;

std::size_t output_bytes_of(const ObserverCommand& command) {
    const auto* output = std::get_if<observer_command::Output>(&command);
    return output ? output->data.size() : 0;
}

std::size_t sequence_bytes_of(const ObserverCommand& command) {
    const auto* sequence = std::get_if<observer_command::Sequence>(&command);
    return sequence ? kObserverSequenceCost + sequence->kind.size() + sequence->first.size() +
                          sequence->rest.size()
                    : 0;
}

bool is_output_or_sequence(const ObserverCommand& command) {
    return std::holds_alternative<observer_command::Output>(command) ||
           std::holds_alternative<observer_command::Sequence>(command);
}

// Past a bound, a lagging observer's queue is resynchronised in one walk. Sequences: the newest within
// half their bound stay. Output: within each run of output and sequence commands, the output becomes one
// command at the place of the run's newest, counting every batch; the newest half of the output bound is
// shared out from the newest run back, so older runs may keep only their count. Other commands (input,
// the observer's own) keep their place and are never crossed, since they judge output by its revision.
// Halving the bounds makes the walk rare.
void resynchronise(ObserverMailbox& box) {
    Queue& queue = box.queue;
    std::vector<bool> keep(queue.size(), true);
    std::size_t sequences = 0;
    for (std::size_t i = queue.size(); i-- > 0;) {
        const std::size_t cost = sequence_bytes_of(queue[i]);
        if (cost == 0) continue;
        if (sequences + cost > kObserverSequenceBytes / 2)
            keep[i] = false;
        else
            sequences += cost;
    }
    // Each run's output merged, newest run first, within what is left of the output budget.
    std::size_t budget = kObserverOutputTail / 2;
    std::size_t end = queue.size();
    while (end > 0) {
        std::size_t begin = end;
        while (begin > 0 && is_output_or_sequence(queue[begin - 1]))
            --begin;
        std::optional<std::size_t> newest;
        OutputTail merged;
        for (std::size_t i = begin; i < end; ++i) {
            auto* output = std::get_if<observer_command::Output>(&queue[i]);
            if (!output) continue;
            merged.append(std::move(output->data), kObserverOutputTail);
            if (newest) keep[*newest] = false;
            newest = i;
        }
        if (newest) {
            merged.append(OutputTail(), std::min(budget, merged.size()));
            budget -= merged.size();
            std::get<observer_command::Output>(queue[*newest]).data = std::move(merged);
        }
        end = begin == end ? end - 1 : begin;
    }
    Queue kept;
    box.output_bytes = 0;
    box.sequence_bytes = 0;
    for (std::size_t i = 0; i < queue.size(); ++i) {
        if (!keep[i]) continue;
        box.output_bytes += output_bytes_of(queue[i]);
        box.sequence_bytes += sequence_bytes_of(queue[i]);
        kept.push_back(std::move(queue[i]));
    }
    queue.swap(kept);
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
            if (box_->output_bytes > kObserverOutputTail) resynchronise(*box_);
            return true;
        }
        box_->output_bytes += output_bytes_of(command);
        box_->sequence_bytes += sequence_bytes_of(command);
        ring = box_->queue.empty();
        box_->queue.push_back(std::move(command));
        if (box_->output_bytes > kObserverOutputTail || box_->sequence_bytes > kObserverSequenceBytes)
            resynchronise(*box_);
    }
    // One ring per empty-to-queued change wakes a waiting receiver; extra rings are harmless. The
    // observer is never urgent: from a worker it runs once that worker's current handler returns (after
    // the keystroke or echo that sent this), rather than waking another worker.
    if (ring) (void)bell_.send_deferred(std::monostate{});
    return true;
}

std::size_t ObserverSender::queued_output_bytes() const {
    if (!box_) return 0;
    std::lock_guard lock(box_->mutex);
    return box_->output_bytes;
}

std::size_t ObserverSender::queued_sequence_bytes() const {
    if (!box_) return 0;
    std::lock_guard lock(box_->mutex);
    return box_->sequence_bytes;
}

ObserverReceiver::~ObserverReceiver() {
    if (!box_) return;
    std::deque<ObserverCommand> dropped;
    {
        std::lock_guard lock(box_->mutex);
        box_->receiver_alive = false;
        dropped.swap(box_->queue);
        box_->output_bytes = 0;
        box_->sequence_bytes = 0;
    }
}

std::optional<ObserverCommand> ObserverReceiver::try_receive() {
    std::lock_guard lock(box_->mutex);
    if (box_->queue.empty()) return std::nullopt;
    std::optional<ObserverCommand> command(std::move(box_->queue.front()));
    box_->queue.pop_front();
    box_->output_bytes -= output_bytes_of(*command);
    box_->sequence_bytes -= sequence_bytes_of(*command);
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
