#pragma once
// The control channel of the device's screen-sharing agent: the varint message encoding both ways, the
// messages the server writes (touch, key, text, video size, keyframe, clipboard sync) and the ones it
// reads (error responses, clipboard changes, display notices), the state an agent stream shares, and
// `AgentControl`, the stream's input back-end that writes to the agent.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/expected.hpp"
#include "screen/server/android/screenrecord.hpp"
#include "screen/server/mobile_input.hpp"
#include "screen/server/passthrough/passthrough.hpp"

namespace quarn::screen::server::android {

namespace agent_proto {

// A byte string from the agent longer than this is taken as a broken stream.
inline constexpr std::size_t kMaxBytes = 1u << 20;
inline constexpr std::uint32_t kClipboardMaxLength = 5000;

struct ProtoError {
    enum class Kind { UnexpectedEnd, InvalidVarint, NegativeLength, TooLong, InvalidUtf8, UnknownType };
    Kind kind = Kind::UnexpectedEnd;
    std::int64_t value = 0;  // the length or the type
    std::string message() const;
};

void write_uvarint(std::vector<std::uint8_t>& out, std::uint32_t value);

// Fields from the front of a buffer; UnexpectedEnd when one runs past its end.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    quarn::expected<std::int32_t, ProtoError> read_int32();
    quarn::expected<std::uint8_t, ProtoError> read_byte();
    quarn::expected<std::vector<std::uint8_t>, ProtoError> read_bytes();
    quarn::expected<std::string, ProtoError> read_string();
    std::size_t position() const { return pos_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

// ---- Messages the server writes --------------------------------------------------------------------

struct MotionPointer {
    std::int32_t x = 0, y = 0;  // pixels in the display's natural orientation
    std::uint32_t id = 0;
};
std::vector<std::uint8_t> motion_event(const std::vector<MotionPointer>& pointers, std::uint32_t action);
std::vector<std::uint8_t> key_event(std::uint32_t action, std::uint32_t code);
std::vector<std::uint8_t> text_input(std::string_view utf8);
std::vector<std::uint8_t> set_max_video_resolution(std::uint32_t width, std::uint32_t height);
std::vector<std::uint8_t> request_key_frame();
std::vector<std::uint8_t> start_clipboard_sync(std::string_view utf8);

// ---- Messages the agent writes ---------------------------------------------------------------------

struct ErrorResponse {
    std::int32_t request_id = 0;
    std::string message;
};
struct ClipboardChanged {
    std::string text;
};
struct DisplayAddedOrChanged {
    std::array<std::int32_t, 5> values{};
};
struct DisplayRemoved {
    std::int32_t value = 0;
};
using AgentMessage = std::variant<ErrorResponse, ClipboardChanged, DisplayAddedOrChanged, DisplayRemoved>;

struct Decoded {
    AgentMessage message;
    std::size_t size = 0;  // bytes it took
};
// The message at the front of `bytes`; UnexpectedEnd while it is incomplete.
quarn::expected<Decoded, ProtoError> decode_agent_message(std::span<const std::uint8_t> bytes);

}  // namespace agent_proto

namespace agent {

inline constexpr std::size_t kMaxClipboardQueueBytes = 4u << 20;

// What an agent stream's source, its manager, its readers and every AgentControl share.
struct Shared {
    explicit Shared(std::shared_ptr<std::atomic<bool>> keyframe) : units(std::move(keyframe)) {}

    AuQueue units;

    std::mutex params_mutex;
    passthrough::EncodedStreamParams params;

    struct Geometry {
        std::uint32_t width = 0, height = 0;  // in the display's natural orientation
        std::uint32_t rotation = 0;           // degrees
    };
    std::mutex geometry_mutex;
    Geometry geometry;

    // The sending side of the control socket; -1 between agent sessions. Owned: closed on replacement.
    std::mutex writer_mutex;
    int writer = -1;

    std::mutex clipboard_mutex;
    std::string seed;        // the text last set on the device; its echo is swallowed once
    bool clipboard = false;  // sharing on (fixed at creation)
    std::deque<std::string> device_texts;
    std::size_t device_text_bytes = 0;

    std::atomic<bool> stop{false};

    // Replaces the control writer (closing the old one); -1 removes it.
    void set_writer(int fd);
    ~Shared();
};

// Applies one message from the agent: logs, and queues device clipboard texts for the viewers.
void handle_agent_message(Shared& shared, const agent_proto::AgentMessage& message);

}  // namespace agent

// Writes to the agent: the stream's input back-end and its clipboard bridge.
class AgentControl final : public MobileInputBackend {
public:
    explicit AgentControl(std::shared_ptr<agent::Shared> shared) : shared_(std::move(shared)) {}

    // Written whole under the writer lock; dropped (trace) without a writer; a write error drops the
    // writer until the next agent session.
    void send(const std::vector<std::uint8_t>& message);

    void touch(std::uint8_t phase, std::uint32_t pointer, std::uint16_t x, std::uint16_t y) override;
    void key(std::uint32_t code, bool pressed) override;
    void text(const std::string& text) override;
    void set_frame_size(std::uint32_t width, std::uint32_t height) override;

    // A viewer's clipboard (and each new agent session's seed): the device reports changes from now on.
    void start_clipboard_sync(const std::string& text);

private:
    std::shared_ptr<agent::Shared> shared_;
    std::mutex mutex_;  // the pointers, the fallback size and the warn-once flags
    std::map<std::uint32_t, std::pair<std::int32_t, std::int32_t>> pointers_;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> fallback_;
    bool warned_geometry_ = false;
    bool warned_pointers_ = false;
};

}  // namespace quarn::screen::server::android
