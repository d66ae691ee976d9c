#pragma once
// Viewer input for an Android device without the screen-sharing agent: touches, keys, text and scroll
// become the device's `input` shell commands, written as lines into one long-lived `adb shell` so that
// an event costs a line on an open pipe, not a process. A writer thread owns the shell and starts it
// again when it dies. Also the key tables both Android back-ends use.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/expected.hpp"
#include "screen/server/mobile_input.hpp"

namespace quarn::screen::server::android {

std::optional<std::uint32_t> vk_to_android_keycode(std::uint32_t vk);
std::optional<std::uint32_t> hid_to_android_keycode(std::uint32_t usage);

// "input swipe <x0> <y0> <x1> <y1> 50".
std::string swipe_line(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1);

// One command line for the device's shell, with what the queue needs to thin drags.
struct InputLine {
    enum class Kind : std::uint8_t { Other, Segment, End };
    std::string text;
    Kind kind = Kind::Other;
    std::uint64_t gesture = 0;                    // for Segment and End
    std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // for swipes
    bool swipe = false;
};

// The `input` lines for events. Every argument is single-quoted for the device's sh, so text arrives
// as text: a line feed becomes the Enter key, a tab the Tab key, other control characters are dropped.
class Translator {
public:
    using Now = std::function<std::chrono::steady_clock::time_point()>;
    explicit Translator(Now now = [] { return std::chrono::steady_clock::now(); }) : now_(std::move(now)) {}

    void set_frame_size(std::uint32_t width, std::uint32_t height);
    std::vector<InputLine> touch(std::uint8_t phase, std::uint32_t pointer, std::uint16_t x, std::uint16_t y);
    std::vector<InputLine> key(std::uint32_t code, bool pressed);
    std::vector<InputLine> text(std::string_view text);
    std::vector<InputLine> scroll(std::int16_t dx, std::int16_t dy);

private:
    struct Gesture {
        std::uint32_t pointer = 0;
        std::uint64_t id = 0;
        std::chrono::steady_clock::time_point segment_start;
        std::int64_t ax = 0, ay = 0, lx = 0, ly = 0;
        bool moved = false;
    };
    bool size_known();
    InputLine swipe(const Gesture& g, InputLine::Kind kind) const;

    Now now_;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size_;
    std::optional<Gesture> gesture_;
    std::uint64_t next_gesture_ = 1;
    bool warned_size_ = false, warned_contact_ = false, warned_ascii_ = false;
};

// Lines waiting for the writer. Bounded: when full, a drag's new segment or end extends its newest
// queued segment, the end of a gesture with queued segments still goes in, and anything else is
// dropped (one warning a second).
class LineQueue {
public:
    static constexpr std::size_t kCapacity = 1024;
    void push(InputLine line);
    std::optional<InputLine> pop();  // blocks; nothing once closed and drained
    void close();
    bool closed() const;
    std::size_t size() const;
    std::uint64_t dropped() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<InputLine> lines_;
    bool closed_ = false;
    std::uint64_t dropped_ = 0;
    std::optional<std::chrono::steady_clock::time_point> last_warning_;
};

class LineSink {
public:
    virtual ~LineSink() = default;
    // The line and a line feed; an error text when the shell is gone.
    virtual quarn::expected<void, std::string> write_line(const std::string& line) = 0;
};
using SinkFactory = std::function<quarn::expected<std::unique_ptr<LineSink>, std::string>()>;

// `adb -s <serial> shell` with its standard input as the line pipe; killed and reaped when dropped.
quarn::expected<std::unique_ptr<LineSink>, std::string> open_shell_sink(const std::string& adb,
                                                                        const std::string& serial);

class AdbInputBackend final : public MobileInputBackend {
public:
    // With the shell of `adb -s <serial> shell`.
    static quarn::expected<std::unique_ptr<AdbInputBackend>, std::string> create(const std::string& serial);
    static quarn::expected<std::unique_ptr<AdbInputBackend>, std::string> with_writer(
        const std::string& serial, SinkFactory factory, Translator translator = Translator());
    // The writer drains what is queued, then the shell is killed.
    ~AdbInputBackend() override;

    void touch(std::uint8_t phase, std::uint32_t pointer, std::uint16_t x, std::uint16_t y) override;
    void key(std::uint32_t code, bool pressed) override;
    void key_hid(std::uint32_t usage, bool pressed) override;
    void text(const std::string& text) override;
    void scroll(std::int16_t dx, std::int16_t dy) override;
    void set_frame_size(std::uint32_t width, std::uint32_t height) override;

    const LineQueue& queue() const { return *queue_; }

private:
    AdbInputBackend(Translator translator) : translator_(std::move(translator)) {}
    void emit(std::vector<InputLine> lines);

    Translator translator_;
    std::shared_ptr<LineQueue> queue_ = std::make_shared<LineQueue>();
    std::thread writer_;
};

}  // namespace quarn::screen::server::android
