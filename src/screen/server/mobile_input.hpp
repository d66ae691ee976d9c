#pragma once
// Viewer input for a mobile stream (an Android device, a simulator): a worker thread per stream decodes
// the viewers' input reports and turns each event into a call on the stream's input back-end, off the
// event loop's thread however long a device round trip takes. Left-button mouse input becomes touches.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/expected.hpp"
#include "screen/common/input.hpp"

namespace quarn::screen::server {

// One implementation per device kind; used only on its worker's thread.
class MobileInputBackend {
public:
    virtual ~MobileInputBackend() = default;
    // phase 0 down, 1 up, 2 move; x and y 0..32767 across the streamed frame.
    virtual void touch(std::uint8_t phase, std::uint32_t pointer, std::uint16_t x, std::uint16_t y) = 0;
    virtual void key(std::uint32_t code, bool pressed) = 0;
    // A desktop virtual-key code: through the Android key table to `key`.
    virtual void key_vk(std::uint32_t vk, bool pressed);
    // A USB HID keyboard usage: through the virtual-key table to `key_vk`.
    virtual void key_hid(std::uint32_t usage, bool pressed);
    virtual void text(const std::string& text) = 0;
    virtual void button(std::uint8_t, bool) {}
    virtual void rotate(bool) {}
    virtual void scroll(std::int16_t, std::int16_t) {}
    virtual void set_frame_size(std::uint32_t, std::uint32_t) {}
};

namespace mobile_command {
struct Input {
    std::vector<std::uint8_t> payload;  // one viewer input report
};
struct Text {
    std::string text;  // a viewer's clipboard, typed into the device
};
}  // namespace mobile_command
using MobileCommand = std::variant<mobile_command::Input, mobile_command::Text>;

// The stream's frame size: width in the upper, height in the lower 32 bits; 0 while unknown.
using FrameSize = std::atomic<std::uint64_t>;

inline std::uint64_t pack_frame_size(std::uint32_t w, std::uint32_t h) {
    return (std::uint64_t{w} << 32) | h;
}

// Events waiting for the worker. Bounded: when full, a move replaces the newest queued move of the
// same pointer, the end of a gesture whose start is queued still goes in, and everything else is
// dropped (one warning a second).
class MobileQueue {
public:
    static constexpr std::size_t kCapacity = 1024;
    using Item = std::variant<common::InputEvent, mobile_command::Text>;

    void push(Item item);
    // Blocks until an item or the close; nothing once closed and empty.
    std::optional<Item> pop();
    void close();
    std::size_t size() const;
    std::uint64_t dropped() const { return dropped_.load(); }

private:
    bool merge_move(const common::InputEvent& e);
    void note_drop();

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Item> items_;
    bool closed_ = false;
    std::set<std::uint32_t> open_touches_;  // pointers whose down is queued or applied
    bool mouse_down_ = false;
    std::atomic<std::uint64_t> dropped_{0};
    std::optional<std::chrono::steady_clock::time_point> last_warning_;
};

// 0..32767 across `size` pixels, halves away from zero; nothing for a size of 0.
std::optional<std::uint16_t> px_to_norm(std::int32_t px, std::uint32_t size);

struct MouseEmulation {
    std::uint32_t width = 0, height = 0;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> pointer;
    void update_px(std::int32_t x, std::int32_t y);
};

class MobileInput {
public:
    // Starts the worker "quarn-screen-input-<label>".
    static quarn::expected<std::unique_ptr<MobileInput>, std::string> spawn(
        std::unique_ptr<MobileInputBackend> backend, std::shared_ptr<FrameSize> frame_size,
        const std::string& label);
    // Closes the queue and waits for the worker, which applies what is queued first.
    ~MobileInput();
    MobileInput(const MobileInput&) = delete;
    MobileInput& operator=(const MobileInput&) = delete;

    // Queued at once; dropped silently once the worker ended.
    void send(MobileCommand command);

    const MobileQueue& queue() const { return *queue_; }

private:
    MobileInput() = default;
    std::shared_ptr<MobileQueue> queue_ = std::make_shared<MobileQueue>();
    std::thread thread_;
};

}  // namespace quarn::screen::server
