#include "screen/common/platform/x11_clipboard.hpp"

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "screen/common/platform/xcb.hpp"

namespace quarn::screen::common::platform {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long an owner has to answer each step of a transfer.
constexpr auto kAnswerWait = 2s;
// An INCR transfer whose requestor asked for no piece for this long is forgotten; one that goes on
// asking is served however long the text takes.
constexpr auto kTransferAge = 10s;

struct Event {
    xcb_generic_event_t* p = nullptr;
    explicit Event(xcb_generic_event_t* e) : p(e) {}
    ~Event() { std::free(p); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    std::uint8_t type() const { return p->response_type & 0x7f; }
};

xcb_window_t make_window(xcb_connection_t* c, xcb_screen_t* screen) {
    const xcb_window_t w = xcb_generate_id(c);
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    return w;
}

xcb_connection_t* connect(const std::string& display, xcb_screen_t** screen) {
    int number = 0;
    xcb_connection_t* c = xcb_connect(display.empty() ? nullptr : display.c_str(), &number);
    if (!c || xcb_connection_has_error(c)) {
        if (c) xcb_disconnect(c);
        return nullptr;
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < number && it.rem; ++i)
        xcb_screen_next(&it);
    if (!it.rem) {
        xcb_disconnect(c);
        return nullptr;
    }
    *screen = it.data;
    return c;
}

// The next event of `c` that `match` accepts, waiting until `deadline`; others go to `other`.
template <typename Match, typename Other>
xcb_generic_event_t* wait_event(xcb_connection_t* c, Clock::time_point deadline, Match match, Other other) {
    for (;;) {
        while (auto* e = xcb_poll_for_event(c)) {
            if (match(e)) return e;
            other(e);
            std::free(e);
        }
        if (xcb_connection_has_error(c)) return nullptr;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return nullptr;
        pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 200)));
    }
}

}  // namespace

std::string latin1_to_utf8(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x80) {
            out.push_back(ch);
        } else {
            out.push_back(static_cast<char>(0xc0 | (b >> 6)));
            out.push_back(static_cast<char>(0x80 | (b & 0x3f)));
        }
    }
    return out;
}

std::string utf8_to_latin1(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
        if (n == 2 && i + 1 < text.size()) {
            const unsigned cp = ((b & 0x1fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3fu);
            out.push_back(cp < 0x100 ? static_cast<char>(cp) : '?');
        } else {
            out.push_back(n == 1 && b < 0x80 ? static_cast<char>(b) : '?');
        }
        i += std::min(n, text.size() - i);
    }
    return out;
}

struct X11Clipboard::Impl {
    struct Transfer {
        xcb_window_t requestor;
        xcb_atom_t property;
        xcb_atom_t type;
        std::shared_ptr<const std::string> data;
        std::size_t offset;
        Clock::time_point last_asked;  // when it began, then when the requestor last asked for a piece
    };
    struct Offer {
        std::string text;
        std::promise<std::string> taken;  // empty on success
    };

    // Reading side, used under `read_mutex`.
    std::mutex read_mutex;
    xcb_connection_t* rc = nullptr;
    xcb_window_t rw = 0;
    // Owning side, used by the owner thread only.
    xcb_connection_t* oc = nullptr;
    xcb_window_t ow = 0;
    xcb_atom_t clipboard = 0, targets = 0, timestamp = 0, utf8 = 0, incr = 0, prop = 0, stamp = 0;
    xcb_timestamp_t owned_at = XCB_CURRENT_TIME;
    std::vector<Transfer> transfers;
    std::shared_ptr<const std::string> utf8_data, latin1_data;  // what we offer; null when not owner
    // Shared with callers.
    std::mutex mutex;
    std::optional<Offer> pending;
    std::shared_ptr<const std::string> owned_text;  // readable by get_text while we own the selection
    int wake[2] = {-1, -1};
    std::atomic<bool> stop{false};
    std::thread thread;

    ~Impl() {
        if (thread.joinable()) {
            stop = true;
            const char b = 1;
            (void)!::write(wake[1], &b, 1);
            thread.join();
        }
        for (int fd : wake)
            if (fd >= 0) ::close(fd);
        if (rc) xcb_disconnect(rc);
        if (oc) xcb_disconnect(oc);
    }

    // ---- reading -----------------------------------------------------------------------------------

    // The property's whole value (deleting it); nothing when it cannot be read or passes `limit`.
    std::optional<std::pair<xcb_atom_t, std::string>> take_property(std::size_t limit) {
        Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
            rc, xcb_get_property(rc, 1, rw, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, (limit + 8) / 4), nullptr));
        if (!r) return std::nullopt;
        const auto len = static_cast<std::size_t>(xcb_get_property_value_length(r.p));
        if (r->bytes_after != 0 || len > limit) {
            xcb_delete_property(rc, rw, prop);
            return std::nullopt;
        }
        const auto* v = static_cast<const char*>(xcb_get_property_value(r.p));
        return std::pair{r->type, std::string(v, len)};
    }

    // Some owners answer any target with what they have: only text types count, STRING is Latin-1.
    std::optional<std::string> as_text(xcb_atom_t type, std::string bytes) const {
        if (type == utf8) return bytes;
        if (type == XCB_ATOM_STRING) return latin1_to_utf8(bytes);
        return std::nullopt;
    }

    // The selection converted to `target`: nothing when refused or not text; an error text on a
    // time-out.
    quarn::expected<std::optional<std::string>, std::string> convert(xcb_atom_t target) {
        // Left-overs of an earlier request that timed out.
        while (auto* e = xcb_poll_for_event(rc))
            std::free(e);
        xcb_convert_selection(rc, rw, clipboard, target, prop, XCB_CURRENT_TIME);
        xcb_flush(rc);
        auto deadline = Clock::now() + kAnswerWait;
        Event note(wait_event(
            rc, deadline,
            [&](xcb_generic_event_t* e) {
                return (e->response_type & 0x7f) == XCB_SELECTION_NOTIFY &&
                       reinterpret_cast<xcb_selection_notify_event_t*>(e)->requestor == rw;
            },
            [](xcb_generic_event_t*) {}));
        if (!note.p) return quarn::unexpected(std::string("the clipboard owner did not answer"));
        if (reinterpret_cast<xcb_selection_notify_event_t*>(note.p)->property == XCB_ATOM_NONE)
            return std::optional<std::string>{};
        auto value = take_property(kClipboardTextLimit);
        if (!value) return std::optional<std::string>{};
        xcb_flush(rc);
        if (value->first != incr) return as_text(value->first, std::move(value->second));
        // INCR: each new value of the property is a piece; the empty one ends.
        std::string out;
        xcb_atom_t type = XCB_ATOM_NONE;
        for (;;) {
            deadline = Clock::now() + kAnswerWait;
            Event piece(wait_event(
                rc, deadline,
                [&](xcb_generic_event_t* e) {
                    if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
                    const auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
                    return p->window == rw && p->atom == prop && p->state == XCB_PROPERTY_NEW_VALUE;
                },
                [](xcb_generic_event_t*) {}));
            if (!piece.p) return quarn::unexpected(std::string("the clipboard owner stopped mid-transfer"));
            auto part = take_property(kClipboardTextLimit - out.size());
            xcb_flush(rc);
            // Over the limit: the owner is left to time out, the text counts as none.
            if (!part) return std::optional<std::string>{};
            if (part->second.empty()) return as_text(type, std::move(out));
            type = part->first;
            out += part->second;
        }
    }

    quarn::expected<std::optional<std::string>, std::string> get_text() {
        std::lock_guard lock(read_mutex);
        if (xcb_connection_has_error(rc)) return quarn::unexpected(std::string("the X connection was lost"));
        Reply<xcb_get_selection_owner_reply_t> owner(
            xcb_get_selection_owner_reply(rc, xcb_get_selection_owner(rc, clipboard), nullptr));
        if (!owner) return quarn::unexpected(std::string("the clipboard owner could not be read"));
        if (owner->owner == XCB_WINDOW_NONE) return std::optional<std::string>{};
        if (owner->owner == ow) {
            std::lock_guard own(mutex);
            if (owned_text) return std::optional<std::string>{*owned_text};
        }
        auto text = convert(utf8);
        if (!text || *text) return text;
        return convert(XCB_ATOM_STRING);
    }

    // ---- owning ------------------------------------------------------------------------------------

    void answer(const xcb_selection_request_event_t& r) {
        xcb_selection_notify_event_t reply{};
        reply.response_type = XCB_SELECTION_NOTIFY;
        reply.time = r.time;
        reply.requestor = r.requestor;
        reply.selection = r.selection;
        reply.target = r.target;
        reply.property = XCB_ATOM_NONE;
        // Obsolete requestors name no property: the target stands for it.
        const xcb_atom_t property = r.property == XCB_ATOM_NONE ? r.target : r.property;
        const bool ours = utf8_data && r.selection == clipboard && r.owner == ow &&
                          (r.time == XCB_CURRENT_TIME || owned_at == XCB_CURRENT_TIME || r.time >= owned_at);
        if (ours && r.target == targets) {
            const xcb_atom_t list[] = {targets, timestamp, utf8, XCB_ATOM_STRING};
            xcb_change_property(oc, XCB_PROP_MODE_REPLACE, r.requestor, property, XCB_ATOM_ATOM, 32, 4, list);
            reply.property = property;
        } else if (ours && r.target == timestamp) {
            xcb_change_property(oc, XCB_PROP_MODE_REPLACE, r.requestor, property, XCB_ATOM_INTEGER, 32, 1,
                                &owned_at);
            reply.property = property;
        } else if (ours && (r.target == utf8 || r.target == XCB_ATOM_STRING)) {
            const auto& data = r.target == utf8 ? utf8_data : latin1_data;
            if (data->size() <= kClipboardPiece) {
                xcb_change_property(oc, XCB_PROP_MODE_REPLACE, r.requestor, property, r.target, 8,
                                    static_cast<std::uint32_t>(data->size()), data->data());
            } else {
                // INCR: each deletion of the property by the requestor asks for the next piece.
                const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
                xcb_change_window_attributes(oc, r.requestor, XCB_CW_EVENT_MASK, &mask);
                const auto size = static_cast<std::uint32_t>(data->size());
                xcb_change_property(oc, XCB_PROP_MODE_REPLACE, r.requestor, property, incr, 32, 1, &size);
                std::erase_if(transfers, [&](const Transfer& t) {
                    return t.requestor == r.requestor && t.property == property;
                });
                transfers.push_back({r.requestor, property, r.target, data, 0, Clock::now()});
            }
            reply.property = property;
        }
        char event[32] = {};
        std::memcpy(event, &reply, sizeof reply);
        xcb_send_event(oc, 0, r.requestor, XCB_EVENT_MASK_NO_EVENT, event);
        xcb_flush(oc);
    }

    void next_piece(const xcb_property_notify_event_t& e) {
        const auto now = Clock::now();
        std::erase_if(transfers, [&](const Transfer& t) { return now - t.last_asked > kTransferAge; });
        auto it = std::find_if(transfers.begin(), transfers.end(), [&](const Transfer& t) {
            return t.requestor == e.window && t.property == e.atom;
        });
        if (it == transfers.end()) return;
        const std::size_t n = std::min(kClipboardPiece, it->data->size() - it->offset);
        xcb_change_property(oc, XCB_PROP_MODE_REPLACE, it->requestor, it->property, it->type, 8,
                            static_cast<std::uint32_t>(n), it->data->data() + it->offset);
        if (n == 0) {
            // The empty piece ends the transfer; the requestor's events are ours no more.
            const std::uint32_t mask = XCB_EVENT_MASK_NO_EVENT;
            xcb_change_window_attributes(oc, it->requestor, XCB_CW_EVENT_MASK, &mask);
            transfers.erase(it);
        } else {
            it->offset += n;
            it->last_asked = now;
        }
        xcb_flush(oc);
    }

    void handle(xcb_generic_event_t* e) {
        switch (e->response_type & 0x7f) {
            case XCB_SELECTION_REQUEST:
                answer(*reinterpret_cast<xcb_selection_request_event_t*>(e));
                break;
            case XCB_SELECTION_CLEAR:
                if (reinterpret_cast<xcb_selection_clear_event_t*>(e)->owner == ow) {
                    utf8_data.reset();
                    latin1_data.reset();
                    std::lock_guard lock(mutex);
                    owned_text.reset();
                }
                break;
            case XCB_PROPERTY_NOTIFY: {
                const auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
                if (p->state == XCB_PROPERTY_DELETE && p->window != ow) next_piece(*p);
                break;
            }
            default:
                break;
        }
    }

    // Takes the selection for the offer; an error text when refused.
    std::string take(Offer& offer) {
        // A zero-length append gives the server time to take the selection at.
        xcb_change_property(oc, XCB_PROP_MODE_APPEND, ow, stamp, XCB_ATOM_STRING, 8, 0, nullptr);
        xcb_flush(oc);
        Event note(wait_event(
            oc, Clock::now() + kAnswerWait,
            [&](xcb_generic_event_t* e) {
                if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
                const auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
                return p->window == ow && p->atom == stamp;
            },
            [&](xcb_generic_event_t* e) { handle(e); }));
        if (!note.p) return "the X server did not answer";
        owned_at = reinterpret_cast<xcb_property_notify_event_t*>(note.p)->time;
        xcb_set_selection_owner(oc, ow, clipboard, owned_at);
        Reply<xcb_get_selection_owner_reply_t> owner(
            xcb_get_selection_owner_reply(oc, xcb_get_selection_owner(oc, clipboard), nullptr));
        if (!owner || owner->owner != ow) return "the clipboard selection was refused";
        utf8_data = std::make_shared<const std::string>(std::move(offer.text));
        latin1_data = std::make_shared<const std::string>(utf8_to_latin1(*utf8_data));
        std::lock_guard lock(mutex);
        owned_text = utf8_data;
        return {};
    }

    void serve() {
        while (!stop) {
            while (auto* e = xcb_poll_for_event(oc)) {
                handle(e);
                std::free(e);
            }
            std::optional<Offer> offer;
            {
                std::lock_guard lock(mutex);
                offer.swap(pending);
            }
            if (offer) {
                std::string error =
                    xcb_connection_has_error(oc) ? std::string("the X connection was lost") : take(*offer);
                offer->taken.set_value(std::move(error));
                continue;
            }
            pollfd fds[2] = {{xcb_get_file_descriptor(oc), POLLIN, 0}, {wake[0], POLLIN, 0}};
            ::poll(fds, 2, 200);
            if (fds[1].revents & POLLIN) {
                char buf[64];
                (void)!::read(wake[0], buf, sizeof buf);
            }
        }
    }
};

X11Clipboard::X11Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Clipboard::~X11Clipboard() = default;

quarn::expected<std::unique_ptr<X11Clipboard>, std::string> X11Clipboard::open(const std::string& display) {
    auto impl = std::make_unique<Impl>();
    xcb_screen_t* rs = nullptr;
    xcb_screen_t* os = nullptr;
    impl->rc = connect(display, &rs);
    impl->oc = impl->rc ? connect(display, &os) : nullptr;
    if (!impl->rc || !impl->oc) {
        if (!display.empty()) return quarn::unexpected("cannot open X display " + display);
        const char* name = std::getenv("DISPLAY");
        return quarn::unexpected("cannot open X display " +
                                 std::string(name && *name ? name : "(DISPLAY unset)"));
    }
    impl->rw = make_window(impl->rc, rs);
    impl->ow = make_window(impl->oc, os);
    auto* c = impl->rc;
    impl->clipboard = intern(c, "CLIPBOARD");
    impl->targets = intern(c, "TARGETS");
    impl->timestamp = intern(c, "TIMESTAMP");
    impl->utf8 = intern(c, "UTF8_STRING");
    impl->incr = intern(c, "INCR");
    impl->prop = intern(c, "QUARN_CLIPBOARD_TEXT");
    impl->stamp = intern(c, "QUARN_CLIPBOARD_STAMP");
    xcb_flush(impl->oc);
    if (impl->clipboard == XCB_ATOM_NONE || impl->utf8 == XCB_ATOM_NONE)
        return quarn::unexpected(std::string("the X server refused the clipboard's atoms"));
    if (::pipe(impl->wake) != 0)
        return quarn::unexpected(std::string("cannot create the clipboard's wake pipe"));
    auto* raw = impl.get();
    try {
        impl->thread = std::thread([raw] { raw->serve(); });
    } catch (const std::system_error& e) {
        return quarn::unexpected(std::string("cannot start the clipboard thread: ") + e.what());
    }
    return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(impl)));
}

quarn::expected<std::optional<std::string>, std::string> X11Clipboard::get_text() {
    return impl_->get_text();
}

quarn::expected<void, std::string> X11Clipboard::set_text(const std::string& text) {
    if (text.size() > kClipboardTextLimit)
        return quarn::unexpected("the text is over " + std::to_string(kClipboardTextLimit) + " bytes");
    std::future<std::string> taken;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->pending.emplace();
        impl_->pending->text = text;
        taken = impl_->pending->taken.get_future();
    }
    const char b = 1;
    (void)!::write(impl_->wake[1], &b, 1);
    // The owner thread answers within its own wait for the server's time stamp.
    if (taken.wait_for(kAnswerWait + 1s) != std::future_status::ready)
        return quarn::unexpected(std::string("the clipboard thread did not answer"));
    if (auto error = taken.get(); !error.empty()) return quarn::unexpected(std::move(error));
    return {};
}

}  // namespace quarn::screen::common::platform
