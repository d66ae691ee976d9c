#include "ui/platform/clipboard_image.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <png.h>
#include <poll.h>

#include <chrono>
#include <csetjmp>
#include <cstring>
#include <string>

#include "ui/platform/platform_hooks.hpp"

namespace quarn::ui::platform {

namespace {

using Clock = std::chrono::steady_clock;

// A connection and an unmapped window of our own for one clipboard request.
class Requestor {
public:
    Requestor() {
        const std::string& name = ui_display_name();
        if (name.empty()) return;
        d_ = XOpenDisplay(name.c_str());
        if (!d_) return;
        XSetWindowAttributes attrs{};
        attrs.event_mask = PropertyChangeMask;
        w_ = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, CopyFromParent, InputOnly,
                           CopyFromParent, CWEventMask, &attrs);
    }
    ~Requestor() {
        if (!d_) return;
        XDestroyWindow(d_, w_);
        XCloseDisplay(d_);
    }
    Requestor(const Requestor&) = delete;
    Requestor& operator=(const Requestor&) = delete;

    bool ok() const { return d_ != nullptr; }
    Atom atom(const char* name) const { return XInternAtom(d_, name, False); }

    // The target's data: whole, or assembled from INCR pieces; none on refusal, time-out or when it
    // grows past `limit`.
    std::optional<std::vector<std::uint8_t>> convert(const char* target, std::uint64_t limit) {
        const Atom clipboard = atom("CLIPBOARD");
        if (XGetSelectionOwner(d_, clipboard) == None) return std::nullopt;
        const Atom prop = atom("QUARN_CLIPBOARD_IMAGE");
        XConvertSelection(d_, clipboard, atom(target), prop, w_, CurrentTime);
        XFlush(d_);
        XEvent ev;
        if (!wait_for(ev, [&](const XEvent& e) { return e.type == SelectionNotify; })) return std::nullopt;
        if (ev.xselection.property == None) return std::nullopt;
        std::vector<std::uint8_t> out;
        Atom type = None;
        if (!take_property(prop, out, type, limit)) return std::nullopt;
        if (type != atom("INCR")) return out;
        // INCR: each piece is a new value of the property, the empty one ends.
        out.clear();
        for (;;) {
            if (!wait_for(ev, [&](const XEvent& e) {
                    return e.type == PropertyNotify && e.xproperty.atom == prop &&
                           e.xproperty.state == PropertyNewValue;
                }))
                return std::nullopt;
            std::vector<std::uint8_t> piece;
            if (!take_property(prop, piece, type, limit - std::min<std::uint64_t>(limit, out.size())))
                return std::nullopt;
            if (piece.empty()) return out;
            out.insert(out.end(), piece.begin(), piece.end());
        }
    }

private:
    template <class Match>
    bool wait_for(XEvent& ev, Match match) {
        const auto deadline = Clock::now() + std::chrono::seconds(3);
        for (;;) {
            while (XPending(d_) > 0) {
                XNextEvent(d_, &ev);
                if (match(ev)) return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            pollfd fd{ConnectionNumber(d_), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(left.count()));
        }
    }

    // Reads and deletes the property (which deletion asks an INCR owner for the next piece).
    bool take_property(Atom prop, std::vector<std::uint8_t>& out, Atom& type, std::uint64_t limit) {
        long offset = 0;
        for (;;) {
            int format = 0;
            unsigned long n = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(d_, w_, prop, offset, 1 << 20, False, AnyPropertyType, &type, &format, &n,
                                   &after, &data) != Success) {
                return false;
            }
            const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
            const std::size_t bytes = n * unit;
            if (out.size() + bytes > limit) {
                if (data) XFree(data);
                XDeleteProperty(d_, w_, prop);
                return false;
            }
            if (data) {
                out.insert(out.end(), data, data + bytes);
                XFree(data);
            }
            offset += static_cast<long>(bytes / 4);
            if (after == 0) break;
        }
        XDeleteProperty(d_, w_, prop);
        XFlush(d_);
        return true;
    }

    Display* d_ = nullptr;
    ::Window w_ = 0;
};

// A PNG on the clipboard is at most this big; pixels are bounded separately when decoded.
constexpr std::uint64_t kMaxPngBytes = 256ull << 20;

struct PngInput {
    std::span<const std::uint8_t> data;
    std::size_t pos = 0;
};

void png_read(png_structp png, png_bytep out, png_size_t length) {
    auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
    if (in->data.size() - in->pos < length) png_error(png, "truncated");
    std::memcpy(out, in->data.data() + in->pos, length);
    in->pos += length;
}

void png_quiet_warning(png_structp, png_const_charp) {}
[[noreturn]] void png_quiet_error(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}

}  // namespace

bool clipboard_offers_image() {
    Requestor r;
    if (!r.ok()) return false;
    auto targets = r.convert("TARGETS", 1 << 16);
    if (!targets) return false;
    const Atom png = r.atom("image/png");
    const std::size_t count = targets->size() / sizeof(long);
    for (std::size_t i = 0; i < count; ++i) {
        long value = 0;
        std::memcpy(&value, targets->data() + i * sizeof(long), sizeof(long));
        if (static_cast<Atom>(value) == png) return true;
    }
    return false;
}

std::optional<ClipboardImage> get_clipboard_image() {
    Requestor r;
    if (!r.ok()) return std::nullopt;
    auto png = r.convert("image/png", kMaxPngBytes);
    if (!png) return std::nullopt;
    return decode_png_rgba(*png);
}

std::optional<ClipboardImage> decode_png_rgba(std::span<const std::uint8_t> data, std::uint64_t max_bytes) {
    if (data.size() < 8 || png_sig_cmp(data.data(), 0, 8) != 0) return std::nullopt;
    png_structp png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_quiet_error, png_quiet_warning);
    if (!png) return std::nullopt;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return std::nullopt;
    }
    PngInput input{data, 0};
    ClipboardImage image;
    std::vector<png_bytep> rows;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return std::nullopt;
    }
    png_set_read_fn(png, &input, png_read);
    // libpng's own bounds come first; ours on the pixel data follows before any allocation.
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_read_info(png, info);
    const png_uint_32 w = png_get_image_width(png, info);
    const png_uint_32 h = png_get_image_height(png, info);
    if (w == 0 || h == 0 || static_cast<std::uint64_t>(w) * h * 4 > max_bytes) {
        png_destroy_read_struct(&png, &info, nullptr);
        return std::nullopt;
    }
    const int color = png_get_color_type(png, info);
    if (png_get_bit_depth(png, info) == 16) png_set_strip_16(png);
    if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (color == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    if (!(color & PNG_COLOR_MASK_ALPHA) && !png_get_valid(png, info, PNG_INFO_tRNS))
        png_set_filler(png, 0xff, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != static_cast<png_size_t>(w) * 4) {
        png_destroy_read_struct(&png, &info, nullptr);
        return std::nullopt;
    }
    image.width = w;
    image.height = h;
    image.rgba.resize(static_cast<std::size_t>(w) * h * 4);
    rows.resize(h);
    for (png_uint_32 y = 0; y < h; ++y)
        rows[y] = image.rgba.data() + static_cast<std::size_t>(y) * w * 4;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return image;
}

}  // namespace quarn::ui::platform
