/*
 * Captures one monitor or one window of an X11 display as frames of four bytes per pixel, and
 * lists the monitors to choose from. X11Capture::open() resolves the source to a rectangle of the
 * root window or to a window's Composite pixmap, then sets up change reports and a shared memory
 * segment where the server allows them. After that next() drives the work: pump_events() turns X
 * events into a changed flag, dirty_ carries that flag between calls, and grab() copies the pixels
 * into a pooled buffer. Missing Damage or shared memory only makes capture slower, while capturing
 * a window needs Composite.
 */
#include "screen/server/platform/x11_capture.hpp"

#include <openssl/evp.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "screen/common/platform/xcb.hpp"
#include "screen/server/logging.hpp"

namespace quarn::screen::server::platform {

namespace {

using ::quarn::screen::common::platform::intern;
using ::quarn::screen::common::platform::Reply;

// Closes the connection on scope exit, for short queries such as list_monitors(). X11Capture keeps
// its own raw pointer and disconnects in its destructor.
struct Connection {
    xcb_connection_t* c = nullptr;
    ~Connection() {
        if (c) xcb_disconnect(c);
    }
};

// Changes ASCII letters only, whatever the locale, which is enough for comparing hexadecimal
// UUIDs.
std::string lower(std::string s) {
    for (auto& ch : s)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return s;
}

// Counts `number` down while stepping through the roots, so 0 is the first screen. Null when the
// number is past the last one.
xcb_screen_t* screen_of(xcb_connection_t* c, int number) {
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (; it.rem; --number, xcb_screen_next(&it))
        if (number == 0) return it.data;
    return nullptr;
}

// On success the caller owns the connection and must disconnect it; on failure it is already
// closed here.
quarn::expected<std::pair<xcb_connection_t*, xcb_screen_t*>, Error> connect(const std::string& display) {
    int number = 0;
    // A null name makes xcb read DISPLAY itself. `number` receives the screen part of the name, so
    // ":1.2" gives 2 and ":1" gives 0.
    xcb_connection_t* c = xcb_connect(display.empty() ? nullptr : display.c_str(), &number);
    if (!c || xcb_connection_has_error(c)) {
        // xcb hands back an object even when connecting failed, and that object must still be
        // disconnected to be freed.
        if (c) xcb_disconnect(c);
        return quarn::unexpected(Error::capture(display_open_error(display)));
    }
    xcb_screen_t* screen = screen_of(c, number);
    if (!screen) {
        xcb_disconnect(c);
        return quarn::unexpected(Error::capture("X display has no screen " + std::to_string(number)));
    }
    return std::pair{c, screen};
}

// Asks RandR for the active monitors and falls back to the whole screen as a single monitor, so
// the result has at least one entry.
std::vector<X11Monitor> monitors_of(xcb_connection_t* c, xcb_screen_t* screen) {
    std::vector<X11Monitor> out;
    const auto* ext = xcb_get_extension_data(c, &xcb_randr_id);
    if (ext && ext->present) {
        Reply<xcb_randr_query_version_reply_t> version(
            xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
        // The monitor requests exist from RandR 1.5 on. An older server skips this block and gets
        // the whole-screen entry below.
        if (version && (version->major_version > 1 || version->minor_version >= 5)) {
            Reply<xcb_randr_get_monitors_reply_t> monitors(
                xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, screen->root, 1), nullptr));
            const xcb_atom_t edid_atom = intern(c, "EDID");
            if (monitors) {
                for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.p); it.rem;
                     xcb_randr_monitor_info_next(&it)) {
                    const auto* info = it.data;
                    X11Monitor m;
                    m.x = info->x;
                    m.y = info->y;
                    m.width = info->width;
                    m.height = info->height;
                    m.primary = info->primary;
                    std::vector<std::uint8_t> edid;
                    const int n = xcb_randr_monitor_info_outputs_length(info);
                    const auto* outputs = xcb_randr_monitor_info_outputs(info);
                    if (n > 0) {
                        // A monitor made of several outputs is identified by its first one, which
                        // also supplies the name and the EDID.
                        m.id = outputs[0];
                        Reply<xcb_randr_get_output_info_reply_t> oi(xcb_randr_get_output_info_reply(
                            c, xcb_randr_get_output_info(c, outputs[0], XCB_CURRENT_TIME), nullptr));
                        if (oi) {
                            const auto* name = xcb_randr_get_output_info_name(oi.p);
                            m.name.assign(
                                reinterpret_cast<const char*>(name),
                                static_cast<std::size_t>(xcb_randr_get_output_info_name_length(oi.p)));
                            if (oi->crtc != XCB_NONE) {
                                Reply<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_get_crtc_info_reply(
                                    c, xcb_randr_get_crtc_info(c, oi->crtc, XCB_CURRENT_TIME), nullptr));
                                // The rectangle of the CRTC replaces the one from the monitor
                                // record, but only when both sides are nonzero; otherwise the
                                // monitor's own values stay.
                                if (crtc && crtc->width && crtc->height) {
                                    m.x = crtc->x;
                                    m.y = crtc->y;
                                    m.width = crtc->width;
                                    m.height = crtc->height;
                                }
                            }
                        }
                        // The length of 256 counts 32-bit units, so up to 1024 bytes of EDID are
                        // read. Without the property `edid` stays empty and the UUID rests on the
                        // name alone.
                        if (edid_atom != XCB_ATOM_NONE) {
                            Reply<xcb_randr_get_output_property_reply_t> prop(
                                xcb_randr_get_output_property_reply(
                                    c,
                                    xcb_randr_get_output_property(c, outputs[0], edid_atom, XCB_ATOM_ANY, 0,
                                                                  256, 0, 0),
                                    nullptr));
                            if (prop && prop->format == 8) {
                                const auto* d = xcb_randr_get_output_property_data(prop.p);
                                edid.assign(d, d + xcb_randr_get_output_property_data_length(prop.p));
                            }
                        }
                    } else {
                        // With no output to refer to, the atom of the monitor's name serves as the
                        // numeric id.
                        m.id = info->name;
                    }
                    // Reached with an empty name when there is no output or its info could not be
                    // read; the monitor's own name atom is then resolved to text.
                    if (m.name.empty()) {
                        Reply<xcb_get_atom_name_reply_t> an(
                            xcb_get_atom_name_reply(c, xcb_get_atom_name(c, info->name), nullptr));
                        if (an)
                            m.name.assign(xcb_get_atom_name_name(an.p),
                                          static_cast<std::size_t>(xcb_get_atom_name_name_length(an.p)));
                    }
                    m.uuid = monitor_uuid(m.name, edid);
                    out.push_back(std::move(m));
                }
            }
        }
    }
    // Covers a server without usable RandR as well as one that reports no active monitor. The root
    // window's id stands in as the monitor id.
    if (out.empty()) {
        X11Monitor m;
        m.id = screen->root;
        m.name = "screen";
        m.uuid = monitor_uuid(m.name, {});
        m.width = screen->width_in_pixels;
        m.height = screen->height_in_pixels;
        m.primary = true;
        out.push_back(std::move(m));
    }
    return out;
}

// The text of a window property, or nothing.
std::optional<std::string> text_property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property,
                                         xcb_atom_t type) {
    // The limit of 1024 counts 32-bit units, so text beyond 4096 bytes is cut off.
    Reply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, property, type, 0, 1024), nullptr));
    // Type None means the window lacks the property; a format other than 8 is not byte text.
    if (!r || r->type == XCB_ATOM_NONE || r->format != 8) return std::nullopt;
    const auto* v = static_cast<const char*>(xcb_get_property_value(r.p));
    return std::string(v, static_cast<std::size_t>(xcb_get_property_value_length(r.p)));
}

// The first window, depth first from the root, whose title (_NET_WM_NAME, else WM_NAME) is `title`.
std::optional<xcb_window_t> find_titled(xcb_connection_t* c, xcb_window_t root, const std::string& title) {
    const xcb_atom_t net_name = intern(c, "_NET_WM_NAME");
    const xcb_atom_t utf8 = intern(c, "UTF8_STRING");
    std::vector<xcb_window_t> stack{root};
    std::size_t visited = 0;
    // Each window costs several round trips and the tree can change during the walk, so the number
    // of visited windows is bounded.
    while (!stack.empty() && visited++ < 100000) {
        const xcb_window_t w = stack.back();
        stack.pop_back();
        auto name = net_name != XCB_ATOM_NONE ? text_property(c, w, net_name, utf8) : std::nullopt;
        if (!name) name = text_property(c, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
        // The root's own title is read but cannot match, so the result is a window below it.
        if (name && *name == title && w != root) return w;
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
        // A window can vanish between being listed and being queried; its subtree is skipped and
        // the search goes on.
        if (!tree) continue;
        const auto* children = xcb_query_tree_children(tree.p);
        // Children are pushed in reverse so that the first listed is popped first. The server
        // lists them bottom to top, so among siblings with equal titles the lowest in the stack
        // wins.
        for (int i = xcb_query_tree_children_length(tree.p) - 1; i >= 0; --i)
            stack.push_back(children[i]);
    }
    return std::nullopt;
}

// A frame in the encoder, one in the hand-off, one being captured, and the last one kept for a repeat.
constexpr std::size_t kKeptBuffers = 4;

Error lost_connection(xcb_connection_t* c) {
    return Error::capture("the X server connection was lost (xcb error " +
                          std::to_string(xcb_connection_has_error(c)) + ")");
}

}  // namespace

// An empty `display` means xcb used DISPLAY, so the message shows that variable's value, or empty
// quotes when it is unset.
std::string display_open_error(const std::string& display) {
    if (!display.empty()) return "cannot open X display '" + display + "'";
    const char* name = std::getenv("DISPLAY");
    return std::string("cannot open X display '") + (name ? name : "") + "'";
}

// Builds a name-based (version 5) UUID from SHA-1 over the namespace, the name and the EDID. Equal
// input gives an equal UUID across runs, so changing the namespace or the order of the parts
// invalidates ids that were stored earlier.
std::string monitor_uuid(const std::string& name, const std::vector<std::uint8_t>& edid) {
    // Our own namespace for display names.
    static constexpr std::uint8_t kNamespace[16] = {0x6f, 0x3a, 0x1c, 0x52, 0x9d, 0x0e, 0x4b, 0x7a,
                                                    0x8c, 0x41, 0x2e, 0x55, 0xd3, 0x90, 0x17, 0xa4};
    std::vector<std::uint8_t> data(std::begin(kNamespace), std::end(kNamespace));
    data.insert(data.end(), name.begin(), name.end());
    data.insert(data.end(), edid.begin(), edid.end());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha1(), nullptr);
    // Sets the version digit to 5 and keeps the low half: 0xAB becomes 0x5B. The next line sets
    // the top two bits to binary 10, so 0xFF becomes 0xBF.
    digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);
    digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // Only the first 16 of the 20 digest bytes are used. Hyphens before bytes 4, 6, 8 and 10 give
    // the usual 8-4-4-4-12 grouping.
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

quarn::expected<std::vector<X11Monitor>, Error> list_monitors(const std::string& display) {
    auto opened = connect(display);
    if (!opened) return quarn::unexpected(opened.error());
    Connection conn{opened->first};
    return monitors_of(conn.c, opened->second);
}

std::vector<SourceEntry> display_rows(const std::vector<X11Monitor>& monitors) {
    std::vector<SourceEntry> rows;
    // When no monitor is marked primary, the first row is marked instead, so a non-empty list has
    // a primary row.
    bool any_primary = false;
    for (const auto& m : monitors)
        any_primary = any_primary || m.primary;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const auto& m = monitors[i];
        SourceEntry row;
        // The part after "display:" is a UUID or, without one, a decimal id; pick_monitor()
        // accepts both forms as a token.
        row.id = "display:" + (m.uuid.empty() ? std::to_string(m.id) : m.uuid);
        row.title = "Display " + std::to_string(m.id);
        row.width = m.width;
        row.height = m.height;
        row.primary = any_primary ? m.primary : i == 0;
        row.kind = SourceKind::Display;
        rows.push_back(std::move(row));
    }
    return rows;
}

// An explicit id or a non-empty name must match, or the call fails. Any other selection ends at
// the primary monitor, or at the first one when none is primary.
quarn::expected<X11Monitor, Error> pick_monitor(const std::vector<X11Monitor>& monitors,
                                                const SourceSelection& source) {
    if (monitors.empty()) return quarn::unexpected(Error::capture("the X display lists no monitor"));
    if (const auto* d = std::get_if<source_kind::Display>(&source)) {
        const auto token = lower(d->id);
        // A hyphen decides that the token is a UUID, so "-1" is looked up as a UUID and never
        // parsed as a number.
        if (d->id.find('-') != std::string::npos) {
            for (const auto& m : monitors)
                if (lower(m.uuid) == token) return m;
            std::string available;
            for (const auto& m : monitors)
                available +=
                    (available.empty() ? "" : ", ") + ("id=" + std::to_string(m.id) + " uuid=" + m.uuid);
            return quarn::unexpected(
                Error::source_not_found("no display with uuid " + d->id + " (available: " + available + ")"));
        }
        std::uint32_t id = 0;
        // The whole token must be a number that fits 32 bits: "12a", an empty token and
        // "4294967296" are all refused.
        const auto [end, ec] = std::from_chars(d->id.data(), d->id.data() + d->id.size(), id);
        if (ec != std::errc() || end != d->id.data() + d->id.size())
            return quarn::unexpected(Error::source_not_found(
                "invalid display token '" + d->id + "' (want a display UUID or a numeric display id)"));
        for (const auto& m : monitors)
            if (m.id == id) return m;
        return quarn::unexpected(Error::source_not_found("no display with id " + d->id));
    }
    if (const auto* n = std::get_if<source_kind::DisplayName>(&source)) {
        for (const auto& m : monitors)
            if (m.name == n->name) return m;
        // An empty name that matched nothing is no error and falls through to the default monitor.
        if (!n->name.empty())
            return quarn::unexpected(Error::source_not_found("no display named '" + n->name + "'"));
    }
    for (const auto& m : monitors)
        if (m.primary) return m;
    // Valid because an empty list was refused at the top.
    return monitors.front();
}

// ---- Capture ---------------------------------------------------------------------------------------

quarn::expected<std::unique_ptr<X11Capture>, Error> X11Capture::open(const SourceSelection& source,
                                                                     const std::string& display) {
    auto opened = connect(display);
    if (!opened) return quarn::unexpected(opened.error());
    std::unique_ptr<X11Capture> cap(new X11Capture);
    // The object owns the connection from here on, so the early returns below release it and
    // whatever was set up so far through the destructor.
    cap->conn_ = opened->first;
    xcb_connection_t* c = cap->conn_;
    xcb_screen_t* screen = opened->second;
    cap->root_ = screen->root;
    // grab() copies four bytes per pixel, the usual storage for depths 24 and 32.
    if (screen->root_depth != 24 && screen->root_depth != 32)
        return quarn::unexpected(Error::unsupported("X screen depth " + std::to_string(screen->root_depth) +
                                                    " is not captured (want 24 or 32)"));

    std::optional<xcb_window_t> window;
    if (const auto* w = std::get_if<source_kind::Window>(&source)) window = w->number;
    if (const auto* t = std::get_if<source_kind::WindowTitle>(&source)) {
        window = find_titled(c, screen->root, t->title);
        if (!window) return quarn::unexpected(Error::source_not_found("no window titled '" + t->title + "'"));
    }
    if (window) {
        const auto* comp = xcb_get_extension_data(c, &xcb_composite_id);
        if (!comp || !comp->present)
            return quarn::unexpected(Error::unsupported("the X server has no Composite extension"));
        // Naming a window's pixmap needs Composite 0.2, and the version exchange has to come
        // before the extension's other requests.
        Reply<xcb_composite_query_version_reply_t> v(
            xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 2), nullptr));
        Reply<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(c, xcb_get_geometry(c, *window), nullptr));
        if (!geo) return quarn::unexpected(Error::source_not_found("no window " + std::to_string(*window)));
        // Must be set before refresh_window_pixmap(), which reads it, and it tells the destructor
        // to undo the redirection.
        cap->window_ = *window;
        // Asks for the configure and destroy events that pump_events() uses to notice a resize or
        // the closing of the window.
        const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(c, *window, XCB_CW_EVENT_MASK, &mask);
        // Redirection gives the window its own off-screen storage, so parts covered by other
        // windows are captured too. In automatic mode the server keeps drawing the window on the
        // screen.
        xcb_composite_redirect_window(c, *window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        if (auto r = cap->refresh_window_pixmap(); !r) return quarn::unexpected(r.error());
    } else {
        auto monitors = monitors_of(c, screen);
        auto monitor = pick_monitor(monitors, source);
        if (!monitor) return quarn::unexpected(monitor.error());
        cap->x_ = monitor->x;
        cap->y_ = monitor->y;
        cap->width_ = monitor->width;
        cap->height_ = monitor->height;
        cap->display_id_ = std::to_string(monitor->id);
    }
    // Frames have even sides, each rounded down: 3 becomes 2, while 1 becomes 0 and is refused
    // here.
    if (cap->width_ / 2 * 2 < 2 || cap->height_ / 2 * 2 < 2)
        return quarn::unexpected(Error::capture("the captured area is too small"));

    const auto* damage = xcb_get_extension_data(c, &xcb_damage_id);
    if (damage && damage->present) {
        Reply<xcb_damage_query_version_reply_t> v(
            xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
        if (v) {
            cap->damage_ = xcb_generate_id(c);
            cap->damage_event_base_ = damage->first_event;
            // At this level the server sends one event when the damage region stops being empty,
            // then stays silent until next() subtracts the region.
            xcb_damage_create(c, cap->damage_, cap->window_ ? cap->window_ : cap->root_,
                              XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
            cap->damage_ok_ = true;
        }
    }
    const auto* shm = xcb_get_extension_data(c, &xcb_shm_id);
    if (shm && shm->present) {
        // Sized for the area as it is now: 1920 × 1080 needs 8294400 bytes. A window that outgrows
        // the segment makes grab() drop it.
        const std::size_t size = std::size_t{cap->width_} * cap->height_ * 4;
        cap->shm_id_ = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (cap->shm_id_ >= 0) {
            void* addr = shmat(cap->shm_id_, nullptr, 0);
            if (addr != reinterpret_cast<void*>(-1)) {
                cap->shm_addr_ = static_cast<std::uint8_t*>(addr);
                cap->shm_size_ = size;
                cap->shm_seg_ = xcb_generate_id(c);
                // The checked attach waits for the server's answer. A server that cannot reach
                // this segment, such as one on another host, reports an error, and frames then
                // travel over the connection instead.
                auto* err = xcb_request_check(
                    c, xcb_shm_attach_checked(c, cap->shm_seg_, static_cast<std::uint32_t>(cap->shm_id_), 0));
                if (err) {
                    std::free(err);
                    cap->release_shm();
                }
            }
            // Marked for removal now: the segment goes away with its last attachment, also on a crash.
            if (cap->shm_id_ >= 0) shmctl(cap->shm_id_, IPC_RMID, nullptr);
        }
    }
    xcb_flush(c);
    // Most requests above were sent unchecked, so a connection lost during setup shows up here.
    if (xcb_connection_has_error(c)) return quarn::unexpected(lost_connection(c));
    return cap;
}

// Server-side objects are released while the connection still exists, so disconnecting comes last.
// An id of 0 marks something that was never created.
X11Capture::~X11Capture() {
    if (!conn_) return;
    if (damage_ok_) xcb_damage_destroy(conn_, damage_);
    if (pixmap_) xcb_free_pixmap(conn_, pixmap_);
    if (window_) xcb_composite_unredirect_window(conn_, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    release_shm();
    xcb_disconnect(conn_);
}

// Ends use of shared memory. A null shm_addr_ is what switches grab() to plain image requests;
// shm_id_ is kept, because open() still has to mark the segment for removal after a failed attach.
void X11Capture::release_shm() {
    if (shm_addr_) {
        // The server is told to let go only over a working connection; the local mapping is
        // removed in either case.
        if (shm_seg_ && conn_ && !xcb_connection_has_error(conn_)) {
            xcb_shm_detach(conn_, shm_seg_);
            xcb_flush(conn_);
        }
        shmdt(shm_addr_);
    }
    shm_addr_ = nullptr;
    shm_seg_ = 0;
    shm_size_ = 0;
}

// A Composite pixmap keeps the size it had when it was named, so a resized window needs a new name
// for its new storage. This replaces the old one and takes over its size.
quarn::expected<void, Error> X11Capture::refresh_window_pixmap() {
    xcb_connection_t* c = conn_;
    if (pixmap_) xcb_free_pixmap(c, pixmap_);
    pixmap_ = xcb_generate_id(c);
    if (auto* err = xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, window_, pixmap_))) {
        std::free(err);
        // Zero keeps the destructor from freeing an id that names nothing, and makes grab() try
        // again.
        pixmap_ = 0;
        return quarn::unexpected(Error::capture("window " + std::to_string(window_) + " is not viewable"));
    }
    Reply<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(c, xcb_get_geometry(c, pixmap_), nullptr));
    if (!geo)
        return quarn::unexpected(Error::capture("window " + std::to_string(window_) + " has no pixmap"));
    // The pixmap includes the window's border, so these sizes can exceed the window's inner size.
    width_ = geo->width;
    height_ = geo->height;
    // next() clears dirty_ before it calls grab(), so a refresh made there leaves the flag set and
    // the following next() grabs once more.
    dirty_ = true;
    return {};
}

// Drains the queued events without blocking. `changed` is only ever set to true, so the caller
// must start it at false.
quarn::expected<void, Error> X11Capture::pump_events(bool* changed) {
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) {
        // The top bit marks events sent by other clients through SendEvent; masking it leaves the
        // plain event number.
        const std::uint8_t type = e->response_type & 0x7F;
        if (damage_ok_ && type == damage_event_base_ + XCB_DAMAGE_NOTIFY) {
            *changed = true;
        } else if (type == XCB_CONFIGURE_NOTIFY && window_) {
            const auto* ce = reinterpret_cast<xcb_configure_notify_event_t*>(e);
            if (ce->window == window_) *changed = true;
        } else if (type == XCB_DESTROY_NOTIFY && window_) {
            const auto* de = reinterpret_cast<xcb_destroy_notify_event_t*>(e);
            if (de->window == window_) {
                // This return skips the free at the end of the loop, so the event is released
                // here.
                std::free(e);
                return quarn::unexpected(Error::capture("window " + std::to_string(window_) + " was closed"));
            }
        }
        std::free(e);
    }
    // A null event means either an empty queue or a lost connection, and this check tells them
    // apart.
    if (xcb_connection_has_error(conn_)) return quarn::unexpected(lost_connection(conn_));
    return {};
}

quarn::expected<std::optional<encoder::RawFrame>, Error> X11Capture::next(
    std::chrono::steady_clock::time_point deadline) {
    // Returns a frame once something has changed, or an empty optional at the deadline. Events are
    // handled before the deadline is tested, so a pending change still gives a frame when the
    // deadline has already passed.
    for (;;) {
        bool changed = false;
        if (auto r = pump_events(&changed); !r) return quarn::unexpected(r.error());
        if (changed) {
            dirty_ = true;
            // Empties the damage region and so re-arms the report. Doing it before the grab
            // matters: drawing that happens meanwhile raises a new event instead of going
            // unnoticed.
            if (damage_ok_) xcb_damage_subtract(conn_, damage_, XCB_NONE, XCB_NONE);
        }
        // Without Damage there is no way to know whether anything changed, so each call grabs at
        // once and the pacing is left to the caller.
        if (dirty_ || !damage_ok_) {
            dirty_ = false;
            auto frame = grab();
            if (!frame) return quarn::unexpected(frame.error());
            return std::optional<encoder::RawFrame>(std::move(*frame));
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::optional<encoder::RawFrame>{};
        // Polling for events does not send buffered requests. Unsent, the subtract above would
        // never reach the server and no further damage event would come.
        xcb_flush(conn_);
        pollfd p{xcb_get_file_descriptor(conn_), POLLIN, 0};
        // Rounded up so that a remaining 0.4 ms waits 1 ms rather than spinning with 0. One wait
        // lasts at most 200 ms: with 500 ms left the loop wakes after 200 and looks again.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 200)));
    }
}

quarn::expected<encoder::RawFrame, Error> X11Capture::grab() {
    xcb_connection_t* c = conn_;
    if (window_) {
        Reply<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(c, xcb_get_geometry(c, window_), nullptr));
        if (!geo) {
            if (xcb_connection_has_error(c)) return quarn::unexpected(lost_connection(c));
            return quarn::unexpected(Error::capture("window " + std::to_string(window_) + " was closed"));
        }
        // The border counts on both sides to match the pixmap's size: a width of 800 with a border
        // of 2 gives 804.
        const std::uint32_t w = geo->width + 2u * geo->border_width, h = geo->height + 2u * geo->border_width;
        if (w != width_ || h != height_ || !pixmap_)
            if (auto r = refresh_window_pixmap(); !r) return quarn::unexpected(r.error());
        // After growth beyond the segment, capture stays on plain image requests, since only
        // open() creates one. A smaller window keeps using it.
        if (std::size_t{width_} * height_ * 4 > shm_size_ && shm_addr_) release_shm();
    }
    // Drops an odd last column or row: 1367 × 769 is captured as 1366 × 768.
    const std::uint32_t w = width_ / 2 * 2, h = height_ / 2 * 2;
    if (w < 2 || h < 2) return quarn::unexpected(Error::capture("the captured area is too small"));
    // A window is read from the origin of its own pixmap, a monitor from its offset within the
    // root window.
    const xcb_drawable_t drawable = window_ ? pixmap_ : root_;
    const std::int16_t x = window_ ? 0 : static_cast<std::int16_t>(x_),
                       y = window_ ? 0 : static_cast<std::int16_t>(y_);
    const std::size_t bytes = std::size_t{w} * h * 4;
    std::shared_ptr<std::vector<std::uint8_t>> pixels;
    // A use count of 1 means that only the pool still holds the buffer, so no consumer is reading
    // it. The size must match too, as a window may have been resized.
    for (const auto& b : buffers_)
        if (b.use_count() == 1 && b->size() == bytes) {
            pixels = b;
            break;
        }
    if (!pixels) {
        // Idle buffers are dropped because none of them has the needed size; those still in use
        // stay in the pool.
        std::erase_if(buffers_, [&](const auto& b) { return b.use_count() == 1; });
        pixels = std::make_shared<std::vector<std::uint8_t>>(bytes);
        // With the pool full of busy buffers, the new one is handed out without being kept and is
        // freed with its last user.
        if (buffers_.size() < kKeptBuffers) buffers_.push_back(pixels);
    }
    // Taken before the request, so the time spent on the transfer counts as part of the frame's
    // age.
    const auto captured = std::chrono::steady_clock::now();
    if (shm_addr_) {
        xcb_generic_error_t* err = nullptr;
        // The server has filled the segment by the time the reply arrives, so the copy below must
        // wait for it.
        Reply<xcb_shm_get_image_reply_t> r(xcb_shm_get_image_reply(
            c,
            xcb_shm_get_image(c, drawable, x, y, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h),
                              ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, shm_seg_, 0),
            &err));
        if (!r) {
            std::free(err);
            if (xcb_connection_has_error(c)) return quarn::unexpected(lost_connection(c));
            return quarn::unexpected(Error::capture("the X server did not give the image"));
        }
        // Copied out because the next grab overwrites the same segment while earlier frames may
        // still be in use.
        std::memcpy(pixels->data(), shm_addr_, pixels->size());
    } else {
        xcb_generic_error_t* err = nullptr;
        Reply<xcb_get_image_reply_t> r(xcb_get_image_reply(
            c,
            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x, y, static_cast<std::uint16_t>(w),
                          static_cast<std::uint16_t>(h), ~0u),
            &err));
        if (!r) {
            std::free(err);
            if (xcb_connection_has_error(c)) return quarn::unexpected(lost_connection(c));
            return quarn::unexpected(Error::capture("the X server did not give the image"));
        }
        const auto len = static_cast<std::size_t>(xcb_get_image_data_length(r.p));
        // Guards the copy: a 640 × 480 frame needs 1228800 bytes, and a drawable stored with fewer
        // bytes per pixel would deliver less.
        if (len < pixels->size())
            return quarn::unexpected(Error::capture("the X image is shorter than its size"));
        std::memcpy(pixels->data(), xcb_get_image_data(r.p), pixels->size());
    }
    encoder::RawFrame frame;
    frame.captured = captured;
    // Moves this function's reference into the frame. A pooled buffer becomes reusable when the
    // frame's last holder lets go of it.
    frame.pixels = std::move(pixels);
    frame.width = w;
    frame.height = h;
    return frame;
}

}  // namespace quarn::screen::server::platform
