// The stream's cursor thread: the remote pointer's positions and shapes into the stream's slot and
// the registry the windows draw from, and the host's clipboard text onto the local clipboard.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "app/app_state/state/screen_stream/cursor_shapes.hpp"

namespace quarn::app::app_state::screen {

namespace scm = quarn::screen::common;
namespace cl = quarn::screen::common::client;

namespace {

std::atomic<std::uint64_t> g_shape_ids{1};

struct Installed {
    std::mutex mutex;
    std::shared_ptr<CursorSink> sink;
    ClipboardSetter clipboard;
};
Installed& installed() {
    static Installed* i = new Installed();
    return *i;
}

bool same_shape(const scm::CursorImage& a, const scm::CursorImage& b) {
    return a.shape.width == b.shape.width && a.shape.height == b.shape.height &&
           a.shape.hot_x == b.shape.hot_x && a.shape.hot_y == b.shape.hot_y &&
           a.shape.pixels == b.shape.pixels && a.mask == b.mask;
}

std::optional<Clock::time_point> local_move(const ScreenStream& stream) {
    std::lock_guard lock(*stream.local_cursor_mutex);
    return *stream.local_cursor_moved;
}

}  // namespace

void install_cursor_sink(std::shared_ptr<CursorSink> sink) {
    std::lock_guard lock(installed().mutex);
    installed().sink = std::move(sink);
}

void install_host_clipboard(ClipboardSetter setter) {
    std::lock_guard lock(installed().mutex);
    installed().clipboard = std::move(setter);
}

std::shared_ptr<CursorSink> installed_cursor_sink() {
    std::lock_guard lock(installed().mutex);
    return installed().sink;
}

ClipboardSetter installed_host_clipboard() {
    std::lock_guard lock(installed().mutex);
    return installed().clipboard;
}

std::uint64_t cursor_shape_key(const std::string& source) {
    static constexpr char kPrefix[] = "quarn-cursor-shape";
    std::vector<std::uint8_t> bytes(kPrefix, kPrefix + std::strlen(kPrefix));
    bytes.push_back(0xFF);
    bytes.insert(bytes.end(), source.begin(), source.end());
    bytes.push_back(0xFF);
    return siphash13(0, 0, bytes.data(), bytes.size());
}

std::shared_ptr<CursorEvents> make_cursor_events() {
    return std::make_shared<CursorEvents>(
        256, 4u << 20,
        [](const cl::ClientEvent& e) -> std::size_t {
            if (auto* s = std::get_if<cl::event::CursorShape>(&e))
                return s->image.shape.pixels.size() + s->image.mask.size();
            if (auto* c = std::get_if<cl::event::Clipboard>(&e)) return c->text.size();
            return 0;
        },
        [](const cl::ClientEvent& e) { return std::holds_alternative<cl::event::CursorPos>(e); });
}

void apply_remote_cursor_pos(const CursorThreadArgs& a, std::uint64_t key, const scm::CursorPos& pos) {
    {
        std::lock_guard lock(*a.stream->cursor_mutex);
        const auto& shape = a.stream->cursor->first;
        const std::int32_t hot_x = shape ? shape->shape.hot_x : 0, hot_y = shape ? shape->shape.hot_y : 0;
        if (a.cursors) a.cursors->store_pos(key, pos, hot_x, hot_y);
        a.stream->cursor->second = pos;
    }
    {
        std::lock_guard lock(*a.stream->local_cursor_mutex);
        a.stream->local_cursor_moved->reset();
    }
    if (a.notify) a.notify();
}

void cursor_thread_loop(const CursorThreadArgs& a) {
    const std::uint64_t key = cursor_shape_key(a.source);
    std::optional<scm::CursorPos> pending;
    bool registered = false;
    while (!a.stop->load()) {
        auto grace = local_cursor_grace_remaining(local_move(*a.stream), a.now());
        if (pending && !grace) {
            apply_remote_cursor_pos(a, key, *pending);
            pending.reset();
        }
        auto wait = kCursorPoll;
        if (grace)
            wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*grace),
                              std::chrono::milliseconds(1), kCursorPoll);
        auto event = a.events->receive(wait);
        if (!event) continue;
        if (auto* p = std::get_if<cl::event::CursorPos>(&*event)) {
            if (local_cursor_grace_remaining(local_move(*a.stream), a.now()))
                pending = p->pos;  // an older held position is superseded
            else
                apply_remote_cursor_pos(a, key, p->pos);
        } else if (auto* s = std::get_if<cl::event::CursorShape>(&*event)) {
            {
                std::lock_guard lock(*a.stream->cursor_mutex);
                const auto& current = a.stream->cursor->first;
                if (current && same_shape(*current, s->image)) continue;
            }
            const std::uint64_t shape_id = g_shape_ids.fetch_add(1);
            maybe_dump_cursor(a.source, shape_id, s->image);
            if (auto images = convert_cursor_shape(s->image); images && a.cursors) {
                const auto& shape = s->image.shape;
                a.cursors->store_shape(key, std::move(images->rgba), std::move(images->invert), shape.width,
                                       shape.height, shape.hot_x, shape.hot_y);
                registered = true;
            }
            {
                std::lock_guard lock(*a.stream->cursor_mutex);
                a.stream->cursor->first = std::move(s->image);
            }
            if (a.notify) a.notify();
        } else if (auto* c = std::get_if<cl::event::Clipboard>(&*event)) {
            if (c->text.empty()) continue;
            // Noted first, so that the local clipboard's watcher does not send the text back.
            if (a.echo)
                a.echo->wrote(scm::hash_text(std::span(reinterpret_cast<const std::uint8_t*>(c->text.data()),
                                                       c->text.size())),
                              a.now());
            if (a.set_clipboard)
                if (auto r = a.set_clipboard(c->text); !r)
                    spdlog::warn("screen stream {}: the host's clipboard text was not placed: {}", a.source,
                                 r.error());
        }
    }
    if (registered && a.cursors) a.cursors->remove(key);
}

}  // namespace quarn::app::app_state::screen
