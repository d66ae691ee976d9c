#include "app/app_state/state/screen_stream/cursor_shapes.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "transport/limits.hpp"

namespace quarn::app::app_state::screen {

namespace scm = quarn::screen::common;

std::optional<Clock::duration> local_cursor_grace_remaining(std::optional<Clock::time_point> moved,
                                                            Clock::time_point now) {
    if (!moved || now - *moved >= kLocalCursorGrace) return std::nullopt;
    return kLocalCursorGrace - (now - *moved);
}

namespace {

std::size_t mask_row_bytes(std::uint32_t width) {
    return (std::size_t(width) + 7) / 8;
}

bool mask_bit(const std::vector<std::uint8_t>& mask, std::uint32_t width, std::uint32_t x, std::uint32_t y) {
    return mask[y * mask_row_bytes(width) + x / 8] & (0x80 >> (x % 8));
}

bool mask_fits(const scm::CursorImage& image) {
    const auto& s = image.shape;
    return !image.mask.empty() && image.mask.size() == mask_row_bytes(s.width) * s.height;
}

}  // namespace

std::optional<CursorImages> convert_cursor_shape(const scm::CursorImage& image) {
    const auto& s = image.shape;
    const std::size_t n = std::size_t(s.width) * s.height;
    if (n == 0 || s.pixels.size() != n * 4) return std::nullopt;
    CursorImages out;
    out.rgba.resize(n * 4);
    for (std::size_t i = 0; i < n; ++i) {
        out.rgba[4 * i] = s.pixels[4 * i + 2];
        out.rgba[4 * i + 1] = s.pixels[4 * i + 1];
        out.rgba[4 * i + 2] = s.pixels[4 * i];
        out.rgba[4 * i + 3] = s.pixels[4 * i + 3];
    }
    if (mask_fits(image)) {
        std::vector<std::uint8_t> invert(n * 4, 0);
        bool any = false;
        for (std::uint32_t y = 0; y < s.height; ++y)
            for (std::uint32_t x = 0; x < s.width; ++x)
                if (mask_bit(image.mask, s.width, x, y)) {
                    std::memset(&invert[(std::size_t(y) * s.width + x) * 4], 0xFF, 4);
                    any = true;
                }
        if (any) out.invert = std::move(invert);
    }
    return out;
}

bool cursor_dump_wanted(const char* value) {
    return value && *value && std::strcmp(value, "0") != 0;
}

std::vector<std::uint8_t> cursor_dump_bmp(const scm::CursorShape& shape) {
    std::vector<std::uint8_t> out;
    auto u16 = [&](std::uint32_t v) {
        out.push_back(std::uint8_t(v));
        out.push_back(std::uint8_t(v >> 8));
    };
    auto u32 = [&](std::uint32_t v) {
        u16(v & 0xFFFF);
        u16(v >> 16);
    };
    const std::uint32_t data = std::uint32_t(shape.pixels.size());
    out.push_back('B');
    out.push_back('M');
    u32(54 + data);
    u32(0);
    u32(54);
    u32(40);
    u32(shape.width);
    u32(static_cast<std::uint32_t>(-static_cast<std::int32_t>(shape.height)));  // top-down rows
    u16(1);
    u16(32);
    u32(0);
    u32(data);
    u32(2835);
    u32(2835);
    u32(0);
    u32(0);
    out.insert(out.end(), shape.pixels.begin(), shape.pixels.end());
    return out;
}

std::string cursor_dump_text(const std::string& source, std::uint64_t shape_id,
                             const scm::CursorImage& image) {
    const auto& s = image.shape;
    const bool has_mask = mask_fits(image);
    std::size_t transparent = 0, inverted = 0, white = 0, black = 0, gray = 0, colored = 0, partial = 0,
                set_bits = 0;
    if (has_mask)
        for (auto b : image.mask)
            set_bits += static_cast<std::size_t>(__builtin_popcount(b));
    std::string map;
    const bool pixels_ok = s.pixels.size() == std::size_t(s.width) * s.height * 4;
    for (std::uint32_t y = 0; pixels_ok && y < s.height; ++y) {
        for (std::uint32_t x = 0; x < s.width; ++x) {
            const std::uint8_t* p = &s.pixels[(std::size_t(y) * s.width + x) * 4];
            const std::uint8_t b = p[0], g = p[1], r = p[2], a = p[3];
            char c;
            if (has_mask && mask_bit(image.mask, s.width, x, y)) {
                c = 'X', ++inverted;
            } else if (a == 0) {
                c = '.', ++transparent;
            } else if (a < 255) {
                c = 'a', ++partial;
            } else if (r == 255 && g == 255 && b == 255) {
                c = 'W', ++white;
            } else if (r == 0 && g == 0 && b == 0) {
                c = 'B', ++black;
            } else if (r == g && g == b) {
                c = 'g', ++gray;
            } else {
                c = 'c', ++colored;
            }
            map.push_back(c);
        }
        map.push_back('\n');
    }
    return fmt::format(
        "source={}\nshape_id={}\nsize={}x{} hotspot=({},{})\nwire pixel order: B,G,R,A (straight alpha)\n"
        "invert mask: {} (packed 1bpp, {} set bits total)\npixels: transparent={} invert={} white={} "
        "black={} "
        "gray={} colored={} partial_alpha={}\nlegend: . transparent  X invert  W white  B black  g gray  c "
        "colored  "
        "a partial alpha\n\n{}",
        source, shape_id, s.width, s.height, s.hot_x, s.hot_y, has_mask ? "present" : "none", set_bits,
        transparent, inverted, white, black, gray, colored, partial, map);
}

quarn::expected<std::filesystem::path, std::string> write_private_dump(const std::string& name,
                                                                       std::span<const std::uint8_t> bytes) {
    const auto dir = transport::per_user_temp_dir();
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    ::mkdir(dir.c_str(), 0700);
    const auto path = dir / name;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
        (st.st_mode & 0077))
        return quarn::unexpected(std::string("the per-user folder is not private"));
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return quarn::unexpected(std::string(std::strerror(errno)));
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            const int error = errno;
            ::close(fd);
            return quarn::unexpected(std::string(std::strerror(error)));
        }
        done += static_cast<std::size_t>(w);
    }
    ::close(fd);
    return path;
}

void maybe_dump_cursor(const std::string& source, std::uint64_t shape_id, const scm::CursorImage& image) {
    static const bool wanted = cursor_dump_wanted(std::getenv("QUARN_DUMP_CURSORS"));
    if (!wanted) return;
    std::string safe = source;
    for (char& c : safe)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) c = '-';
    const std::string stem =
        fmt::format("quarn-cursor-{}-{}-{}x{}", safe, shape_id, image.shape.width, image.shape.height);
    const auto bmp = cursor_dump_bmp(image.shape);
    const auto text = cursor_dump_text(source, shape_id, image);
    auto written = write_private_dump(stem + ".bmp", bmp);
    if (written)
        written = write_private_dump(
            stem + ".txt", std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (written)
        spdlog::info("dumped cursor shape {} to {}", shape_id, written->parent_path().string());
    else
        spdlog::warn("cursor dump of shape {} failed: {}", shape_id, written.error());
}

}  // namespace quarn::app::app_state::screen
