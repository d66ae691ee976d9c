// Test X client: shows a picture in an override-redirect window at the top left of the screen and keeps
// it there. Usage: x_paint WIDTH HEIGHT; then lines on standard input:
//   image PATH   paints PATH (WIDTH × HEIGHT × 3 bytes of RGB)
//   solid RRGGBB paints one colour
//   id           prints the window's id in decimal
// Answers "ready" once the server has the picture; ends at end of input.

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const int w = std::atoi(argv[1]), h = std::atoi(argv[2]);
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) return 1;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t win = xcb_generate_id(c);
    const std::uint32_t values[] = {0, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, static_cast<std::uint16_t>(w),
                      static_cast<std::uint16_t>(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, win);
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, win, 0, nullptr);
    std::vector<std::uint8_t> bgrx(static_cast<std::size_t>(w) * h * 4);
    const std::size_t max_bytes = xcb_get_maximum_request_length(c) * 4 - 64;
    const int rows = std::max<int>(1, static_cast<int>(max_bytes / (static_cast<std::size_t>(w) * 4)));
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "id") {
            std::cout << win << std::endl;
            continue;
        }
        if (line.rfind("image ", 0) == 0) {
            std::ifstream f(line.substr(6), std::ios::binary);
            std::vector<char> rgb(static_cast<std::size_t>(w) * h * 3);
            f.read(rgb.data(), static_cast<std::streamsize>(rgb.size()));
            for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h; ++i) {
                bgrx[i * 4] = static_cast<std::uint8_t>(rgb[i * 3 + 2]);
                bgrx[i * 4 + 1] = static_cast<std::uint8_t>(rgb[i * 3 + 1]);
                bgrx[i * 4 + 2] = static_cast<std::uint8_t>(rgb[i * 3]);
            }
        } else if (line.rfind("solid ", 0) == 0) {
            const auto v = std::strtoul(line.c_str() + 6, nullptr, 16);
            for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h; ++i) {
                bgrx[i * 4] = static_cast<std::uint8_t>(v);
                bgrx[i * 4 + 1] = static_cast<std::uint8_t>(v >> 8);
                bgrx[i * 4 + 2] = static_cast<std::uint8_t>(v >> 16);
            }
        } else {
            continue;
        }
        for (int y = 0; y < h; y += rows) {
            const int n = std::min(rows, h - y);
            xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, win, gc, static_cast<std::uint16_t>(w),
                          static_cast<std::uint16_t>(n), 0, static_cast<std::int16_t>(y), 0,
                          screen->root_depth, static_cast<std::uint32_t>(static_cast<std::size_t>(w) * n * 4),
                          bgrx.data() + static_cast<std::size_t>(y) * w * 4);
        }
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        std::cout << "ready" << std::endl;
    }
    xcb_disconnect(c);
    return 0;
}
