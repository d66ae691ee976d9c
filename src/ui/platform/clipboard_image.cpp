/*
 * Reads a PNG from the X11 CLIPBOARD and decodes it to RGBA, and offers a PNG there for other
 * programs to fetch. Reading opens a short-lived connection per request, converts the selection
 * into a property of its own window and collects the bytes, piece by piece if the owner sends
 * INCR. Offering runs the reverse protocol on a thread with its own connection, so it needs no
 * event pumping by the UI thread. The single current offer sits behind a mutex and is replaced by
 * the next one. Process-wide Xlib error handlers tell the offers' connections from the others
 * through a shared, locked set.
 */
#include "ui/platform/clipboard_image.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <png.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csetjmp>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "ui/platform/platform_hooks.hpp"

namespace quarn::ui::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Whether a window was made on the window layer's connection (its resource ids share their base).
bool owned_by_ui_connection(::Window window) {
    Display* ui = ui_display();
    if (!ui) return false;
    // The connection's resource base and mask (the first two XID fields of Xlib's display record).
    const auto* priv = reinterpret_cast<_XPrivDisplay>(ui);
    // The server gives each client an id range: with base 0x4200000 and mask 0x1fffff, window
    // 0x4200007 masks to 0x4200000 and matches, while 0x4400007 gives 0x4400000 and does not.
    return (window & ~priv->private4) == priv->private3;
}

// A connection and an unmapped window of our own for one clipboard request.
class Requestor {
public:
    // Any failure leaves d_ null, so callers check ok() before they use atom() or convert().
    Requestor() {
        const std::string& name = ui_display_name();
        if (name.empty()) return;
        d_ = XOpenDisplay(name.c_str());
        if (!d_) return;
        XSetWindowAttributes attrs{};
        // INCR pieces are announced by PropertyNotify on this window, which arrives only if
        // selected; SelectionNotify needs no mask.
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
        const ::Window owner = XGetSelectionOwner(d_, clipboard);
        // The window layer's own selection is text, and it answers only when the UI thread pumps
        // events: asking it from that thread would wait for nothing.
        if (owner == None || owned_by_ui_connection(owner)) return std::nullopt;
        const Atom prop = atom("QUARN_CLIPBOARD_IMAGE");
        XConvertSelection(d_, clipboard, atom(target), prop, w_, CurrentTime);
        XFlush(d_);
        XEvent ev;
        // Events that do not match are discarded on the way. An owner that writes the property
        // before it notifies thus has the PropertyNotify of that first value dropped here, and the
        // INCR loop below does not mistake it for a piece.
        if (!wait_for(ev, [&](const XEvent& e) { return e.type == SelectionNotify; })) return std::nullopt;
        // The owner refuses a target by answering with no property.
        if (ev.xselection.property == None) return std::nullopt;
        std::vector<std::uint8_t> out;
        Atom type = None;
        // For an INCR owner this reads only the marker, and deleting it asks for the first piece.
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
            // The limit covers the sum of all pieces: with 65536 allowed and 60000 gathered, the
            // next piece may bring 5536 bytes. The min keeps the unsigned subtraction from
            // wrapping.
            if (!take_property(prop, piece, type, limit - std::min<std::uint64_t>(limit, out.size())))
                return std::nullopt;
            if (piece.empty()) return out;
            out.insert(out.end(), piece.begin(), piece.end());
        }
    }

private:
    // Returns true with the first matching event in ev, or false after three seconds. The deadline
    // is per call, so an INCR transfer may last longer in total as long as each piece arrives in
    // time.
    template <class Match>
    bool wait_for(XEvent& ev, Match match) {
        const auto deadline = Clock::now() + std::chrono::seconds(3);
        for (;;) {
            // Xlib may already have read events into its own queue, where poll on the socket
            // cannot see them, so the queue is emptied before each wait.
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
        // XGetWindowProperty counts its offset and length in four-byte units, so one read asks for
        // at most 1 << 20 of them, or 4 MiB.
        long offset = 0;
        for (;;) {
            int format = 0;
            unsigned long n = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(d_, w_, prop, offset, 1 << 20, False, AnyPropertyType, &type, &format, &n,
                                   &after, &data) != Success) {
                return false;
            }
            // Xlib returns format 32 items as C longs, eight bytes each on 64-bit Linux, so the
            // collected bytes must later be read back as longs. Formats 8 and 16 take one and two
            // bytes per item.
            const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
            const std::size_t bytes = n * unit;
            // Checked before copying, so out never grows past the limit.
            if (out.size() + bytes > limit) {
                if (data) XFree(data);
                XDeleteProperty(d_, w_, prop);
                return false;
            }
            // Xlib can return a buffer even for a value of zero items, so it is freed whenever it
            // is non-null, whatever the byte count.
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

// A read position over borrowed bytes; pos never exceeds data.size(), and the bytes must outlive
// the decoding.
struct PngInput {
    std::span<const std::uint8_t> data;
    std::size_t pos = 0;
};

// libpng expects exactly `length` bytes or no return at all. png_error does not return: it ends in
// png_quiet_error, which jumps to the setjmp in decode_png_rgba.
void png_read(png_structp png, png_bytep out, png_size_t length) {
    auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
    // Comparing with the remainder avoids an overflowing sum: of 10 bytes with pos at 8, a request
    // for 4 finds 2 left and fails.
    if (in->data.size() - in->pos < length) png_error(png, "truncated");
    std::memcpy(out, in->data.data() + in->pos, length);
    in->pos += length;
}

// Errors on the connections of our offers (a requestor window gone mid-transfer) are dropped; all
// others go to the handler installed before ours.
std::mutex g_quiet_mu;
// Holds the connection of each serving thread from just after it is opened until after it is
// closed; guarded by g_quiet_mu.
std::set<Display*> g_quiet_displays;
XErrorHandler g_previous_handler = nullptr;

// Xlib has one error handler for the whole process, called on whichever thread meets the error,
// hence the lookup by display. The lock is released before the previous handler runs, so that
// handler is not called with the mutex held.
int offer_error_handler(Display* d, XErrorEvent* e) {
    {
        std::lock_guard lock(g_quiet_mu);
        if (g_quiet_displays.contains(d)) return 0;
    }
    return g_previous_handler ? g_previous_handler(d, e) : 0;
}

XIOErrorHandler g_previous_io_handler = nullptr;

// A lost connection of an offer returns to the offer's own exit handler; others end the process as
// before.
int offer_io_error_handler(Display* d) {
    {
        std::lock_guard lock(g_quiet_mu);
        if (g_quiet_displays.contains(d)) return 0;
    }
    return g_previous_io_handler ? g_previous_io_handler(d) : 0;
}

// One PNG offered on CLIPBOARD by a window of its own, served by its own thread until the selection
// is taken by someone else or the offer is dropped.
class PngOffer {
public:
    explicit PngOffer(std::vector<std::uint8_t> png) : png_(std::move(png)) {}
    // The byte wakes the poll in serve. If the thread has already ended, the byte stays in the
    // pipe and join returns at once. The join comes before the descriptors are closed and the
    // members destroyed, since the thread uses both.
    ~PngOffer() {
        if (thread_.joinable()) {
            const char stop = 1;
            (void)!::write(stop_[1], &stop, 1);
            thread_.join();
        }
        for (int fd : stop_)
            if (fd >= 0) ::close(fd);
    }
    PngOffer(const PngOffer&) = delete;
    PngOffer& operator=(const PngOffer&) = delete;

    // Blocks until the thread reports through the promise, so success means that the selection is
    // owned. An empty string stands for success.
    quarn::expected<void, std::string> start() {
        if (::pipe(stop_) != 0)
            return quarn::unexpected(std::string("Failed to write the image to the clipboard"));
        std::promise<std::string> taken;
        auto result = taken.get_future();
        thread_ = std::thread([this, taken = std::move(taken)]() mutable { run(taken); });
        std::string error = result.get();
        if (!error.empty()) return quarn::unexpected(std::move(error));
        return {};
    }

private:
    // One INCR transfer under way, identified by requestor and property; offset counts the bytes
    // of png_ already sent.
    struct Transfer {
        ::Window requestor;
        Atom property;
        std::size_t offset;
    };

    void run(std::promise<std::string>& taken) {
        const std::string& name = ui_display_name();
        d_ = name.empty() ? nullptr : XOpenDisplay(name.c_str());
        if (!d_) {
            taken.set_value("Failed to write the image to the clipboard (no display)");
            return;
        }
        {
            // Registered before serve sends its first request, so that an error on this connection
            // finds it in the set.
            std::lock_guard lock(g_quiet_mu);
            g_quiet_displays.insert(d_);
        }
        // A lost connection (the X server gone) ends this offer, not the process.
        XSetIOErrorExitHandler(
            d_, [](Display*, void* self) { static_cast<PngOffer*>(self)->broken_ = true; }, this);
        // A promise takes one value only. serve sets it on success and returns an empty text from
        // then on, so an error text here means that it is still unset.
        if (std::string error = serve(taken); !error.empty()) taken.set_value(std::move(error));
        // Closed without holding the lock, because closing can still deliver errors to
        // offer_error_handler, which takes the same mutex. For the same reason the display leaves
        // the set only afterwards.
        XCloseDisplay(d_);
        std::lock_guard lock(g_quiet_mu);
        g_quiet_displays.erase(d_);
    }

    // Takes the selection, reports that through `taken`, then answers requests; an error text when
    // the selection could not be taken.
    std::string serve(std::promise<std::string>& taken) {
        XSetWindowAttributes attrs{};
        attrs.event_mask = PropertyChangeMask;
        w_ = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, CopyFromParent, InputOnly,
                           CopyFromParent, CWEventMask, &attrs);
        clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
        targets_ = XInternAtom(d_, "TARGETS", False);
        timestamp_ = XInternAtom(d_, "TIMESTAMP", False);
        incr_ = XInternAtom(d_, "INCR", False);
        png_type_ = XInternAtom(d_, "image/png", False);
        // Zero means that the server lacks big requests. Both calls count in four-byte units.
        const long max_request =
            XExtendedMaxRequestSize(d_) > 0 ? XExtendedMaxRequestSize(d_) : XMaxRequestSize(d_);
        // Leaves 1024 bytes for the request's header. A maximum of 65535 units gives 262140 - 1024
        // = 261116 bytes; larger maxima are capped at 262144.
        chunk_ = static_cast<std::size_t>(std::clamp<long>(max_request * 4 - 1024, 4096, 256 * 1024));

        // A zero-length append yields the server time the selection is taken at.
        const Atom stamp = XInternAtom(d_, "QUARN_CLIPBOARD_STAMP", False);
        XChangeProperty(d_, w_, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
        XEvent ev;
        for (;;) {
            XNextEvent(d_, &ev);
            if (broken_)
                return "Failed to write the image to the clipboard (the display connection was lost)";
            if (ev.type == PropertyNotify && ev.xproperty.window == w_ && ev.xproperty.atom == stamp) break;
        }
        owned_at_ = ev.xproperty.time;
        XSetSelectionOwner(d_, clipboard_, w_, owned_at_);
        // The server ignores a claim with an outdated time without reporting an error, so
        // ownership is confirmed by asking.
        if (XGetSelectionOwner(d_, clipboard_) != w_)
            return "Failed to write the image to the clipboard (the selection was refused)";
        // Releases start(), which returns to its caller while this thread goes on serving.
        taken.set_value({});

        for (;;) {
            // Drained before the poll below, which sees only the socket and not events that Xlib
            // has already queued.
            while (!broken_ && XPending(d_) > 0) {
                XNextEvent(d_, &ev);
                // Another owner has taken the clipboard; the thread ends, and with it any transfer
                // still under way.
                if (ev.type == SelectionClear && ev.xselectionclear.window == w_) return {};
                if (ev.type == SelectionRequest) answer(ev.xselectionrequest);
                if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete)
                    next_piece(ev.xproperty);
            }
            if (broken_) return {};
            // Waits without a time limit for the server or for the destructor's stop byte.
            pollfd fds[2] = {{ConnectionNumber(d_), POLLIN, 0}, {stop_[0], POLLIN, 0}};
            ::poll(fds, 2, -1);
            if (fds[1].revents != 0) return {};
        }
    }

    // Every request is answered, also a refused one: reply.property stays None unless a branch
    // below has written the data. The property is written before the event is sent, since the
    // requestor reads it on receiving the event.
    void answer(const XSelectionRequestEvent& r) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = r.display;
        reply.requestor = r.requestor;
        reply.selection = r.selection;
        reply.target = r.target;
        reply.time = r.time;
        reply.property = None;
        // Obsolete requestors name no property: the target stands for it.
        const Atom prop = r.property == None ? r.target : r.property;
        // A request stamped before the selection was taken is meant for an earlier owner: with
        // owned_at_ 5000, time 4990 is refused. CurrentTime carries no stamp and is accepted.
        const bool ours =
            r.selection == clipboard_ && r.owner == w_ && (r.time == CurrentTime || r.time >= owned_at_);
        if (ours && r.target == targets_) {
            const long list[] = {static_cast<long>(targets_), static_cast<long>(timestamp_),
                                 static_cast<long>(png_type_)};
            XChangeProperty(d_, r.requestor, prop, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(list), 3);
            reply.property = prop;
        } else if (ours && r.target == timestamp_) {
            const long t = static_cast<long>(owned_at_);
            XChangeProperty(d_, r.requestor, prop, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&t), 1);
            reply.property = prop;
        } else if (ours && r.target == png_type_) {
            if (png_.size() <= chunk_) {
                XChangeProperty(d_, r.requestor, prop, png_type_, 8, PropModeReplace, png_.data(),
                                static_cast<int>(png_.size()));
            } else {
                // INCR: each deletion of the property by the requestor asks for the next piece.
                XSelectInput(d_, r.requestor, PropertyChangeMask);
                const long size = static_cast<long>(png_.size());
                XChangeProperty(d_, r.requestor, prop, incr_, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(&size), 1);
                // A repeated request starts over. A leftover entry would be found first by
                // next_piece and continue from its old offset.
                std::erase_if(transfers_, [&](const Transfer& t) {
                    return t.requestor == r.requestor && t.property == prop;
                });
                transfers_.push_back({r.requestor, prop, 0});
            }
            reply.property = prop;
        }
        XSendEvent(d_, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(d_);
    }

    // Sends the next piece when the requestor has deleted the last one. With chunk_ 261116, a PNG
    // of 600000 bytes goes out as 261116, 261116, 77768 and finally 0 bytes.
    void next_piece(const XPropertyEvent& e) {
        auto it = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
            return t.requestor == e.window && t.property == e.atom;
        });
        // Deletions that belong to no transfer, such as that of a PNG sent whole, end here.
        if (it == transfers_.end()) return;
        const std::size_t n = std::min(chunk_, png_.size() - it->offset);
        XChangeProperty(d_, it->requestor, it->property, png_type_, 8, PropModeReplace,
                        png_.data() + it->offset, static_cast<int>(n));
        // The empty piece ends the transfer.
        if (n == 0)
            transfers_.erase(it);
        else
            it->offset += n;
        XFlush(d_);
    }

    // Unchanged after construction, so the serving thread reads it without a lock.
    std::vector<std::uint8_t> png_;
    // Read end, polled by serve, then write end, used by the destructor; -1 until start() has made
    // the pipe.
    int stop_[2] = {-1, -1};
    std::thread thread_;
    Display* d_ = nullptr;
    ::Window w_ = 0;
    Atom clipboard_ = None, targets_ = None, timestamp_ = None, incr_ = None, png_type_ = None;
    Time owned_at_ = CurrentTime;
    std::atomic<bool> broken_ = false;
    std::size_t chunk_ = 0;
    std::vector<Transfer> transfers_;
};

// mu guards offer and is held throughout a replacement, so that concurrent callers take turns.
struct OfferSlot {
    std::mutex mu;
    std::unique_ptr<PngOffer> offer;
};
OfferSlot& offer_slot() {
    // Never destroyed: an offer may still be serving when the process ends.
    static auto* slot = new OfferSlot();
    return *slot;
}

void png_quiet_warning(png_structp, png_const_charp) {}
// libpng requires that an error handler never returns; the jump leads to the setjmp in
// decode_png_rgba.
[[noreturn]] void png_quiet_error(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}

}  // namespace

// Asks the owner for its list of targets without fetching the image. False also stands for no
// owner, a time-out or a selection held by the window layer.
bool clipboard_offers_image() {
    Requestor r;
    if (!r.ok()) return false;
    auto targets = r.convert("TARGETS", 1 << 16);
    if (!targets) return false;
    const Atom png = r.atom("image/png");
    const std::size_t count = targets->size() / sizeof(long);
    for (std::size_t i = 0; i < count; ++i) {
        long value = 0;
        // The list arrives as raw bytes holding one long per atom, so each value is copied out
        // rather than read through a cast pointer.
        std::memcpy(&value, targets->data() + i * sizeof(long), sizeof(long));
        if (static_cast<Atom>(value) == png) return true;
    }
    return false;
}

// Can also read back a PNG offered by this process: the offer's window belongs to its own
// connection, which convert does not turn away, and its thread answers while this call waits.
std::optional<ClipboardImage> get_clipboard_image() {
    Requestor r;
    if (!r.ok()) return std::nullopt;
    auto png = r.convert("image/png", kMaxPngBytes);
    if (!png) return std::nullopt;
    return decode_png_rgba(*png);
}

quarn::expected<void, std::string> offer_clipboard_png(std::vector<std::uint8_t> png) {
    if (png.empty())
        return quarn::unexpected(std::string("Clipboard image has invalid dimensions or pixel data"));
    // The window layer may have installed its own handler since: ours goes in front of it again.
    if (XErrorHandler previous = XSetErrorHandler(offer_error_handler); previous != offer_error_handler)
        g_previous_handler = previous;
    // When ours is already installed, the call returns it. Storing that as the previous handler
    // would make it forward to itself without end, hence the comparison, here as for the error
    // handler above.
    if (XIOErrorHandler previous = XSetIOErrorHandler(offer_io_error_handler);
        previous != offer_io_error_handler)
        g_previous_io_handler = previous;
    auto& slot = offer_slot();
    std::lock_guard lock(slot.mu);
    // Stops the old offer and joins its thread before the new one starts. If the new one fails,
    // the slot stays empty and the old image is not restored.
    slot.offer.reset();
    auto offer = std::make_unique<PngOffer>(std::move(png));
    auto started = offer->start();
    if (!started) return started;
    slot.offer = std::move(offer);
    return {};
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
    // These objects are constructed before setjmp, so a jump back from libpng does not skip over
    // their construction and leaves them to be destroyed on return.
    PngInput input{data, 0};
    ClipboardImage image;
    std::vector<png_bytep> rows;
    // Any libpng error from here on resumes at this point with a nonzero result, which makes the
    // whole decode yield nothing.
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
    // The product is computed in 64 bits and fits even at the limits set above. An image of 1920
    // by 1080 needs 8294400 bytes.
    if (w == 0 || h == 0 || static_cast<std::uint64_t>(w) * h * 4 > max_bytes) {
        png_destroy_read_struct(&png, &info, nullptr);
        return std::nullopt;
    }
    // The file's own colour type picks the conversions, which together turn every kind into 8-bit
    // RGBA. A palette image with tRNS becomes RGB and takes its alpha from there; a plain grey one
    // is widened to RGB and gets the opaque filler.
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
    // The row pointers below lie w * 4 bytes apart, so a longer row would write into the next one,
    // or past the buffer at the last.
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
    // Reads on to the end of the PNG, so a file cut off after its pixels is still refused.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return image;
}

}  // namespace quarn::ui::platform
