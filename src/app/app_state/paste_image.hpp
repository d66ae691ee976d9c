#pragma once
// Pasting a clipboard image into a terminal session: the image, composited over white, goes to the
// session's server as a JPEG file, which the server stores and whose path it types.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/app_state/app_state.hpp"
#include "core/expected.hpp"

namespace quarn::app::app_state {

// 8-bit RGBA pixels, row after row.
struct RgbaImage {
    std::vector<std::uint8_t> pixels;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

// Quality of the uploaded JPEG.
inline constexpr int kPasteJpegQuality = 60;

// The image over white without alpha, as a JPEG.
expected<std::vector<std::uint8_t>, std::string> encode_clipboard_jpeg(const RgbaImage& image,
                                                                       int quality = kPasteJpegQuality);

// Encodes on the blocking pool and uploads as "clipboard-<task id>.jpg"; errors end in the window's
// status line ("TempFileUpload: ...").
boost::asio::awaitable<void> paste_clipboard_image(RgbaImage image, std::shared_ptr<ClientConnection> client,
                                                   ui::Sender<AppMessage> sender, WindowId window,
                                                   SessionId session, bool bracketed_paste);

}  // namespace quarn::app::app_state
