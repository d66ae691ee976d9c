/*
 * Encodes outgoing control messages for the device agent, decodes the agent's replies, and applies
 * both to the state in Shared. AgentControl turns touches, keys and text into byte vectors through
 * the builders in agent_proto, then writes them to the socket that Shared owns. In the other
 * direction, decode_agent_message reads one message through Reader, and handle_agent_message logs
 * it or queues its clipboard text. The clipboard seed links the two directions:
 * start_clipboard_sync stores it and the receiving side compares against it. Writer, geometry and
 * clipboard have separate mutexes, and a message is dropped while no writer is set.
 */
#include "screen/server/android/agent_proto.hpp"

#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "core/utf8.hpp"
#include "screen/server/logging.hpp"

namespace quarn::screen::server::android {

namespace agent_proto {

namespace {

// These numbers go over the wire as the first varint of a message, so they can't be renumbered.
// The builders below write those up to 10, and decode_agent_message accepts those from 21. The
// enum is unscoped so that its values pass to write_uvarint without a cast.
enum Type : std::uint32_t {
    kMotionEvent = 1,
    kKeyEvent = 2,
    kTextInput = 3,
    kSetMaxVideoResolution = 6,
    kRequestKeyFrame = 7,
    kStartClipboardSync = 10,
    kErrorResponse = 21,
    kClipboardChanged = 23,
    kDisplayAddedOrChanged = 26,
    kDisplayRemoved = 27,
};

// The result converts to the error side of any expected with a ProtoError, so readers of different
// types can share it. The value matters only for the kinds whose message prints it.
quarn::unexpected<ProtoError> fail(ProtoError::Kind kind, std::int64_t value = 0) {
    return quarn::unexpected(ProtoError{kind, value});
}

// The UTF-16 code units of valid UTF-8 text.
std::vector<std::uint16_t> utf16_units(std::string_view utf8) {
    const std::string text = core::lossy_utf8(utf8);
    std::vector<std::uint16_t> out;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        // The lead byte gives the sequence length. The tests run from the highest range down
        // because a byte of 0xF0 or more would also pass the lower ones.
        char32_t c = p[i];
        std::size_t n = 1;
        if (c >= 0xF0) {
            c &= 0x07;
            n = 4;
        } else if (c >= 0xE0) {
            c &= 0x0F;
            n = 3;
        } else if (c >= 0xC0) {
            c &= 0x1F;
            n = 2;
        }
        // Each continuation byte adds six bits. The bound on i + k keeps the loop inside the text
        // even if the last sequence is cut short.
        for (std::size_t k = 1; k < n && i + k < text.size(); ++k)
            c = (c << 6) | (p[i + k] & 0x3F);
        i += n;
        // Code points past 16 bits become a surrogate pair. For U+1F600 the remainder is 0xF600,
        // whose top bits 0x3D give 0xD83D and whose low ten bits 0x200 give 0xDE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<std::uint16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<std::uint16_t>(c));
        }
    }
    return out;
}

}  // namespace

std::string ProtoError::message() const {
    switch (kind) {
        case Kind::UnexpectedEnd:
            return "unexpected end of input";
        case Kind::InvalidVarint:
            return "invalid varint (too long or overflowing)";
        case Kind::NegativeLength:
            return "negative length " + std::to_string(value);
        case Kind::TooLong:
            return "byte string of " + std::to_string(value) + " bytes exceeds the limit of " +
                   std::to_string(kMaxBytes);
        case Kind::InvalidUtf8:
            return "invalid UTF-8 string data";
        case Kind::UnknownType:
            return "unknown control message type " + std::to_string(value);
    }
    // Reached only by a kind outside the enumerators, since each case above returns.
    return "unknown error";
}

// Seven bits go into each byte, lowest group first, with the top bit set while more follow. 300
// becomes 0xAC 0x02, and 0 still takes one byte. A negative number cast to unsigned takes the full
// five bytes.
void write_uvarint(std::vector<std::uint8_t>& out, std::uint32_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

// Rebuilds the value from seven-bit groups, lowest first: 0xAC 0x02 gives 44 + (2 << 7) = 300. The
// position moves with each byte taken, so after a failure the reader stands inside the varint and
// can't simply be asked again.
quarn::expected<std::int32_t, ProtoError> Reader::read_int32() {
    std::uint32_t value = 0;
    for (int i = 0; i < 5; ++i) {
        if (pos_ >= bytes_.size()) return fail(ProtoError::Kind::UnexpectedEnd);
        const std::uint8_t b = bytes_[pos_++];
        // The fifth byte holds the top 4 bits and ends the varint.
        if (i == 4 && (b & 0xF0) != 0) return fail(ProtoError::Kind::InvalidVarint);
        value |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0) return static_cast<std::int32_t>(value);
    }
    return fail(ProtoError::Kind::InvalidVarint);
}

quarn::expected<std::uint8_t, ProtoError> Reader::read_byte() {
    if (pos_ >= bytes_.size()) return fail(ProtoError::Kind::UnexpectedEnd);
    return bytes_[pos_++];
}

// Reads a varint length and then that many bytes. The position passes the bytes only on success,
// though the length itself is already consumed when a later check fails.
quarn::expected<std::vector<std::uint8_t>, ProtoError> Reader::read_bytes() {
    const auto length = read_int32();
    if (!length) return quarn::unexpected(length.error());
    // Must come before the cast to size_t, which would turn a negative length into a huge one and
    // report it as too long.
    if (*length < 0) return fail(ProtoError::Kind::NegativeLength, *length);
    // Refused before waiting for the bytes: a claimed length never decides how much is buffered.
    if (static_cast<std::size_t>(*length) > kMaxBytes) return fail(ProtoError::Kind::TooLong, *length);
    const auto n = static_cast<std::size_t>(*length);
    // Compares with what is left instead of adding n to the position. The subtraction can't wrap
    // because the position never passes the end.
    if (bytes_.size() - pos_ < n) return fail(ProtoError::Kind::UnexpectedEnd);
    std::vector<std::uint8_t> out(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                  bytes_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return out;
}

quarn::expected<std::string, ProtoError> Reader::read_string() {
    auto bytes = read_bytes();
    if (!bytes) return quarn::unexpected(bytes.error());
    std::string text(bytes->begin(), bytes->end());
    if (!core::valid_utf8(text)) return fail(ProtoError::Kind::InvalidUtf8);
    return text;
}

// Writes the type, the pointer count, four varints per pointer, the action, and the closing zeros.
// The agent gets the complete list of pointers in each event, not just the one that changed.
std::vector<std::uint8_t> motion_event(const std::vector<MotionPointer>& pointers, std::uint32_t action) {
    std::vector<std::uint8_t> out;
    write_uvarint(out, kMotionEvent);
    write_uvarint(out, static_cast<std::uint32_t>(pointers.size()));
    for (const auto& p : pointers) {
        write_uvarint(out, static_cast<std::uint32_t>(p.x));
        write_uvarint(out, static_cast<std::uint32_t>(p.y));
        write_uvarint(out, p.id);
        write_uvarint(out, 0);  // no axis values
    }
    write_uvarint(out, action);
    for (int i = 0; i < 3; ++i)
        write_uvarint(out, 0);
    out.push_back(0);
    return out;
}

std::vector<std::uint8_t> key_event(std::uint32_t action, std::uint32_t code) {
    std::vector<std::uint8_t> out;
    write_uvarint(out, kKeyEvent);
    write_uvarint(out, action);
    write_uvarint(out, code);
    write_uvarint(out, 0);  // meta state
    return out;
}

// The length counts UTF-16 units, not bytes, and is sent one higher than the count. "hi" is
// written as 3, 3, 104, 105: the type, 2 + 1, and the two units. Empty text sends a bare 0 as its
// length.
std::vector<std::uint8_t> text_input(std::string_view utf8) {
    std::vector<std::uint8_t> out;
    write_uvarint(out, kTextInput);
    const auto units = utf16_units(utf8);
    if (units.empty()) {
        write_uvarint(out, 0);
        return out;
    }
    write_uvarint(out, static_cast<std::uint32_t>(units.size() + 1));
    for (const auto u : units)
        write_uvarint(out, u);
    return out;
}

std::vector<std::uint8_t> set_max_video_resolution(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> out;
    write_uvarint(out, kSetMaxVideoResolution);
    write_uvarint(out, 0);
    write_uvarint(out, width);
    write_uvarint(out, height);
    return out;
}

std::vector<std::uint8_t> request_key_frame() {
    std::vector<std::uint8_t> out;
    write_uvarint(out, kRequestKeyFrame);
    write_uvarint(out, 0);
    return out;
}

// Unlike text_input, the text goes out as raw UTF-8 bytes with its exact byte length, and with no
// check of its encoding here.
std::vector<std::uint8_t> start_clipboard_sync(std::string_view utf8) {
    std::vector<std::uint8_t> out;
    write_uvarint(out, kStartClipboardSync);
    write_uvarint(out, kClipboardMaxLength);
    write_uvarint(out, static_cast<std::uint32_t>(utf8.size()));
    out.insert(out.end(), utf8.begin(), utf8.end());
    return out;
}

// Decodes one message from the front of the bytes and returns it with the number of bytes used, so
// the caller can continue after it. Each call starts from a fresh Reader, so input that ended
// early can be decoded again from the same start once more bytes have arrived.
quarn::expected<Decoded, ProtoError> decode_agent_message(std::span<const std::uint8_t> bytes) {
    Reader r(bytes);
    const auto type = r.read_int32();
    if (!type) return quarn::unexpected(type.error());
    // Called after the last field has been read, because the position it records is the length of
    // the whole message.
    auto done = [&](AgentMessage m) { return Decoded{std::move(m), r.position()}; };
    switch (*type) {
        case kErrorResponse: {
            const auto id = r.read_int32();
            if (!id) return quarn::unexpected(id.error());
            auto text = r.read_string();
            if (!text) return quarn::unexpected(text.error());
            return done(ErrorResponse{*id, std::move(*text)});
        }
        case kClipboardChanged: {
            auto text = r.read_string();
            if (!text) return quarn::unexpected(text.error());
            return done(ClipboardChanged{std::move(*text)});
        }
        case kDisplayAddedOrChanged: {
            DisplayAddedOrChanged m;
            for (auto& v : m.values) {
                const auto x = r.read_int32();
                if (!x) return quarn::unexpected(x.error());
                v = *x;
            }
            return done(m);
        }
        case kDisplayRemoved: {
            const auto x = r.read_int32();
            if (!x) return quarn::unexpected(x.error());
            return done(DisplayRemoved{*x});
        }
        // The layout has no overall message length, so an unknown type can't be stepped over and
        // decoding ends with an error.
        default:
            return fail(ProtoError::Kind::UnknownType, *type);
    }
}

}  // namespace agent_proto

namespace agent {

// Takes ownership of the descriptor and closes the one held before; a negative value just
// disconnects. The lock keeps a send in progress from having its descriptor closed under it. Don't
// pass the descriptor already held, as it would be closed and then stored.
void Shared::set_writer(int fd) {
    std::lock_guard lock(writer_mutex);
    if (writer >= 0) ::close(writer);
    writer = fd;
}

Shared::~Shared() {
    if (writer >= 0) ::close(writer);
}

void handle_agent_message(Shared& shared, const agent_proto::AgentMessage& message) {
    auto log = logging::log();
    if (const auto* e = std::get_if<agent_proto::ErrorResponse>(&message)) {
        if (log) log->warn("agent error response: {} request_id={}", e->message, e->request_id);
    } else if (const auto* d = std::get_if<agent_proto::DisplayAddedOrChanged>(&message)) {
        if (log)
            log->debug("agent display added/changed {} {} {} {} {}", d->values[0], d->values[1], d->values[2],
                       d->values[3], d->values[4]);
    } else if (const auto* r = std::get_if<agent_proto::DisplayRemoved>(&message)) {
        if (log) log->debug("agent display removed {}", r->value);
    } else if (const auto* c = std::get_if<agent_proto::ClipboardChanged>(&message)) {
        // Empty text is not passed on and leaves the seed untouched.
        if (c->text.empty()) return;
        std::lock_guard lock(shared.clipboard_mutex);
        // Text equal to the seed is the host's own clipboard coming back, so it isn't queued for
        // clients. Clearing the seed makes this work once: the same text copied again on the
        // device later is delivered.
        if (!shared.seed.empty() && shared.seed == c->text) {
            shared.seed.clear();
            if (log) log->debug("agent clipboard echo of the host seed swallowed");
            return;
        }
        if (log) log->debug("agent clipboard changed → clients");
        shared.device_texts.push_back(c->text);
        // This count must equal the summed sizes of the queued texts, so code that removes texts
        // has to lower it too. The trim below keeps the newest text even if it alone exceeds the
        // limit.
        shared.device_text_bytes += c->text.size();
        // Bounded: a device that changes its clipboard faster than viewers take it loses the oldest.
        while (shared.device_text_bytes > kMaxClipboardQueueBytes && shared.device_texts.size() > 1) {
            shared.device_text_bytes -= shared.device_texts.front().size();
            shared.device_texts.pop_front();
        }
    }
}

}  // namespace agent

// The lock is held for the whole message so that bytes of two messages can't mix on the socket.
void AgentControl::send(const std::vector<std::uint8_t>& message) {
    auto log = logging::log();
    std::lock_guard lock(shared_->writer_mutex);
    if (shared_->writer < 0) {
        if (log) log->trace("agent control channel not connected, message dropped");
        return;
    }
    std::size_t done = 0;
    while (done < message.size()) {
        // The socket may accept only part of the message, so the loop continues from the bytes
        // already done. MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE
        // that would end the process.
        const auto n = ::send(shared_->writer, message.data() + done, message.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (log)
                log->warn("agent control write failed ({}); dropping the writer until respawn",
                          n < 0 ? std::strerror(errno) : "nothing written");
            ::close(shared_->writer);
            // A message may have been cut in the middle, and anything written after it would be
            // misread. Later messages are therefore dropped until set_writer supplies a new
            // connection.
            shared_->writer = -1;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

// Maps a position of 0 to 32767 on the picture as shown to pixels of the unrotated display,
// updates the set of held pointers and sends the event. Phase 0 is down, 1 is up, and other values
// count as a move.
void AgentControl::touch(std::uint8_t phase, std::uint32_t pointer, std::uint16_t x, std::uint16_t y) {
    agent::Shared::Geometry g;
    {
        std::lock_guard lock(shared_->geometry_mutex);
        g = shared_->geometry;
    }
    // Guards the pointers, the fallback size and the warning flags. It stays held through send, so
    // events leave in the order the pointer set changed. send takes the writer mutex inside it, so
    // code holding that one must not take this.
    std::lock_guard lock(mutex_);
    double frame_w = 0, frame_h = 0;
    std::uint32_t r = 0;
    if (g.width != 0 && g.height != 0) {
        // At 90 or 270 degrees the picture is shown sideways, so width and height swap before
        // scaling. With the fallback size the rotation stays 0 and no turn is applied.
        r = g.rotation % 360;
        const bool turned = r == 90 || r == 270;
        frame_w = turned ? g.height : g.width;
        frame_h = turned ? g.width : g.height;
    } else if (fallback_) {
        frame_w = fallback_->first;
        frame_h = fallback_->second;
    } else {
        if (!warned_geometry_)
            if (auto log = logging::log()) log->warn("agent touch ignored: display geometry not known yet");
        warned_geometry_ = true;
        return;
    }
    const auto px = static_cast<std::int32_t>(std::round(x / 32767.0 * frame_w));
    const auto py = static_cast<std::int32_t>(std::round(y / 32767.0 * frame_h));
    const auto w = static_cast<std::int32_t>(g.width), h = static_cast<std::int32_t>(g.height);
    std::pair<std::int32_t, std::int32_t> pos{px, py};
    // Turns the point back to the unrotated display. On a 1080 × 2400 display at 90 degrees, the
    // shown picture's top left corner (0, 0) becomes (1079, 0), the top right of the upright
    // display.
    if (r == 90) pos = {w - 1 - py, px};
    if (r == 180) pos = {w - 1 - px, h - 1 - py};
    if (r == 270) pos = {py, h - 1 - px};

    auto event = [&](std::uint32_t action) {
        std::vector<agent_proto::MotionPointer> list;
        for (const auto& [id, p] : pointers_)
            list.push_back({p.first, p.second, id});
        return agent_proto::motion_event(list, action);
    };
    // The pointers are kept sorted by id, and event lists them in that order, so this index
    // matches the pointer's place in the message.
    auto index_of = [&](std::uint32_t id) {
        return static_cast<std::uint32_t>(std::distance(pointers_.begin(), pointers_.lower_bound(id)));
    };
    std::vector<std::uint8_t> message;
    if (phase == 0) {
        // A refused contact isn't recorded, so its later moves and lift are dropped by the
        // contains checks below.
        if (pointers_.size() >= 2 && !pointers_.contains(pointer)) {
            if (!warned_pointers_)
                if (auto log = logging::log())
                    log->warn("agent multi-touch is limited to 2 pointers; extra contacts are dropped");
            warned_pointers_ = true;
            return;
        }
        pointers_[pointer] = pos;
        // The first contact is Android's plain down, 0. A further one is pointer-down, 5, with its
        // index in the next byte up: index 1 gives 5 + 256 = 261.
        message = event(pointers_.size() == 1 ? 0 : 5 + 256 * index_of(pointer));
    } else if (phase == 1) {
        if (!pointers_.contains(pointer)) return;
        pointers_[pointer] = pos;
        // The event is built before the erase because the lifted pointer must still be in the
        // list. The last contact sends 1; with another still held it is 6 plus 256 times the
        // index.
        message = event(pointers_.size() == 1 ? 1 : 6 + 256 * index_of(pointer));
        pointers_.erase(pointer);
    } else {
        if (!pointers_.contains(pointer)) return;
        pointers_[pointer] = pos;
        message = event(2);
    }
    send(message);
}

// 0 is Android's key-down action and 1 its key-up, so a full key press takes two calls.
void AgentControl::key(std::uint32_t code, bool pressed) {
    send(agent_proto::key_event(pressed ? 0 : 1, code));
}

void AgentControl::text(const std::string& text) {
    if (text.empty()) return;
    send(agent_proto::text_input(text));
}

// The fallback serves touches only while the shared geometry has a zero side. A zero size is
// ignored and leaves the earlier fallback in place.
void AgentControl::set_frame_size(std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0) return;
    std::lock_guard lock(mutex_);
    fallback_ = std::pair{width, height};
}

void AgentControl::start_clipboard_sync(const std::string& text) {
    {
        // The seed is stored before the message goes out, so an echo that returns at once already
        // finds it. The clipboard lock is released before send takes the writer lock, so the two
        // are not nested here.
        std::lock_guard lock(shared_->clipboard_mutex);
        shared_->seed = text;
    }
    send(agent_proto::start_clipboard_sync(text));
}

}  // namespace quarn::screen::server::android
