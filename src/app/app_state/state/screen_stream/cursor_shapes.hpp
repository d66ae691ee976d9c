#pragma once
// The remote pointer as the stream's cursor thread handles it: the local-move grace that keeps the
// drawn pointer under the hand, the wire image turned into registry images, and the debugging dump of
// new shapes (QUARN_DUMP_CURSORS) into the per-user private folder.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/app_state/state/screen_stream/screen_stream.hpp"
#include "screen/transport/client/channel.hpp"
#include "screen/transport/client/clipboard_sync.hpp"
#include "screen/transport/client/types.hpp"

namespace quarn::app::app_state::screen {

inline constexpr auto kLocalCursorGrace = std::chrono::milliseconds(120);
inline constexpr auto kCursorPoll = std::chrono::milliseconds(50);

// The cursor-shape registry key of a stream's remote pointer.
std::uint64_t cursor_shape_key(const std::string& source);

// What is left of the grace after a local pointer move; none when there was none or it has passed.
std::optional<Clock::duration> local_cursor_grace_remaining(std::optional<Clock::time_point> moved,
                                                            Clock::time_point now);

// A shape as straight-alpha R, G, B, A, and an opaque-white-where-inverted image when the mask sets
// any bit. None for an empty shape or pixels of the wrong length; a mask of the wrong length is ignored.
struct CursorImages {
    std::vector<std::uint8_t> rgba;
    std::optional<std::vector<std::uint8_t>> invert;
};
std::optional<CursorImages> convert_cursor_shape(const quarn::screen::common::CursorImage& image);

// Whether a value of QUARN_DUMP_CURSORS asks for dumps: set, not empty and not "0".
bool cursor_dump_wanted(const char* value);
// The dump's two files: a top-down 32-bit BMP of the wire pixels and a text map of them.
std::vector<std::uint8_t> cursor_dump_bmp(const quarn::screen::common::CursorShape& shape);
std::string cursor_dump_text(const std::string& source, std::uint64_t shape_id,
                             const quarn::screen::common::CursorImage& image);
// Writes both files under "quarn-cursor-<source>-<id>-<w>x<h>" (the source with everything but ASCII
// letters and digits as "-") when QUARN_DUMP_CURSORS asks for it.
void maybe_dump_cursor(const std::string& source, std::uint64_t shape_id,
                       const quarn::screen::common::CursorImage& image);

// Creates `name` in the per-user private folder (0600, never following or replacing a link) with the
// bytes; the path written, or why not.
quarn::expected<std::filesystem::path, std::string> write_private_dump(const std::string& name,
                                                                       std::span<const std::uint8_t> bytes);

// The window layer's registry of remote pointers as the stream code sees it. Called from the streams'
// cursor threads.
class CursorSink {
public:
    virtual ~CursorSink() = default;
    // Straight-alpha R, G, B, A rows, and the opaque-white-where-inverted image when there is one.
    virtual void store_shape(std::uint64_t key, std::vector<std::uint8_t> rgba,
                             std::optional<std::vector<std::uint8_t>> invert, std::uint32_t width,
                             std::uint32_t height, std::int32_t hot_x, std::int32_t hot_y) = 0;
    virtual void store_pos(std::uint64_t key, const quarn::screen::common::CursorPos& pos, std::int32_t hot_x,
                           std::int32_t hot_y) = 0;
    // Forgets the key's shape and the native cursors made from it.
    virtual void remove(std::uint64_t key) = 0;
};
using ClipboardSetter = std::function<quarn::expected<void, std::string>(const std::string&)>;

// What the application gives every later stream's cursor thread: the framework's cursor registry and
// its clipboard (callable from any thread). Without them (headless) shapes and positions stay in the
// stream's slot and the host's clipboard text is dropped.
void install_cursor_sink(std::shared_ptr<CursorSink> sink);
void install_host_clipboard(ClipboardSetter setter);
std::shared_ptr<CursorSink> installed_cursor_sink();
ClipboardSetter installed_host_clipboard();

// Cursor shapes, positions and clipboard text from the events thread to the cursor thread. Bounded:
// past 256 entries or 4 MiB the oldest positions make room (a newer one supersedes them), else the new
// entry is refused.
using CursorEvents = quarn::screen::common::client::Channel<quarn::screen::common::client::ClientEvent>;
std::shared_ptr<CursorEvents> make_cursor_events();

// What the stream's cursor thread ("quarn-screen-cursor") works with.
struct CursorThreadArgs {
    std::string source;
    std::shared_ptr<CursorEvents> events;
    SharedStream stream;                  // its cursor slot and local-move instant
    std::shared_ptr<CursorSink> cursors;  // may be null
    std::shared_ptr<quarn::screen::common::client::EchoSuppress> echo;
    ClipboardSetter set_clipboard;
    std::function<void()> notify;  // posts ScreenStreamCursor for the source
    StopFlag stop;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// Stores a remote position in the slot and the registry (with the current shape's hot spot), ends the
// local-move grace and tells the UI.
void apply_remote_cursor_pos(const CursorThreadArgs& args, std::uint64_t key,
                             const quarn::screen::common::CursorPos& pos);

// Runs until the stop flag is set: remote positions are held back while a local move's grace lasts,
// new shapes are converted and registered, and the host's clipboard text goes to the local clipboard.
// The shape it registered is removed on the way out.
void cursor_thread_loop(const CursorThreadArgs& args);

}  // namespace quarn::app::app_state::screen
