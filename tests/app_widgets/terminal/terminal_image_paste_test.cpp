// Pasting a clipboard image: the JPEG encoding (over white), the clipboard's PNG decoded with its
// bound, the image read from another client's clipboard, and its upload into a real session.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/app_state/paste_image.hpp"
#include "app/support/harness.hpp"
#include "app/support/servers.hpp"
#include "app_widgets/terminal/screen_text.hpp"
#include "ui/platform/clipboard_image.hpp"
#include "ui/platform/support/app_fixture.hpp"

namespace quarn::app {
namespace {

namespace fs = std::filesystem;
using app_state::RgbaImage;
using namespace std::chrono_literals;

// Reads a file of the test data directory whole. One that can't be opened gives an empty vector
// rather than an error, so a missing fixture shows up in the checks that follow, not here.
std::vector<std::uint8_t> fixture(const char* name) {
    std::ifstream in(fs::path(QUARN_TERMINAL_DATA_DIR) / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct Decoded {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
};
// Decodes a complete JPEG held in memory to tightly packed RGB rows. With libjpeg's standard error
// manager a fatal decoding error exits the process, so a test that goes on has got its pixels.
Decoded decode_jpeg(const std::vector<std::uint8_t>& jpeg) {
    jpeg_decompress_struct info{};
    jpeg_error_mgr err{};
    // Set before jpeg_create_decompress, which can already report an error through it.
    info.err = jpeg_std_error(&err);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, jpeg.data(), jpeg.size());
    jpeg_read_header(&info, TRUE);
    // The header must have been read first, because reading it chooses a default output space that
    // would replace this one; jpeg_start_decompress then fixes the choice.
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    // The output size is valid only once decompression has started.
    Decoded d{static_cast<int>(info.output_width), static_cast<int>(info.output_height), {}};
    d.rgb.resize(static_cast<std::size_t>(d.width) * d.height * 3);
    // jpeg_read_scanlines advances output_scanline itself, so the loop needs no counter. In an
    // image 16 pixels wide, row 2 starts at byte 2 * 16 * 3 = 96.
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = d.rgb.data() + static_cast<std::size_t>(info.output_scanline) * d.width * 3;
        jpeg_read_scanlines(&info, &row, 1);
    }
    // Allowed only after the last scanline has been read, which the loop ensures.
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return d;
}

// An image of one colour, four bytes a pixel in RGBA order: 16 x 8 gives 512 bytes. Only for small
// sizes, as it really fills the buffer.
RgbaImage filled(std::uint64_t w, std::uint64_t h, std::array<std::uint8_t, 4> px) {
    RgbaImage image{{}, w, h};
    for (std::uint64_t i = 0; i < w * h; ++i)
        image.pixels.insert(image.pixels.end(), px.begin(), px.end());
    return image;
}

TEST(ImagePaste, TransparentBecomesWhiteAndOpaqueKeepsItsColour) {
    // Source RGBA and the colour expected over white. Black at alpha 128 leaves 255 - 128 = 127 of
    // the white in each channel; at alpha 0 only the white is left.
    const std::vector<std::pair<std::array<std::uint8_t, 4>, std::array<int, 3>>> rows = {
        {{0, 0, 0, 0}, {255, 255, 255}},
        {{0, 0, 255, 255}, {0, 0, 255}},
        {{200, 40, 40, 255}, {200, 40, 40}},
        {{0, 0, 0, 128}, {127, 127, 127}},
    };
    for (const auto& [px, want] : rows) {
        auto jpeg = app_state::encode_clipboard_jpeg(filled(16, 8, px));
        ASSERT_TRUE(jpeg) << jpeg.error();
        const auto d = decode_jpeg(*jpeg);
        ASSERT_EQ(d.width, 16);
        ASSERT_EQ(d.height, 8);
        // The first pixel stands for the whole image, which has one colour. JPEG is lossy, hence a
        // tolerance of 6 instead of equality.
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(d.rgb[c], want[c], 6) << int(px[0]) << "," << int(px[3]);
    }
}

TEST(ImagePaste, BadImagesAreRefusedWithTheirReason) {
    EXPECT_EQ(app_state::encode_clipboard_jpeg({{}, 0, 4}).error(), "Invalid clipboard image data");
    // A 1 x 2 image needs 1 * 2 * 4 = 8 bytes; seven are given.
    EXPECT_EQ(app_state::encode_clipboard_jpeg({std::vector<std::uint8_t>(7), 1, 2}).error(),
              "Invalid clipboard image data");
    // The product is 2^80 pixels. Computed in 64 bits it would wrap to 0 and agree with the empty
    // pixel buffer, so the overflow has to be noticed before the sizes are compared.
    EXPECT_EQ(app_state::encode_clipboard_jpeg({{}, 1ull << 40, 1ull << 40}).error(),
              "Clipboard image dimensions overflow");
}

TEST(ImagePaste, ClipboardPngsDecodeWithinTheirBound) {
    auto clip = ui::platform::decode_png_rgba(fixture("clip.png"));
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->width, 3u);
    EXPECT_EQ(clip->height, 2u);
    // Bytes 4 to 7 are the second pixel of the top row, an opaque red.
    EXPECT_EQ(std::vector<std::uint8_t>(clip->rgba.begin() + 4, clip->rgba.begin() + 8),
              (std::vector<std::uint8_t>{255, 0, 0, 255}));
    // A palette image comes out expanded to four bytes a pixel as well, not as indices.
    auto palette = ui::platform::decode_png_rgba(fixture("palette.png"));
    ASSERT_TRUE(palette);
    EXPECT_EQ(palette->rgba.size(), 16u * 8 * 4);
    EXPECT_EQ(std::vector<std::uint8_t>(palette->rgba.begin() + 4, palette->rgba.begin() + 8),
              (std::vector<std::uint8_t>{200, 100, 50, 255}));
    // 20000 x 20000 declared: over 512 MiB of pixels, refused before anything is allocated.
    EXPECT_FALSE(ui::platform::decode_png_rgba(fixture("huge.png")));
    // The second argument bounds the decoded bytes: 3 * 2 * 4 = 24 are needed.
    EXPECT_FALSE(ui::platform::decode_png_rgba(fixture("clip.png"), 23)) << "one byte short of 3x2";
    auto truncated = fixture("clip.png");
    // A PNG's closing chunk takes 12 bytes, so losing 20 cuts deeper than the end marker.
    truncated.resize(truncated.size() - 20);
    EXPECT_FALSE(ui::platform::decode_png_rgba(truncated));
}

// Another client's clipboard image, pasted into a real session of the real server.
struct LiveImagePaste : ui::platform::testing::OnScreenTest {
    void SetUp() override {
        OnScreenTest::SetUp();
        // A skip or fatal failure in the base's SetUp returns only from that function, so it has
        // to be asked for here before a server is started.
        if (IsSkipped() || HasFatalFailure()) return;
        server.emplace(home.path(), "correct-horse-42", test::free_port(), "",
                       std::vector<std::string>{"SHELL=/bin/bash"});
        ASSERT_TRUE(server->ready());
        h.emplace();
        h->connect();
        // Waits for the window's active session and keeps its id for the tests. Its output must be
        // streaming and a root or user prompt visible before anything is typed.
        ASSERT_TRUE(h->run_until([&](app_state::AppState& s) {
            auto a = s.active_session_id_for_window(app_state::WindowId{1});
            if (!a) return false;
            id = *a;
            // Typed text is kept once the shell shows its prompt.
            const auto text = test::screen_text(s, id);
            return s.streamed_sessions.contains(id) &&
                   (text.find("# ") != std::string::npos || text.find("$ ") != std::string::npos);
        }));
    }
    // The client side goes before the server it is connected to, and the screen last.
    void TearDown() override {
        h.reset();
        server.reset();
        OnScreenTest::TearDown();
    }
    // Sends the bytes straight to the session; no terminal view or key event takes part.
    void type(std::string_view text) { h->state()->send_input_to_session(id, {text.begin(), text.end()}); }
    std::string screen() { return test::screen_text(*h->state(), id); }

    test::TempHome home;
    quarn::testing::ScopedEnv shell{"SHELL", "/bin/bash"};
    std::optional<test::TestServer> server;
    std::optional<test::Harness> h;
    core::SessionId id;
};

TEST_F(LiveImagePaste, TheImageArrivesAsAJpegOfItsSize) {
    const auto png = fixture("clip.png");
    // With -quiet xclip stays in the foreground, so this pid is the clipboard's owner and can be
    // stopped later. It answers up to 100 requests, which leaves room for the polling below, and
    // takes the PNG from its standard input.
    const int pid = ui::platform::testing::spawn_program(
        {"xclip", "-quiet", "-loops", "100", "-selection", "clipboard", "-t", "image/png", "-i"},
        std::string(png.begin(), png.end()));
    ASSERT_GT(pid, 0);
    // The program runs before it owns the clipboard, so the offer is awaited first and the pixels
    // after it.
    ASSERT_TRUE(
        ui::platform::testing::pump_until([] { return ui::platform::clipboard_offers_image(); }, pumper()));
    std::optional<ui::platform::ClipboardImage> image;
    ASSERT_TRUE(ui::platform::testing::pump_until(
        [&] { return (image = ui::platform::get_clipboard_image()).has_value(); }, pumper()));
    ::kill(pid, SIGTERM);
    // The image has been received by now, so its owner is no longer needed.
    ui::platform::testing::wait_program(pid, pumper(), std::chrono::seconds(5));
    EXPECT_EQ(image->width, 3u);
    EXPECT_EQ(image->height, 2u);

    // The command is left unfinished with a trailing space, so that the path typed by the server
    // becomes djpeg's argument.
    type("PS1='$ '; clear; djpeg -pnm ");
    // The command must be on the screen before the upload starts, or the path could not be told to
    // follow it.
    ASSERT_TRUE(h->run_until([&](app_state::AppState& s) { return test::shows_joined(s, id, "djpeg"); }));
    h->runtime()->spawn(
        app_state::paste_clipboard_image({std::move(image->rgba), image->width, image->height}, h->client(),
                                         h->sender(), app_state::WindowId{1}, id, false));
    // The server types the stored file's path; its size comes out of the decoder.
    ASSERT_TRUE(h->run_until([&](app_state::AppState& s) { return test::shows_joined(s, id, ".jpg"); }))
        << screen();
    // The second line of djpeg's PNM output holds width and height, so sed leaves "3 2" for the 3
    // x 2 image. This proves that the stored file is a readable JPEG.
    type(" | sed -n 2p\r");
    EXPECT_TRUE(h->run_until([&](app_state::AppState& s) {
        return test::has_line(test::screen_text(s, id), "3 2");
    })) << screen();

    // Width 0: the error in the status line, nothing typed.
    h->runtime()->spawn(app_state::paste_clipboard_image({{}, 0, 2}, h->client(), h->sender(),
                                                         app_state::WindowId{1}, id, false));
    // The text after the colon is the reason encode_clipboard_jpeg gives for a zero width.
    EXPECT_TRUE(h->run_until(
        [&](app_state::AppState&) { return h->has_status("TempFileUpload: Invalid clipboard image data"); }));
}

}  // namespace
}  // namespace quarn::app
