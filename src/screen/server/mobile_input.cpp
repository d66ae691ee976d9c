#include "screen/server/mobile_input.hpp"

#include <spdlog/spdlog.h>

#include <cmath>

#include "common/async/thread_name.hpp"
#include "screen/server/android/input.hpp"
#include "screen/server/input/keys.hpp"
#include "screen/server/logging.hpp"

namespace quarn::screen::server {

namespace ev = common::input;
using Clock = std::chrono::steady_clock;

void MobileInputBackend::key_vk(std::uint32_t vk, bool pressed) {
    if (auto code = android::vk_to_android_keycode(vk)) key(*code, pressed);
}

void MobileInputBackend::key_hid(std::uint32_t usage, bool pressed) {
    if (auto vk = input::hid_to_vk(usage)) key_vk(*vk, pressed);
}

// ---- MobileQueue -----------------------------------------------------------------------------------

namespace {

bool is_mouse_move(const common::InputEvent& e) {
    return std::holds_alternative<ev::MouseMove>(e.value) ||
           std::holds_alternative<ev::MouseMoveNormalized>(e.value);
}

const ev::Touch* touch_of(const common::InputEvent& e) {
    return std::get_if<ev::Touch>(&e.value);
}

// The left mouse button's state change an event carries, if any.
std::optional<bool> left_button(const common::InputEvent& e) {
    if (auto* b = std::get_if<ev::MouseButton>(&e.value); b && b->button == common::MouseButton::Left)
        return b->pressed;
    if (auto* b = std::get_if<ev::MouseButtonHere>(&e.value); b && b->button == common::MouseButton::Left)
        return b->pressed;
    return std::nullopt;
}

}  // namespace

bool MobileQueue::merge_move(const common::InputEvent& e) {
    const auto* t = touch_of(e);
    const bool touch_move = t && t->action == common::TouchAction::Move;
    if (!touch_move && !is_mouse_move(e)) return false;
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
        const auto* queued = std::get_if<common::InputEvent>(&*it);
        if (!queued) continue;
        if (touch_move) {
            const auto* qt = touch_of(*queued);
            if (!qt || qt->pointer != t->pointer) continue;
            if (qt->action != common::TouchAction::Move)
                return false;  // the gesture's newest event is no move
        } else if (!is_mouse_move(*queued)) {
            if (left_button(*queued)) return false;
            continue;
        }
        *it = e;
        return true;
    }
    return false;
}

void MobileQueue::push(Item item) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        bool admit = items_.size() < kCapacity;
        auto* e = std::get_if<common::InputEvent>(&item);
        if (e) {
            const auto* t = touch_of(*e);
            const auto left = left_button(*e);
            if (!admit && merge_move(*e)) return;
            // The end of a gesture whose start went in is never dropped.
            if (t && t->action == common::TouchAction::Up && open_touches_.contains(t->pointer)) admit = true;
            if (left && !*left && mouse_down_) admit = true;
            if (admit) {
                if (t && t->action == common::TouchAction::Down) open_touches_.insert(t->pointer);
                if (t && t->action == common::TouchAction::Up) open_touches_.erase(t->pointer);
                if (left) mouse_down_ = *left;
            }
        }
        if (!admit) {
            note_drop();
            return;
        }
        items_.push_back(std::move(item));
    }
    cv_.notify_one();
}

void MobileQueue::note_drop() {
    dropped_.fetch_add(1);
    const auto now = Clock::now();
    if (last_warning_ && now - *last_warning_ < std::chrono::seconds(1)) return;
    last_warning_ = now;
    if (auto log = logging::log())
        log->warn("mobile input queue full ({} events): input dropped, dropped_total={}", kCapacity,
                  dropped_.load());
}

std::optional<MobileQueue::Item> MobileQueue::pop() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    auto item = std::move(items_.front());
    items_.pop_front();
    return item;
}

void MobileQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    cv_.notify_all();
}

std::size_t MobileQueue::size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

// ---- Worker ----------------------------------------------------------------------------------------

std::optional<std::uint16_t> px_to_norm(std::int32_t px, std::uint32_t size) {
    if (size == 0) return std::nullopt;
    const double clamped = std::clamp<double>(px, 0, size);
    const double v = std::round(clamped / size * 32767.0);
    return static_cast<std::uint16_t>(std::min(v, 65535.0));
}

void MouseEmulation::update_px(std::int32_t x, std::int32_t y) {
    auto nx = px_to_norm(x, width), ny = px_to_norm(y, height);
    if (nx && ny) {
        pointer = std::pair{*nx, *ny};
    } else if (auto log = logging::log()) {
        log->trace("pointer position update ignored (frame size unknown)");
    }
}

namespace {

void apply(MobileInputBackend& backend, MouseEmulation& mouse, const common::InputEvent& event) {
    auto log = logging::log();
    auto press_here = [&](common::MouseButton button, bool pressed) {
        if (button != common::MouseButton::Left) {
            if (log)
                log->trace("non-left mouse button has no mobile mapping, ignored button={}",
                           static_cast<int>(button));
        } else if (mouse.pointer) {
            backend.touch(pressed ? 0 : 1, 0, mouse.pointer->first, mouse.pointer->second);
        } else if (log) {
            log->trace("mouse button without a known pointer position ignored");
        }
    };
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, ev::MouseMove>) {
                mouse.update_px(e.x, e.y);
            } else if constexpr (std::is_same_v<T, ev::MouseMoveNormalized>) {
                mouse.pointer = std::pair{e.x, e.y};
            } else if constexpr (std::is_same_v<T, ev::MouseButton>) {
                mouse.update_px(e.x, e.y);
                press_here(e.button, e.pressed);
            } else if constexpr (std::is_same_v<T, ev::MouseButtonHere>) {
                press_here(e.button, e.pressed);
            } else if constexpr (std::is_same_v<T, ev::MouseMoveRelative>) {
                if (log) log->trace("mouse event has no mobile mapping, ignored");
            } else if constexpr (std::is_same_v<T, ev::MouseScroll>) {
                backend.scroll(e.dx, e.dy);
            } else if constexpr (std::is_same_v<T, ev::KeyHid>) {
                backend.key_hid(e.usage, e.pressed);
            } else if constexpr (std::is_same_v<T, ev::CompleteKeyState>) {
                if (log) log->trace("desktop keyboard-state event has no mobile mapping, ignored");
            } else if constexpr (std::is_same_v<T, ev::Text>) {
                backend.text(e.text);
            } else if constexpr (std::is_same_v<T, ev::Touch>) {
                backend.touch(static_cast<std::uint8_t>(e.action), e.pointer, e.x, e.y);
            } else if constexpr (std::is_same_v<T, ev::MobileKey>) {
                backend.key(e.code, e.pressed);
            } else if constexpr (std::is_same_v<T, ev::MobileButton>) {
                backend.button(e.button, e.pressed);
            } else if constexpr (std::is_same_v<T, ev::Rotate>) {
                backend.rotate(e.landscape);
            }
        },
        event.value);
}

void worker(std::shared_ptr<MobileQueue> queue, std::unique_ptr<MobileInputBackend> backend,
            std::shared_ptr<FrameSize> frame_size) {
    MouseEmulation mouse;
    while (auto item = queue->pop()) {
        const auto size = frame_size->load();
        const auto w = static_cast<std::uint32_t>(size >> 32), h = static_cast<std::uint32_t>(size);
        if (w != 0 && h != 0 && (w != mouse.width || h != mouse.height)) {
            mouse.width = w;
            mouse.height = h;
            backend->set_frame_size(w, h);
        }
        const auto start = Clock::now();
        if (auto* text = std::get_if<mobile_command::Text>(&*item))
            backend->text(text->text);
        else
            apply(*backend, mouse, std::get<common::InputEvent>(*item));
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        if (us > 1000)
            if (auto log = logging::log()) log->debug("mobile input inject slow inject_us={}", us);
    }
}

}  // namespace

quarn::expected<std::unique_ptr<MobileInput>, std::string> MobileInput::spawn(
    std::unique_ptr<MobileInputBackend> backend, std::shared_ptr<FrameSize> frame_size,
    const std::string& label) {
    std::unique_ptr<MobileInput> input(new MobileInput);
    try {
        input->thread_ =
            std::thread([queue = input->queue_, backend = std::move(backend),
                         frame_size = std::move(frame_size), name = "quarn-screen-input-" + label]() mutable {
                ::quarn::common::async::set_current_thread_name(name);
                worker(std::move(queue), std::move(backend), std::move(frame_size));
            });
    } catch (const std::system_error& e) {
        return quarn::unexpected(std::string(e.what()));
    }
    return input;
}

MobileInput::~MobileInput() {
    queue_->close();
    if (thread_.joinable()) thread_.join();
}

void MobileInput::send(MobileCommand command) {
    if (auto* text = std::get_if<mobile_command::Text>(&command)) {
        queue_->push(std::move(*text));
        return;
    }
    for (auto& event : common::InputEvent::decode_all(std::get<mobile_command::Input>(command).payload))
        queue_->push(std::move(event));
}

}  // namespace quarn::screen::server
