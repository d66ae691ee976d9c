#include "core/protocol/message.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "core/json/codec.hpp"
#include "core/protocol/kind_ops.hpp"

namespace quarn::core::protocol {

namespace {

constexpr std::array<std::string_view, kMessageKindCount> kNames = [] {
    std::array<std::string_view, kMessageKindCount> names{};
    for (std::size_t i = 0; i < names.size(); ++i)
        names[i] = kKindFacts[i].name;
    return names;
}();

// Names sorted for lookup, each with its kind's index.
const std::vector<std::pair<std::string_view, int>>& sorted_names() {
    static const auto names = [] {
        std::vector<std::pair<std::string_view, int>> v;
        v.reserve(kNames.size());
        for (std::size_t i = 0; i < kNames.size(); ++i)
            v.emplace_back(kNames[i], static_cast<int>(i));
        std::sort(v.begin(), v.end());
        return v;
    }();
    return names;
}

int find_kind(std::string_view name) {
    const auto& names = sorted_names();
    auto it = std::lower_bound(names.begin(), names.end(), name,
                               [](const auto& entry, std::string_view n) { return entry.first < n; });
    return it != names.end() && it->first == name ? it->second : -1;
}

const std::array<json::Shape, kMessageKindCount>& kind_shapes() {
    static const auto shapes = [] {
        std::array<json::Shape, kMessageKindCount> s{};
        for (std::size_t i = 0; i < s.size(); ++i)
            s[i] = detail::kKindOps[i]->shape;
        return s;
    }();
    return shapes;
}

bool read_message(json::Reader& r, Message& out) {
    const json::Token t = r.peek();
    if (t == json::Token::Eof) return r.fail_invalid_type("a message");  // "EOF while parsing a value"
    if (t != json::Token::String && t != json::Token::Object) return r.fail_here("expected value");
    bool payload = false;
    const int index =
        json::begin_external(r, json::ExternalUnion{"Message", kNames, kind_shapes(), &find_kind}, payload);
    if (index < 0) return false;
    const auto kind = static_cast<MessageKind>(index);
    if (!payload) {
        out = MessageAccess::unit(kind);
        return true;
    }
    if (!detail::ops_of(kind).read(r, out)) return false;
    return json::finish_external(r);
}

quarn::expected<Message, MessageError> parse(std::string_view text) {
    json::Reader r(text);
    Message out = MessageAccess::unit(MessageKind::Ping);
    if (read_message(r, out) && !r.at_end()) r.fail_here("trailing characters");
    if (r.failed()) {
        return quarn::unexpected(
            MessageError{"Failed to deserialize message: " + r.error().message(), r.error()});
    }
    return out;
}

}  // namespace

Message::Message(const Message& other)
    : kind_(other.kind_), payload_(detail::ops_of(other.kind_).clone(other.payload_)) {}

Message::Message(Message&& other) noexcept
    : kind_(other.kind_), payload_(other.payload_), shares_(other.shares_) {
    other.kind_ = MessageKind::Ping;
    other.payload_ = nullptr;
    other.shares_ = nullptr;
}

Message& Message::operator=(const Message& other) {
    if (this != &other) {
        Message copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Message& Message::operator=(Message&& other) noexcept {
    if (this != &other) {
        release();
        kind_ = other.kind_;
        payload_ = other.payload_;
        shares_ = other.shares_;
        other.kind_ = MessageKind::Ping;
        other.payload_ = nullptr;
        other.shares_ = nullptr;
    }
    return *this;
}

Message::~Message() {
    release();
}

void Message::release() noexcept {
    if (shares_) {
        if (shares_->fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        delete shares_;
        shares_ = nullptr;
    }
    if (payload_) detail::ops_of(kind_).destroy(payload_);
}

Message Message::share() {
    Message other(UnitTag{}, kind_);
    if (!payload_) return other;
    if (!shares_) shares_ = new std::atomic<std::uint32_t>(1);
    shares_->fetch_add(1, std::memory_order_relaxed);
    other.payload_ = payload_;
    other.shares_ = shares_;
    return other;
}

void Message::unshare() {
    if (shares_->load(std::memory_order_acquire) == 1) {
        // The others are gone: the payload is this message's alone again.
        delete shares_;
        shares_ = nullptr;
        return;
    }
    void* own = detail::ops_of(kind_).clone(payload_);
    release();
    payload_ = own;
    shares_ = nullptr;
}

std::string_view Message::msg_name() const noexcept {
    return message_kind_name(kind_);
}

bool operator==(const Message& a, const Message& b) {
    return a.kind_ == b.kind_ && detail::ops_of(a.kind_).equal(a.payload_, b.payload_);
}

quarn::expected<Message, MessageError> Message::from_text(std::string_view text) {
    return parse(text);
}

quarn::expected<Message, MessageError> Message::deserialize(std::span<const std::uint8_t> bytes) {
    // The reader checks UTF-8 inside strings for both forms; bytes only differ in their type.
    return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

quarn::expected<std::string, MessageError> Message::to_text() const {
    std::string out;
    json::Writer w(out);
    const auto& ops = detail::ops_of(kind_);
    if (ops.shape == json::Shape::Unit) {
        w.string(msg_name());
    } else {
        w.begin_object();
        w.key(msg_name());
        ops.write(w, payload_);
        w.end_object();
    }
    if (w.failed()) return quarn::unexpected(MessageError{"Failed to serialize message: " + w.error(), {}});
    return out;
}

std::string Message::debug_text() const {
    const auto& ops = detail::ops_of(kind_);
    if (ops.shape == json::Shape::Unit) return std::string(msg_name());
    std::string out;
    ops.debug(out, payload_);
    return out;
}

}  // namespace quarn::core::protocol
