/*
 * Turns SVG bytes into premultiplied B, G, R, A pixels with librsvg and Cairo, and offers two
 * helpers that share no state with that path. One rewrites the paint attributes of SVG text to a
 * single colour, so it has to run before rasterizing to have an effect. The other converts
 * straight-alpha RGBA images to the pixel layout the rasterizer produces.
 */
#include "ui/platform/svg.hpp"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <cmath>
#include <cstring>

namespace quarn::ui::platform {

namespace {

std::int32_t round_half_away(double v) {
    return static_cast<std::int32_t>(std::lround(v));
}

// The document's own size in pixels: its width and height, else its view box.
bool document_size(RsvgHandle* h, double& w, double& hgt) {
    gdouble dw = 0, dh = 0;
    if (rsvg_handle_get_intrinsic_size_in_pixels(h, &dw, &dh) && dw > 0 && dh > 0) {
        w = dw;
        hgt = dh;
        return true;
    }
    // The pixel size is refused when width or height is missing or a percentage, so the view box
    // supplies the proportions instead.
    gboolean has_w = FALSE, has_h = FALSE, has_vb = FALSE;
    RsvgLength lw{}, lh{};
    RsvgRectangle vb{};
    rsvg_handle_get_intrinsic_dimensions(h, &has_w, &lw, &has_h, &lh, &has_vb, &vb);
    if (has_vb && vb.width > 0 && vb.height > 0) {
        w = vb.width;
        hgt = vb.height;
        return true;
    }
    return false;
}

}  // namespace

// Empty when the data does not parse, the surface cannot be created or rendering fails; each exit
// frees what was acquired so far.
std::optional<RasterizedSvg> rasterize_svg(std::span<const std::uint8_t> svg, std::int32_t width,
                                           std::int32_t height, float scale) {
    const std::int32_t W = std::max(width, 1), H = std::max(height, 1);
    GError* err = nullptr;
    RsvgHandle* handle = rsvg_handle_new_from_data(svg.data(), svg.size(), &err);
    if (!handle) {
        if (err) g_error_free(err);
        return std::nullopt;
    }
    // Scaling comes before rounding, and halves round up: width 15 at scale 1.5 gives 22.5, hence
    // 23 pixels. The lower bound of 1 keeps a tiny scale from producing an empty surface.
    const std::int32_t P = std::max(round_half_away(static_cast<double>(scale) * W), 1);
    const std::int32_t Q = std::max(round_half_away(static_cast<double>(scale) * H), 1);
    double dw = 0, dh = 0;
    if (!document_size(handle, dw, dh)) {
        // A document without any size is laid out in the target rectangle itself.
        dw = P;
        dh = Q;
    }
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, P, Q);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        g_object_unref(handle);
        return std::nullopt;
    }
    cairo_t* cr = cairo_create(surface);
    // The axes scale independently, so the document fills the target even if its proportions
    // differ: 24x24 drawn into 96x48 pixels is scaled by 4 and 2.
    cairo_scale(cr, P / dw, Q / dh);
    RsvgRectangle viewport{0, 0, dw, dh};
    gboolean ok = rsvg_handle_render_document(handle, cr, &viewport, &err);
    if (err) g_error_free(err);
    cairo_destroy(cr);
    g_object_unref(handle);
    if (!ok) {
        cairo_surface_destroy(surface);
        return std::nullopt;
    }
    // Pending drawing must reach memory before the pixels are read directly.
    cairo_surface_flush(surface);
    RasterizedSvg out;
    out.width = static_cast<std::uint32_t>(P);
    out.height = static_cast<std::uint32_t>(Q);
    out.pixels.resize(static_cast<std::size_t>(P) * Q * 4);
    // Cairo's ARGB32 is premultiplied and native-endian: on little-endian machines the bytes already
    // are B, G, R, A. Copy row by row to drop any stride padding.
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (std::int32_t y = 0; y < Q; ++y) {
        const auto* row =
            reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        for (std::int32_t x = 0; x < P; ++x) {
            std::uint32_t px = row[x];
            std::uint8_t* o = &out.pixels[(static_cast<std::size_t>(y) * P + x) * 4];
            // Shifting the native-endian word apart yields B, G, R, A in memory whatever the
            // machine's byte order.
            o[0] = static_cast<std::uint8_t>(px & 0xff);
            o[1] = static_cast<std::uint8_t>((px >> 8) & 0xff);
            o[2] = static_cast<std::uint8_t>((px >> 16) & 0xff);
            o[3] = static_cast<std::uint8_t>((px >> 24) & 0xff);
        }
    }
    cairo_surface_destroy(surface);
    return out;
}

// Scans the text without parsing XML and returns nothing when no value was replaced, so the caller
// can keep using the original.
std::optional<std::string> tint_svg(std::string_view s, std::uint32_t tint) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex = "#";
    // Red is the lowest byte and the top byte is ignored: 0x00332211 becomes #112233.
    for (int shift : {0, 8, 16}) {
        std::uint8_t b = static_cast<std::uint8_t>((tint >> shift) & 0xff);
        hex += kHex[b >> 4];
        hex += kHex[b & 0xf];
    }
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
    auto is_word = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == ':' || c == '_';
    };
    auto equals_none = [&](std::string_view v) {
        while (!v.empty() && is_space(v.front()))
            v.remove_prefix(1);
        while (!v.empty() && is_space(v.back()))
            v.remove_suffix(1);
        if (v.size() != 4) return false;
        for (std::size_t i = 0; i < 4; ++i) {
            char c = v[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != "none"[i]) return false;
        }
        return true;
    };

    std::string out;
    out.reserve(s.size() + 16);
    bool changed = false;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t klen = 0;
        if (s.substr(i).starts_with("fill"))
            klen = 4;
        else if (s.substr(i).starts_with("stroke"))
            klen = 6;
        // The name must stand alone: data-fill fails on the character before it, fill-opacity and
        // stroke-width on the one after it.
        bool ok = klen > 0 && (i == 0 || !is_word(s[i - 1])) && i + klen < s.size() &&
                  (is_space(s[i + klen]) || s[i + klen] == '=');
        std::size_t p = i + klen;
        char quote = 0;
        if (ok) {
            while (p < s.size() && is_space(s[p]))
                ++p;
            ok = p < s.size() && s[p] == '=';
        }
        if (ok) {
            ++p;
            while (p < s.size() && is_space(s[p]))
                ++p;
            ok = p < s.size() && (s[p] == '"' || s[p] == '\'');
            if (ok) quote = s[p];
        }
        if (!ok) {
            // Only one character is consumed, so a name starting right after it is still found.
            out += s[i++];
            continue;
        }
        out.append(s.substr(i, p + 1 - i));  // keyword through the opening quote
        std::size_t close = s.find(quote, p + 1);
        if (close == std::string_view::npos) {
            // With no closing quote, the rest is copied unchanged.
            out.append(s.substr(p + 1));
            break;
        }
        std::string_view value = s.substr(p + 1, close - p - 1);
        // Painting a "none" value would fill or outline shapes meant to stay empty; any other
        // value, gradient references included, becomes the tint.
        if (equals_none(value)) {
            out.append(value);
        } else {
            out += hex;
            changed = true;
        }
        out += quote;
        i = close + 1;
    }
    if (!changed) return std::nullopt;
    return out;
}

// One to three trailing bytes that do not form a whole pixel are dropped.
std::vector<std::uint8_t> rgba_to_bgra_premultiplied(std::span<const std::uint8_t> rgba) {
    std::vector<std::uint8_t> out((rgba.size() / 4) * 4);
    for (std::size_t i = 0; i + 4 <= rgba.size(); i += 4) {
        const unsigned a = rgba[i + 3];
        // Adding 127 rounds to nearest: 200 at alpha 130 gives 26127 / 255 = 102, where plain
        // division would give 101.
        auto pm = [a](unsigned c) { return static_cast<std::uint8_t>((c * a + 127) / 255); };
        out[i] = pm(rgba[i + 2]);
        out[i + 1] = pm(rgba[i + 1]);
        out[i + 2] = pm(rgba[i]);
        out[i + 3] = static_cast<std::uint8_t>(a);
    }
    return out;
}

}  // namespace quarn::ui::platform
