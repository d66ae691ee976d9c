// Drag-in positions: SDL2 answers the XDND protocol for its windows and reports only the final
// drop. The view also reads the XDND messages (through SDL's raw event pass-through), asks the
// source for its data on our own connection as soon as a drag enters, and dispatches DndEnter,
// DndMove and DndLeave with positions; the drop itself still comes through SDL.

#include <SDL.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <spdlog/spdlog.h>

#include <optional>
#include <string>
#include <vector>

#include "ui/platform/platform_hooks.hpp"
#include "ui/platform/window.hpp"

namespace quarn::ui::platform {

namespace {

struct DragIn {
    ViewKey view = 0;
    ::Window source = None;
    std::optional<DndData> data;
    bool data_requested = false;
    bool entered = false;
    std::int32_t x = 0, y = 0;
    bool have_position = false;
};

thread_local std::optional<DragIn> g_drag_in;

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Paths of the file URIs in a text/uri-list (comments and other schemes are skipped).
std::vector<std::string> parse_uri_list(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (line.empty() || line[0] == '#' || line.rfind("file://", 0) != 0) continue;
        std::string rest = line.substr(7);
        const std::size_t slash = rest.find('/');
        if (slash == std::string::npos) continue;
        rest = rest.substr(slash);  // drop a host part ("localhost")
        std::string path;
        for (std::size_t i = 0; i < rest.size(); ++i) {
            if (rest[i] == '%' && i + 2 < rest.size() && hex(rest[i + 1]) >= 0 && hex(rest[i + 2]) >= 0) {
                path += static_cast<char>(hex(rest[i + 1]) * 16 + hex(rest[i + 2]));
                i += 2;
            } else {
                path += rest[i];
            }
        }
        if (!path.empty()) out.push_back(path);
    }
    return out;
}

Callbacks* entry(ViewKey view) {
    auto& t = callbacks_table();
    auto it = t.find(view);
    return it == t.end() ? nullptr : &it->second;
}

ViewKey view_of(::Window xid) {
    for (auto& [view, cb] : callbacks_table()) {
        if (cb.handle == xid) return view;
    }
    return 0;
}

void dispatch_position() {
    DragIn& d = *g_drag_in;
    if (!d.data || !d.have_position) return;
    if (!d.entered) {
        d.entered = true;
        const bool handled =
            dispatch_window_event(d.view, window_event::DndEnter{DndInfo{*d.data, d.x, d.y}});
        spdlog::info("[ui] dnd: drag entered at ({}, {}) handled={}", d.x, d.y, handled);
    } else {
        dispatch_window_event(d.view, window_event::DndMove{DndInfo{*d.data, d.x, d.y}});
    }
}

}  // namespace

bool drag_in_client_message(const _XEvent& raw) {
    const XEvent& ev = reinterpret_cast<const XEvent&>(raw);
    if (ev.type != ClientMessage) return false;
    Display* d = ui_display();
    if (!d) return false;
    const Atom type = ev.xclient.message_type;
    static const Atom enter = XInternAtom(d, "XdndEnter", False),
                      position = XInternAtom(d, "XdndPosition", False),
                      leave = XInternAtom(d, "XdndLeave", False), drop = XInternAtom(d, "XdndDrop", False);
    if (type != enter && type != position && type != leave && type != drop) return false;
    const ViewKey view = view_of(ev.xclient.window);
    if (!view) return false;
    const auto source = static_cast<::Window>(ev.xclient.data.l[0]);
    if (type == enter) {
        auto own = own_x_connection();
        // Our own drag passing over our windows: asking for its data would fetch promised files
        // before anything was dropped.
        if (own && source == own->second) {
            g_drag_in.reset();
            return true;
        }
        g_drag_in = DragIn{view, source};
        if (own) {
            Display* od = own->first;
            // Files are asked for as a URI list; anything else as UTF-8 text when that is all there is.
            XConvertSelection(od, XInternAtom(od, "XdndSelection", False),
                              XInternAtom(od, "text/uri-list", False),
                              XInternAtom(od, "QUARN_DRAG_IN", False), own->second, CurrentTime);
            XFlush(od);
            g_drag_in->data_requested = true;
        }
        return true;
    }
    if (!g_drag_in || g_drag_in->view != view || g_drag_in->source != source) return true;
    if (type == position) {
        const long packed = ev.xclient.data.l[2];
        const int rx = static_cast<int>((packed >> 16) & 0xffff), ry = static_cast<int>(packed & 0xffff);
        Callbacks* e = entry(view);
        int wx = 0, wy = 0;
        if (e && e->window) SDL_GetWindowPosition(e->window, &wx, &wy);
        g_drag_in->x = rx - wx;
        g_drag_in->y = ry - wy;
        g_drag_in->have_position = true;
        dispatch_position();
    } else if (type == leave) {
        const bool was_entered = g_drag_in->entered;
        g_drag_in.reset();
        if (was_entered) dispatch_window_event(view, window_event::DndLeave{});
    }
    // The drop is reported by SDL once it has the data.
    return true;
}

void drag_in_selection_notify(const _XEvent& raw) {
    const XEvent& ev = reinterpret_cast<const XEvent&>(raw);
    auto own = own_x_connection();
    if (!own || !g_drag_in || ev.xselection.requestor != own->second) return;
    Display* od = own->first;
    std::string text;
    if (ev.xselection.property != None) {
        Atom type = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(od, own->second, ev.xselection.property, 0, 1 << 22, True, AnyPropertyType,
                               &type, &format, &n, &after, &data) == Success &&
            data && format == 8) {
            text.assign(reinterpret_cast<char*>(data), n);
        }
        if (data) XFree(data);
    }
    const Atom uri = XInternAtom(od, "text/uri-list", False);
    if (ev.xselection.target == uri) {
        auto files = parse_uri_list(text);
        if (!files.empty()) {
            g_drag_in->data = DndData::files(std::move(files));
        } else {
            // No files on offer: ask for plain text instead.
            XConvertSelection(od, XInternAtom(od, "XdndSelection", False),
                              XInternAtom(od, "UTF8_STRING", False), XInternAtom(od, "QUARN_DRAG_IN", False),
                              own->second, CurrentTime);
            XFlush(od);
            return;
        }
    } else if (!text.empty()) {
        g_drag_in->data = DndData::text(std::move(text));
    }
    if (!g_drag_in->data) {
        spdlog::info("[ui] dnd: drag entered with no usable data");
        return;
    }
    dispatch_position();
}

bool drag_in_take_entered(ViewKey view, std::int32_t& x, std::int32_t& y) {
    if (!g_drag_in || g_drag_in->view != view) return false;
    const bool entered = g_drag_in->entered;
    // SDL may have the data before our own connection does, so the drop can come before the enter;
    // it still lands where the source last put it, not where the pointer happens to be.
    if (g_drag_in->have_position) {
        x = g_drag_in->x;
        y = g_drag_in->y;
    }
    g_drag_in.reset();
    return entered;
}

}  // namespace quarn::ui::platform
