#include "app/app_state/paste_image.hpp"

// jpeglib.h needs the standard types first.
#include <jpeglib.h>

#include <csetjmp>
#include <cstdio>
#include <limits>

#include "app/i18n/i18n.hpp"
#include "common/async/spawn_blocking.hpp"
#include "common/atomic_write.hpp"
#include "core/protocol/messages.hpp"

namespace quarn::app::app_state {

namespace {

struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX] = {};
};

void on_jpeg_error(j_common_ptr info) {
    auto* err = reinterpret_cast<JpegError*>(info->err);
    err->mgr.format_message(info, err->message);
    std::longjmp(err->jump, 1);
}

}  // namespace

expected<std::vector<std::uint8_t>, std::string> encode_clipboard_jpeg(const RgbaImage& image, int quality) {
    const std::uint64_t w = image.width, h = image.height;
    if (w != 0 && h > std::numeric_limits<std::uint64_t>::max() / w / 4)
        return unexpected<std::string>("Clipboard image dimensions overflow");
    if (w == 0 || h == 0 || image.pixels.size() != w * h * 4)
        return unexpected<std::string>("Invalid clipboard image data");
    if (w > std::numeric_limits<std::uint32_t>::max() || h > std::numeric_limits<std::uint32_t>::max())
        return unexpected<std::string>("out of range integral type conversion attempted");
    // libjpeg's own limit on a side.
    if (w > JPEG_MAX_DIMENSION || h > JPEG_MAX_DIMENSION)
        return unexpected<std::string>("Clipboard image is too large for JPEG");

    // Over white, without alpha.
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w * h * 3));
    for (std::size_t i = 0, n = static_cast<std::size_t>(w * h); i < n; ++i) {
        const unsigned a = image.pixels[i * 4 + 3];
        for (int c = 0; c < 3; ++c)
            rgb[i * 3 + c] =
                static_cast<std::uint8_t>(((255 - a) * 255 + a * image.pixels[i * 4 + c] + 127) / 255);
    }

    jpeg_compress_struct info{};
    JpegError err{};
    info.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = on_jpeg_error;
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&info);
        std::free(out);
        return unexpected(std::string(err.message));
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &out, &out_size);
    info.image_width = static_cast<JDIMENSION>(w);
    info.image_height = static_cast<JDIMENSION>(h);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = rgb.data() + static_cast<std::size_t>(info.next_scanline) * w * 3;
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    std::vector<std::uint8_t> jpeg(out, out + out_size);
    jpeg_destroy_compress(&info);
    std::free(out);
    return jpeg;
}

boost::asio::awaitable<void> paste_clipboard_image(RgbaImage image, std::shared_ptr<ClientConnection> client,
                                                   ui::Sender<AppMessage> sender, WindowId window,
                                                   SessionId session, bool bracketed_paste) {
    auto shared = std::make_shared<RgbaImage>(std::move(image));
    // A named awaitable: GCC 12 destroys captures of temporaries in a co_await expression twice.
    auto encoding = common::async::spawn_blocking([shared] { return encode_clipboard_jpeg(*shared); });
    expected<std::vector<std::uint8_t>, std::string> jpeg = co_await std::move(encoding);
    shared.reset();
    expected<void, std::string> sent = unexpected<std::string>("Not connected");
    if (!jpeg) {
        sent = unexpected(jpeg.error());
    } else if (client) {
        core::protocol::TempFileUploadStart start;
        start.task_id = common::random_uuid_v4();
        start.session_id = session;
        start.file_name = "clipboard-" + start.task_id + ".jpg";
        start.content_type = "image/jpeg";
        start.usage = core::TempFileUsage{core::TempFileInsertIntoTerminal{bracketed_paste}};
        auto sending = client->send_request_with_body(std::move(start), std::move(*jpeg));
        sent = co_await std::move(sending);
    }
    if (!sent)
        (void)sender.send(AppMessage::Ui{UiMessage::ShowStatus{StatusMessage{
            i18n::t_fmt2("status.error", "TempFileUpload", sent.error()), window, StatusLevel::Error}}});
}

}  // namespace quarn::app::app_state
