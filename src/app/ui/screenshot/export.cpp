/*
 * Turns display snapshots, a selection and annotations into one RGBA image and then into PNG, JPEG
 * or BMP bytes. save_screenshot picks the format from the path, calls render_image, encodes and
 * writes; render_png stops at the bytes. render_image checks the snapshots, samples them at the
 * largest scale among the touched displays and blends the annotations on top in list order. Global
 * points become output pixels through scaled_bounds and output_bounds, relative to the selection's
 * corner. Failures come back as strings, and those inside libpng and libjpeg reach the encoder by
 * a long jump.
 */
#include "app/ui/screenshot/export.hpp"

#include <fmt/format.h>
#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "common/atomic_write.hpp"

namespace quarn::app::ui::screenshot {

namespace {

using quarn::ui::Color;
using quarn::ui::Rect;

// Widened before the addition, so the right and bottom edges cannot wrap in the rectangle's
// narrower type.
Bounds bounds_of(const Rect& r) {
    return Bounds{r.x, r.y, std::int64_t{r.x} + r.w, std::int64_t{r.y} + r.h};
}

std::int64_t clamp_axis(std::int64_t v, std::int64_t limit) {
    return std::clamp<std::int64_t>(v, 0, limit);
}

}  // namespace

// A partly covered pixel counts as covered. With origin 0 and scale 1.25, edges 10 and 21 give
// 12.5 and 26.25, so the range is 12 up to but not including 27.
Bounds scaled_bounds(const Bounds& r, double origin_x, double origin_y, double scale) {
    const auto lo = [&](std::int64_t v, double o) {
        return static_cast<std::int64_t>(std::floor(scale * (static_cast<double>(v) - o)));
    };
    const auto hi = [&](std::int64_t v, double o) {
        return static_cast<std::int64_t>(std::ceil(scale * (static_cast<double>(v) - o)));
    };
    return Bounds{lo(r.left, origin_x), lo(r.top, origin_y), hi(r.right, origin_x), hi(r.bottom, origin_y)};
}

// A rectangle beyond the image collapses to an empty range: left 250 and right 300 at width 200
// both become 200, and a loop over it does not run.
Bounds output_bounds(const Bounds& r, double origin_x, double origin_y, double scale, std::int64_t width,
                     std::int64_t height) {
    const Bounds b = scaled_bounds(r, origin_x, origin_y, scale);
    return Bounds{clamp_axis(b.left, width), clamp_axis(b.top, height), clamp_axis(b.right, width),
                  clamp_axis(b.bottom, height)};
}

expected<std::uint32_t, std::string> output_dimension(double points, double scale) {
    const double v = std::ceil(points * scale);
    // Tested before the cast, since converting NaN or a value beyond 32 bits to the unsigned type
    // is undefined. 101 points at scale 1.25 give 126.25, rounded up to 127.
    if (!std::isfinite(v) || v < 0 || v > 4294967295.0)
        return unexpected(std::string("Screenshot output dimensions are invalid or too large"));
    return static_cast<std::uint32_t>(v);
}

// Channels are not premultiplied, so each is weighted by its alpha and divided by the resulting
// alpha. White at coverage 128 over opaque black gives a = 128 + 127 = 255 and a channel of
// 8355585 / 65025 = 128.
void blend(RgbaImage& image, std::int64_t x, std::int64_t y, Color color, std::uint8_t coverage) {
    if (coverage == 0 || x < 0 || y < 0 || x >= image.width || y >= image.height) return;
    std::uint8_t* p =
        image.pixels.data() + (static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x)) * 4;
    const std::uint64_t c = coverage;
    const std::uint64_t ad = p[3];
    const std::uint64_t a = c + (((255 - c) * ad) + 127) / 255;
    const std::uint8_t source[3] = {color.r(), color.g(), color.b()};
    for (int i = 0; i < 3; ++i) {
        // The a * 127 term is about half the divisor, which makes the integer division round to
        // nearest instead of down.
        p[i] = a == 0 ? 0
                      : static_cast<std::uint8_t>(std::min<std::uint64_t>(
                            (a * 127 + c * 255 * source[i] + (255 - c) * ad * p[i]) / (a * 255), 255));
    }
    p[3] = static_cast<std::uint8_t>(a);
}

expected<RgbaImage, std::string> render_image(const std::vector<DisplaySnapshot>& displays,
                                              const Rect& selection,
                                              const std::vector<Annotation>& annotations) {
    // Displays outside the selection are checked as well. The sampling loop further down indexes
    // the buffers with no size test of its own and relies on this one.
    for (const auto& d : displays) {
        if (d.width <= 0 || d.height <= 0 || d.pixel_width == 0 || d.pixel_height == 0)
            return unexpected(std::string("Invalid screenshot display geometry"));
        const std::uint64_t expected_bytes = std::uint64_t{d.pixel_width} * d.pixel_height * 4;
        if (expected_bytes > std::numeric_limits<std::size_t>::max())
            return unexpected(std::string("Screenshot display buffer size overflow"));
        // A missing image counts as 0 bytes, so it is reported as a wrong buffer size.
        const std::size_t got = d.image ? d.image->size() : 0;
        if (got != expected_bytes)
            return unexpected(
                fmt::format("Invalid screenshot buffer: expected {} bytes, got {}", expected_bytes, got));
    }
    if (selection.is_empty()) return unexpected(std::string("Screenshot selection is empty"));

    // Starting at 1 keeps the output at one pixel a point or finer, and a scale that is not finite
    // is ignored. A 100 by 50 selection touching displays of scale 1 and 2 comes out at 200 by
    // 100.
    double g = 1.0;
    for (const auto& d : displays) {
        if (!Rect{d.x, d.y, d.width, d.height}.intersection(selection).is_empty() && std::isfinite(d.scale))
            g = std::max(g, static_cast<double>(d.scale));
    }
    const auto width = output_dimension(selection.w, g);
    if (!width) return unexpected(width.error());
    const auto height = output_dimension(selection.h, g);
    if (!height) return unexpected(height.error());
    const std::uint64_t bytes = std::uint64_t{*width} * *height;
    // Compared as a pixel count against a quarter of the limit, so the multiplication by 4 below
    // cannot wrap.
    if (bytes > std::numeric_limits<std::size_t>::max() / 4)
        return unexpected(std::string("Screenshot output size overflow"));
    RgbaImage out;
    out.width = *width;
    out.height = *height;
    try {
        // Zero-filled, so the parts of the selection that no display covers stay transparent.
        out.pixels.assign(static_cast<std::size_t>(bytes) * 4, 0);
    } catch (const std::bad_alloc& e) {
        return unexpected(fmt::format("Failed to allocate screenshot output: {}", e.what()));
    }

    const double ox = selection.x, oy = selection.y;
    // Pixels are copied, not blended: where two displays overlap, the later one in the list wins.
    for (const auto& d : displays) {
        const Rect part = Rect{d.x, d.y, d.width, d.height}.intersection(selection);
        if (part.is_empty()) continue;
        const Bounds b = output_bounds(bounds_of(part), ox, oy, g, out.width, out.height);
        // Source pixels a point come from the buffer's real size, not from d.scale, so the
        // sampling stays right even if the two disagree.
        const double rx = static_cast<double>(d.pixel_width) / d.width;
        const double ry = static_cast<double>(d.pixel_height) / d.height;
        const std::uint8_t* src = d.image->data();
        for (std::int64_t j = b.top; j < b.bottom; ++j) {
            // Takes the source pixel under the output pixel's centre. With oy 10, g 2 and d.y 0,
            // output rows 0 and 1 sit at 10.25 and 10.75: a display with ry 1 gives source row 10
            // twice, one with ry 2 gives rows 20 and 21.
            const double fy = std::floor(ry * (oy + (static_cast<double>(j) + 0.5) / g - d.y));
            // The bounds were rounded outwards, so a centre can fall just past the display's edge;
            // the clamp keeps the read inside the buffer.
            const std::size_t sy = static_cast<std::size_t>(std::clamp(fy, 0.0, d.pixel_height - 1.0));
            std::uint8_t* row = out.pixels.data() + static_cast<std::size_t>(j) * out.width * 4;
            for (std::int64_t i = b.left; i < b.right; ++i) {
                const double fx = std::floor(rx * (ox + (static_cast<double>(i) + 0.5) / g - d.x));
                const std::size_t sx = static_cast<std::size_t>(std::clamp(fx, 0.0, d.pixel_width - 1.0));
                std::memcpy(row + i * 4, src + (sy * d.pixel_width + sx) * 4, 4);
            }
        }
    }

    // Outlines are 3 points thick: 3 pixels at scale 1, and 5 at scale 1.5, as llround takes 4.5
    // away from zero.
    const std::int64_t line = std::max<std::int64_t>(std::llround(3.0 * g), 1);
    const std::int64_t w = out.width, h = out.height;
    for (const Annotation& a : annotations) {
        // Clipping comes before the shape is worked out, so an outline or ellipse that leaves the
        // selection is fitted to its visible part, with its border along the cut edge.
        const Rect r = a.rect.intersection(selection);
        if (r.is_empty()) continue;
        const std::uint8_t alpha = a.color.a();
        if (a.kind == 0) {
            const Bounds b = output_bounds(bounds_of(r), ox, oy, g, w, h);
            for (std::int64_t y = b.top; y < b.bottom; ++y)
                for (std::int64_t x = b.left; x < b.right; ++x)
                    blend(out, x, y, a.color, alpha);
            continue;
        }
        // The unclamped s fixes the shape's border and centre, while the clamped c only limits
        // which pixels are visited.
        const Bounds s = scaled_bounds(bounds_of(r), ox, oy, g);
        const Bounds c{clamp_axis(s.left, w), clamp_axis(s.top, h), clamp_axis(s.right, w),
                       clamp_axis(s.bottom, h)};
        if (a.kind == 1) {
            for (std::int64_t y = c.top; y < c.bottom; ++y) {
                for (std::int64_t x = c.left; x < c.right; ++x) {
                    // A rectangle no wider or no taller than two line widths has no inner pixels
                    // and comes out filled.
                    const bool inner =
                        x >= s.left + line && x < s.right - line && y >= s.top + line && y < s.bottom - line;
                    if (!inner) blend(out, x, y, a.color, alpha);
                }
            }
        } else if (a.kind == 2) {
            const double ra = static_cast<double>(s.right - s.left) / 2,
                         rb = static_cast<double>(s.bottom - s.top) / 2;
            if (ra <= 0 || rb <= 0) continue;
            const double cx = static_cast<double>(s.left) + ra, cy = static_cast<double>(s.top) + rb;
            const double ia = ra - static_cast<double>(line), ib = rb - static_cast<double>(line);
            // A zero inner radius would divide by zero, and a negative one would be squared into a
            // hole that should not exist. Thin ellipses are therefore filled.
            const bool has_inner = ia > 0 && ib > 0;
            for (std::int64_t y = c.top; y < c.bottom; ++y) {
                for (std::int64_t x = c.left; x < c.right; ++x) {
                    // Counts how many of 16 sample points, at offsets 0.125, 0.375, 0.625 and
                    // 0.875 on each axis, lie in the ring. That count smooths the curved edges.
                    int n = 0;
                    for (int ky = 0; ky < 4; ++ky) {
                        for (int kx = 0; kx < 4; ++kx) {
                            const double dx = static_cast<double>(x) + 0.25 * (kx + 0.5) - cx;
                            const double dy = static_cast<double>(y) + 0.25 * (ky + 0.5) - cy;
                            const bool in_outer = (dx * dx) / (ra * ra) + (dy * dy) / (rb * rb) <= 1.0;
                            const bool in_inner =
                                has_inner && (dx * dx) / (ia * ia) + (dy * dy) / (ib * ib) < 1.0;
                            n += in_outer && !in_inner;
                        }
                    }
                    // The colour's alpha is scaled by the share of samples hit, with 8 added for
                    // rounding: alpha 200 and 8 hits give 1608 / 16 = 100, and 16 hits give the
                    // full 200.
                    if (n > 0) blend(out, x, y, a.color, static_cast<std::uint8_t>((alpha * n + 8) / 16));
                }
            }
        }
    }
    return out;
}

// ---- Encoders ----------------------------------------------------------------------------------------

expected<ImageFormat, std::string> format_for_path(const std::filesystem::path& path) {
    // The dot is removed and the rest lowered, so "shot.PNG" is compared as "png". A name without
    // an extension leaves an empty string and ends in the error.
    std::string ext = path.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    // The unsigned char parameter matters: tolower is undefined for the negative values a plain
    // char can hold.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == "png") return ImageFormat::Png;
    if (ext == "jpg" || ext == "jpeg") return ImageFormat::Jpeg;
    if (ext == "bmp") return ImageFormat::Bmp;
    return unexpected(std::string("Screenshot file type must be PNG, JPG, or BMP"));
}

namespace {

// One object serves as both libpng's output pointer and its error pointer, so the two callbacks
// find their state without globals.
struct PngWriter {
    std::vector<std::uint8_t> bytes;
    std::string error;
};

void png_write(png_structp png, png_bytep data, png_size_t length) {
    auto* w = static_cast<PngWriter*>(png_get_io_ptr(png));
    w->bytes.insert(w->bytes.end(), data, data + length);
}

// libpng does not allow an error handler to return. The message is stored before the jump because
// encode_png reads it afterwards.
void png_error_handler(png_structp png, png_const_charp message) {
    auto* w = static_cast<PngWriter*>(png_get_error_ptr(png));
    w->error = message;
    png_longjmp(png, 1);
}

void png_warning_handler(png_structp, png_const_charp) {}

// mgr has to stay the first member: jpeg_error_exit casts the pointer in info->err, which points
// at mgr, back to the whole JpegError.
struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    std::string message;
};

// Takes the place of libjpeg's default handler, which would end the process, and lands in
// encode_jpeg's failure branch instead.
void jpeg_error_exit(j_common_ptr info) {
    auto* e = reinterpret_cast<JpegError*>(info->err);
    char text[JMSG_LENGTH_MAX];
    (*info->err->format_message)(info, text);
    e->message = text;
    std::longjmp(e->jump, 1);
}

// Writes the lowest byte first: 54 in 4 bytes becomes 54, 0, 0, 0.
void put_le(std::vector<std::uint8_t>& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

expected<std::vector<std::uint8_t>, std::string> encode_png(const RgbaImage& image) {
    if (image.width == 0 || image.height == 0 || image.width > 0x7fffffff / 4)
        return unexpected(std::string("Failed to encode screenshot PNG: the image is empty or too wide"));
    PngWriter writer;
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &writer, png_error_handler, png_warning_handler);
    if (!png) return unexpected(std::string("Failed to encode screenshot PNG: out of memory"));
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return unexpected(std::string("Failed to encode screenshot PNG: out of memory"));
    }
    // Built before setjmp, so a later jump does not skip the vector's construction or destruction.
    // The entries point straight into image.pixels; no row is copied.
    std::vector<png_bytep> rows(image.height);
    for (std::uint32_t y = 0; y < image.height; ++y)
        rows[y] = const_cast<png_bytep>(image.pixels.data() + static_cast<std::size_t>(y) * image.width * 4);
    // Gives 0 on the direct call and 1 when png_error_handler jumps back. The write calls must
    // come after it, or their errors would have nowhere to land.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return unexpected("Failed to encode screenshot PNG: " + writer.error);
    }
    png_set_write_fn(png, &writer, png_write, nullptr);
    png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::move(writer.bytes);
}

expected<std::vector<std::uint8_t>, std::string> encode_jpeg(const RgbaImage& image) {
    if (image.width == 0 || image.height == 0 || image.width > 65500 || image.height > 65500)
        return unexpected(std::string("Failed to encode screenshot JPEG: the image is empty or too large"));
    // Zeroed so that the failure branch can destroy it however early the jump comes.
    jpeg_compress_struct info{};
    JpegError error{};
    info.err = jpeg_std_error(&error.mgr);
    error.mgr.error_exit = jpeg_error_exit;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    std::vector<std::uint8_t> row(static_cast<std::size_t>(image.width) * 3);
    if (setjmp(error.jump)) {
        jpeg_destroy_compress(&info);
        std::free(buffer);
        return unexpected("Failed to encode screenshot JPEG: " + error.message);
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = image.width;
    info.image_height = image.height;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so that is set first. The quality follows because the
    // defaults would overwrite it.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 90, TRUE);
    jpeg_start_compress(&info, TRUE);
    // jpeg_write_scanlines advances next_scanline, which both ends the loop and picks the source
    // row.
    while (info.next_scanline < info.image_height) {
        const std::uint8_t* src =
            image.pixels.data() + static_cast<std::size_t>(info.next_scanline) * image.width * 4;
        for (std::uint32_t x = 0; x < image.width; ++x)
            std::memcpy(row.data() + x * 3, src + x * 4, 3);
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    // Finishing writes out the last bytes and settles buffer and size, so the copy has to wait for
    // it. The library allocates buffer and leaves freeing it to the caller.
    jpeg_finish_compress(&info);
    std::vector<std::uint8_t> out(buffer, buffer + size);
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return out;
}

expected<std::vector<std::uint8_t>, std::string> encode_bmp(const RgbaImage& image) {
    // Rows are padded to a multiple of 4 bytes: a width of 5 needs 15 bytes and gets a stride of
    // 16.
    const std::uint64_t stride = (std::uint64_t{image.width} * 3 + 3) / 4 * 4;
    const std::uint64_t data = stride * image.height;
    if (image.width == 0 || image.height == 0 || image.width > 0x7fffffff || image.height > 0x7fffffff ||
        data + 54 > 0xffffffffu)
        return unexpected(std::string("Failed to encode screenshot BMP: the image is empty or too large"));
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(data) + 54);
    out.push_back('B');
    out.push_back('M');
    // The pixels begin after 54 header bytes: 14 for the file header and 40 for the one that
    // follows it. The puts below must keep adding up to that.
    put_le(out, static_cast<std::uint32_t>(data + 54), 4);
    put_le(out, 0, 4);
    put_le(out, 54, 4);
    put_le(out, 40, 4);
    put_le(out, image.width, 4);
    put_le(out, image.height, 4);  // positive: rows bottom-up
    put_le(out, 1, 2);
    put_le(out, 24, 2);
    put_le(out, 0, 4);  // no compression
    put_le(out, static_cast<std::uint32_t>(data), 4);
    put_le(out, 2835, 4);  // 72 dpi
    put_le(out, 2835, 4);
    put_le(out, 0, 4);
    put_le(out, 0, 4);
    // The test comes before the decrement takes effect in the body, so the unsigned counter visits
    // height - 1 down to 0 and stops without wrapping into another pass.
    for (std::uint32_t y = image.height; y-- > 0;) {
        const std::uint8_t* src = image.pixels.data() + static_cast<std::size_t>(y) * image.width * 4;
        for (std::uint32_t x = 0; x < image.width; ++x) {
            // BMP stores blue, green, red, the reverse of the image's order.
            out.push_back(src[x * 4 + 2]);
            out.push_back(src[x * 4 + 1]);
            out.push_back(src[x * 4]);
        }
        for (std::uint64_t pad = std::uint64_t{image.width} * 3; pad < stride; ++pad)
            out.push_back(0);
    }
    return out;
}

expected<std::vector<std::uint8_t>, std::string> render_png(const std::vector<DisplaySnapshot>& displays,
                                                            const Rect& selection,
                                                            const std::vector<Annotation>& annotations) {
    auto image = render_image(displays, selection, annotations);
    if (!image) return unexpected(image.error());
    return encode_png(*image);
}

expected<std::filesystem::path, std::string> save_screenshot(const std::vector<DisplaySnapshot>& displays,
                                                             const Rect& selection,
                                                             const std::vector<Annotation>& annotations,
                                                             const std::filesystem::path& path) {
    // The extension is settled before rendering, so an unsupported one fails without the cost of
    // building the image.
    const auto format = format_for_path(path);
    if (!format) return unexpected(format.error());
    auto image = render_image(displays, selection, annotations);
    if (!image) return unexpected(image.error());
    auto bytes = *format == ImageFormat::Png    ? encode_png(*image)
                 : *format == ImageFormat::Jpeg ? encode_jpeg(*image)
                                                : encode_bmp(*image);
    if (!bytes) return unexpected(bytes.error());
    // The user's document: readable as any file they save, and never left half written.
    if (auto written = common::atomic_write(path, *bytes, false); !written)
        return unexpected(written.error());
    return path;
}

}  // namespace quarn::app::ui::screenshot
