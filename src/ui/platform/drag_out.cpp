/*
 * Runs the source side of an XDND drag on an X connection of its own: it owns the drag selection,
 * sends enter, position, leave and drop to the window under the pointer, and answers requests for
 * file URIs. After begin_session, drag_out_pump handles the X events, follows pointer and button,
 * and ends the session on the target's finished message or a deadline. Local files are offered at
 * once; promised files are written to a temporary folder after the drop, and the data request
 * waits for them. The session has no lock and belongs to the UI thread, while the promise table
 * and write results are guarded by mutexes.
 */
#include "ui/platform/drag_out.hpp"

#include <SDL.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "common/file_uri.hpp"
#include "ui/platform/app.hpp"
#include "ui/platform/platform_hooks.hpp"
#include "ui/platform/window.hpp"

namespace quarn::ui::platform {

namespace {

constexpr long kXdndVersion = 5;

// ----- promise bookkeeping (any thread) -----

struct PromiseState {
    std::mutex mu;
    PromiseWriter writer;
    std::map<PromiseProvider, FilePromiseItem> items;
    // Keeps counting across drags even though items is cleared, so an id held from an earlier drag
    // cannot match an item of a newer one.
    PromiseProvider next = 1;
};
PromiseState& promise_state() {
    // Allocated once and not freed, so a thread that still finishes a write during process exit
    // finds a live mutex.
    static PromiseState* s = new PromiseState();
    return *s;
}

// ----- the XDND source (UI thread) -----

struct PromiseResult {
    bool done = false;
    std::optional<std::string> error;
    std::string path;
};

// One drag, from begin_session to end_session. It carries either uris or providers;
// handle_selection_request takes the promise path whenever providers is not empty. providers,
// promised_items and results share the same indexes.
struct Session {
    std::vector<std::string> uris;                // local files
    std::vector<PromiseProvider> providers;       // promised files
    std::vector<FilePromiseItem> promised_items;  // names, in provider order
    ::Window target = None;                       // window the messages go to (proxy or target)
    ::Window target_top = None;                   // the XdndAware window under the pointer
    // True while a position message is unanswered. Until the status arrives, only the newest
    // further position is kept, in queued_position.
    bool status_pending = false;
    std::optional<std::pair<int, int>> queued_position;
    bool accepted = false;
    std::optional<std::pair<int, int>> last_pointer;
    bool released = false;  // the button went up while the target's answer was still outstanding
    bool dropped = false;
    // Set twice: 5 seconds ahead when a release has to wait for a status, then 60 seconds ahead
    // once the drop is sent. It means nothing before the release.
    std::chrono::steady_clock::time_point drop_deadline;
    // Data requests that wait for promised files.
    std::vector<XSelectionRequestEvent> waiting_requests;
    bool writes_started = false;
    // Shared with the completion callbacks, so a write that finishes after the session has ended
    // still has somewhere to store its result.
    std::shared_ptr<std::vector<PromiseResult>> results;
    std::shared_ptr<std::mutex> results_mu;
};

struct Source {
    // Null until open_source succeeds and again after drag_out_shutdown; the hooks below test it
    // before touching the connection.
    Display* d = nullptr;
    ::Window window = None;
    Atom aware, selection, enter, position, status, leave, drop, finished, action_copy, uri_list, targets,
        proxy;
    std::optional<Session> session;
};

Source& source() {
    static Source s;
    return s;
}

// Opens the connection on first use and returns true at once on later calls. A failure leaves d
// null, so the next call tries again.
bool open_source() {
    Source& s = source();
    if (s.d) return true;
    const std::string& name = ui_display_name();
    if (name.empty()) return false;
    s.d = XOpenDisplay(name.c_str());
    if (!s.d) return false;
    // A 1 × 1 window that is not mapped here. It owns the selection, identifies the source in each
    // XDND message, and is the requestor when the drag-in code asks for data.
    s.window = XCreateSimpleWindow(s.d, DefaultRootWindow(s.d), -10, -10, 1, 1, 0, 0, 0);
    s.aware = XInternAtom(s.d, "XdndAware", False);
    s.selection = XInternAtom(s.d, "XdndSelection", False);
    s.enter = XInternAtom(s.d, "XdndEnter", False);
    s.position = XInternAtom(s.d, "XdndPosition", False);
    s.status = XInternAtom(s.d, "XdndStatus", False);
    s.leave = XInternAtom(s.d, "XdndLeave", False);
    s.drop = XInternAtom(s.d, "XdndDrop", False);
    s.finished = XInternAtom(s.d, "XdndFinished", False);
    s.action_copy = XInternAtom(s.d, "XdndActionCopy", False);
    s.uri_list = XInternAtom(s.d, "text/uri-list", False);
    s.targets = XInternAtom(s.d, "TARGETS", False);
    s.proxy = XInternAtom(s.d, "XdndProxy", False);
    XFlush(s.d);
    return true;
}

void send_client(Source& s, ::Window to, Atom type, long l0, long l1, long l2, long l3, long l4) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    // The event is delivered to `to`, which may be a proxy, but its window field must name the
    // XdndAware window itself so that a proxy knows which window is meant. This reads target_top
    // at the time of the call.
    ev.xclient.window = s.session ? s.session->target_top : to;
    ev.xclient.message_type = type;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = l0;
    ev.xclient.data.l[1] = l1;
    ev.xclient.data.l[2] = l2;
    ev.xclient.data.l[3] = l3;
    ev.xclient.data.l[4] = l4;
    XSendEvent(s.d, to, False, NoEventMask, &ev);
    XFlush(s.d);
}

std::optional<long> xdnd_version(Source& s, ::Window w) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<long> v;
    if (XGetWindowProperty(s.d, w, s.aware, 0, 1, False, AnyPropertyType, &type, &format, &n, &after,
                           &data) == Success &&
        data && n == 1 && format == 32) {
        // Xlib returns format 32 items as an array of longs, even where a long has 64 bits, hence
        // the cast to unsigned long instead of a 32-bit type.
        v = static_cast<long>(reinterpret_cast<unsigned long*>(data)[0]);
    }
    if (data) XFree(data);
    return v;
}

::Window proxy_of(Source& s, ::Window w) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    ::Window p = None;
    if (XGetWindowProperty(s.d, w, s.proxy, 0, 1, False, XA_WINDOW, &type, &format, &n, &after, &data) ==
            Success &&
        data && n == 1) {
        p = static_cast<::Window>(reinterpret_cast<unsigned long*>(data)[0]);
    }
    if (data) XFree(data);
    return p;
}

// The XdndAware window under a root position (descending from the top-level window).
::Window aware_window_at(Source& s, int x, int y) {
    ::Window root = DefaultRootWindow(s.d);
    ::Window w = root;
    // Each step asks which child of w holds the point and goes down into it. Window managers often
    // wrap a client in a frame that is not XdndAware itself, so looking at the root's children
    // alone would not find it. The search stops at the first aware window, or after 16 levels.
    for (int depth = 0; depth < 16; ++depth) {
        int dx = 0, dy = 0;
        ::Window child = None;
        if (!XTranslateCoordinates(s.d, root, w, x, y, &dx, &dy, &child) || child == None) break;
        if (child == s.window) break;
        if (xdnd_version(s, child)) return child;
        w = child;
    }
    return None;
}

void end_session(int operation) {
    Source& s = source();
    if (!s.session) return;
    // Destroys the Session before reporting the end, so drag_session_active() is already false in
    // drag_session_ended. A caller's reference to the session is dangling after this.
    s.session.reset();
    drag_session_ended(operation);
}

// Allows one unanswered position at a time. If the pointer goes to (10, 10), (20, 20) and (30, 30)
// before the first status, only (10, 10) and later (30, 30) are sent. The root position is packed
// with x in the high 16 bits: (300, 200) becomes 300 * 65536 + 200 = 19661000. The caller must
// have a session with a target.
void send_position(Source& s, int x, int y) {
    Session& ss = *s.session;
    if (ss.status_pending) {
        ss.queued_position = std::make_pair(x, y);
        return;
    }
    ss.status_pending = true;
    send_client(s, ss.target, s.position, static_cast<long>(s.window), 0,
                (static_cast<long>(x) << 16) | (y & 0xffff), CurrentTime, static_cast<long>(s.action_copy));
}

void pointer_moved(int x, int y) {
    Source& s = source();
    if (!s.session || s.session->dropped) return;
    Session& ss = *s.session;
    ss.last_pointer = std::make_pair(x, y);
    ::Window top = aware_window_at(s, x, y);
    spdlog::debug("[ui] drag-out: pointer at ({}, {}) over {:#x}", x, y, top);
    if (top != ss.target_top) {
        // The old window gets its leave before target_top changes, because send_client puts
        // target_top into the message.
        if (ss.target_top != None)
            send_client(s, ss.target, s.leave, static_cast<long>(s.window), 0, 0, 0, 0);
        ss.target_top = top;
        ss.accepted = false;
        // An answer still due from the old window no longer counts; handle_client_message ignores
        // it by its sender. Leaving the flag set would hold back the first position for the new
        // window.
        ss.status_pending = false;
        ss.queued_position.reset();
        if (top != None) {
            ::Window proxy = proxy_of(s, top);
            ss.target = proxy != None ? proxy : top;
            // Uses the lower of both versions: a target announcing 4 gets 4, one announcing 6 gets
            // 5. The version goes into the top byte, and the low bit stays 0 because the single
            // type offered fits into the message itself.
            const long version = std::min(kXdndVersion, xdnd_version(s, top).value_or(kXdndVersion));
            send_client(s, ss.target, s.enter, static_cast<long>(s.window), version << 24,
                        static_cast<long>(s.uri_list), None, None);
        } else {
            ss.target = None;
        }
    }
    if (ss.target != None) send_position(s, x, y);
}

// Drops on an accepting target, else cancels. Waits for an outstanding status first: the decision
// needs the target's answer to the last position.
void finish_release(Source& s) {
    Session& ss = *s.session;
    spdlog::debug("[ui] drag-out: release target={:#x} pending={} accepted={}", ss.target, ss.status_pending,
                  ss.accepted);
    // Returns without deciding; handle_client_message calls this again when the status arrives,
    // with status_pending then false. If no status comes, drag_out_pump ends the session after the
    // deadline.
    if (ss.target != None && ss.status_pending) {
        ss.released = true;
        ss.drop_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        return;
    }
    ss.released = false;
    if (ss.target != None && ss.accepted) {
        // The session stays alive after the drop, because the target asks for the data only now.
        // From here on pointer input is ignored, and the longer deadline replaces the one for the
        // release.
        ss.dropped = true;
        ss.drop_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        send_client(s, ss.target, s.drop, static_cast<long>(s.window), 0, CurrentTime, 0, 0);
        return;
    }
    if (ss.target != None) send_client(s, ss.target, s.leave, static_cast<long>(s.window), 0, 0, 0, 0);
    end_session(0);
}

void pointer_released(int x, int y) {
    Source& s = source();
    // The release can be seen twice, by the pointer query in drag_out_pump and by
    // drag_out_pointer_event; the second one is ignored here.
    if (!s.session || s.session->dropped || s.session->released) return;
    // Brings the target up to date with the release point first, since the button may go up over a
    // window that no earlier motion reported.
    pointer_moved(x, y);
    finish_release(s);
}

void reply_selection(Source& s, const XSelectionRequestEvent& req, const std::optional<std::string>& data) {
    XEvent ev{};
    ev.xselection.type = SelectionNotify;
    ev.xselection.display = req.display;
    ev.xselection.requestor = req.requestor;
    ev.xselection.selection = req.selection;
    ev.xselection.target = req.target;
    ev.xselection.time = req.time;
    // None tells the requestor that the request is refused; it is replaced below only when there
    // is data.
    ev.xselection.property = None;
    // Older clients may send no property; by the ICCCM convention the target atom then names it.
    const Atom prop = req.property != None ? req.property : req.target;
    if (data) {
        // The property is written before the notify is sent, because the requestor reads it as
        // soon as the event arrives.
        XChangeProperty(s.d, req.requestor, prop, req.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data->data()), static_cast<int>(data->size()));
        ev.xselection.property = prop;
    }
    XSendEvent(s.d, req.requestor, False, NoEventMask, &ev);
    XFlush(s.d);
}

std::string uri_list(const std::vector<std::string>& uris) {
    std::string out;
    for (const auto& u : uris)
        out += u + "\r\n";
    return out;
}

// A name a server sent must stay a plain file name inside the folder made for it.
bool safe_file_name(const std::string& name) {
    // The name is joined to the folder path as it stands, so "..", "a/b" and an empty name are
    // refused, while "a..b" passes.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Starts one write per provider and returns without waiting for them. Every path through the loop
// ends in finish or in promise_write, which reports through finish; an item left without a result
// would keep the data request waiting.
void start_promise_writes(Session& ss) {
    ss.writes_started = true;
    ss.results = std::make_shared<std::vector<PromiseResult>>(ss.providers.size());
    ss.results_mu = std::make_shared<std::mutex>();
    auto base = user_temp_dir();
    std::string folder;
    if (base) {
        std::string templ = *base + "/drag-XXXXXX";
        // mkdtemp replaces the X characters in place, so templ holds the real path afterwards. If
        // it fails, folder stays empty and each item is reported as failed.
        if (mkdtemp(templ.data())) folder = templ;
    }
    std::set<std::string> names;
    for (std::size_t i = 0; i < ss.providers.size(); ++i) {
        auto results = ss.results;
        auto mu = ss.results_mu;
        const auto& item = ss.promised_items[i];
        // May run on any thread, or at once inside this loop. It holds its own references to the
        // results and wakes the application so that finish_waiting_request gets to see the change.
        auto finish = [results, mu, i](std::optional<std::string> error) {
            {
                std::lock_guard lock(*mu);
                (*results)[i].done = true;
                (*results)[i].error = std::move(error);
            }
            awake();
        };
        if (folder.empty()) {
            finish(std::string("Could not create a temporary folder for the dragged file."));
            continue;
        }
        if (!safe_file_name(item.name)) {
            spdlog::warn("[ui] drag-out: refusing promised file with an unsafe name");
            finish(std::string("The promised file has an unusable name."));
            continue;
        }
        // Items of the same name (from different folders) each get a folder of their own.
        std::string dir = folder;
        // Two items called a.txt become folder/a.txt and folder/same-XXXXXX/a.txt, with the X
        // characters filled in, so the second does not overwrite the first and both keep their
        // name.
        if (!names.insert(item.name).second) {
            std::string templ = folder + "/same-XXXXXX";
            if (!mkdtemp(templ.data())) {
                finish(std::string("Could not create a temporary folder for the dragged file."));
                continue;
            }
            dir = templ;
        }
        const std::string dest = dir + "/" + item.name;
        {
            // The lock ends before promise_write is called: that may call finish immediately,
            // which takes the same non-recursive mutex.
            std::lock_guard lock(*mu);
            (*results)[i].path = dest;
        }
        promise_write(ss.providers[i], dest, finish);
    }
}

// Answers a waiting data request once every promised file has arrived or failed.
void finish_waiting_request(Source& s) {
    Session& ss = *s.session;
    if (ss.waiting_requests.empty() || !ss.results) return;
    std::vector<std::string> uris;
    {
        std::lock_guard lock(*ss.results_mu);
        // One unfinished item is enough to leave the requests waiting. The function is called
        // again from drag_out_pump.
        for (const auto& r : *ss.results) {
            if (!r.done) return;
        }
        for (const auto& r : *ss.results) {
            if (!r.error) uris.push_back(common::file_uri(r.path));
        }
    }
    spdlog::debug("[ui] drag-out: answering {} data requests with {} promised files",
                  ss.waiting_requests.size(), uris.size());
    // Failed files are left out of the list. With three promised files and one failure the target
    // gets two URIs; when all fail, the request is refused.
    const std::optional<std::string> data = uris.empty() ? std::nullopt : std::optional(uri_list(uris));
    for (const auto& req : ss.waiting_requests)
        reply_selection(s, req, data);
    ss.waiting_requests.clear();
}

void handle_selection_request(Source& s, const XSelectionRequestEvent& req) {
    if (!s.session || req.selection != s.selection) {
        reply_selection(s, req, std::nullopt);
        return;
    }
    Session& ss = *s.session;
    if (req.target == s.targets) {
        // Answered here and not through reply_selection, which writes 8-bit data typed as the
        // target; a TARGETS reply is a list of atoms in format 32.
        const Atom list[2] = {s.targets, s.uri_list};
        XChangeProperty(s.d, req.requestor, req.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list), 2);
        XEvent ev{};
        ev.xselection.type = SelectionNotify;
        ev.xselection.requestor = req.requestor;
        ev.xselection.selection = req.selection;
        ev.xselection.target = req.target;
        ev.xselection.property = req.property;
        ev.xselection.time = req.time;
        XSendEvent(s.d, req.requestor, False, NoEventMask, &ev);
        XFlush(s.d);
        return;
    }
    if (req.target != s.uri_list) {
        reply_selection(s, req, std::nullopt);
        return;
    }
    if (ss.providers.empty()) {
        reply_selection(s, req, uri_list(ss.uris));
        return;
    }
    // Promised files are fetched only once they were dropped (a target may ask while hovering), into the
    // temporary folder first; the answer waits for them.
    if (!ss.dropped) {
        reply_selection(s, req, std::nullopt);
        return;
    }
    // The event is copied and answered later. Further requests join the queue and do not start the
    // writes again.
    ss.waiting_requests.push_back(req);
    if (!ss.writes_started) start_promise_writes(ss);
    // Tried right away, since all items may already be done: the writes may have failed at once,
    // or an earlier request may have fetched the files.
    finish_waiting_request(s);
}

void handle_client_message(Source& s, const XClientMessageEvent& m) {
    if (!s.session) return;
    Session& ss = *s.session;
    spdlog::debug("[ui] drag-out: client message {} from {:#x} flags {}", m.message_type, m.data.l[0],
                  m.data.l[1]);
    if (m.message_type == s.status) {
        // Accepts the answer from the aware window or its proxy, and drops late answers from a
        // window the pointer has already left.
        if (static_cast<::Window>(m.data.l[0]) != ss.target_top &&
            static_cast<::Window>(m.data.l[0]) != ss.target)
            return;
        ss.status_pending = false;
        ss.accepted = (m.data.l[1] & 1) != 0;
        if (ss.released) {
            ss.queued_position.reset();
            // This may end the session and destroy ss, so the return must follow directly.
            finish_release(s);
            return;
        }
        if (ss.queued_position && !ss.dropped) {
            auto [x, y] = *ss.queued_position;
            ss.queued_position.reset();
            send_position(s, x, y);
        }
    } else if (m.message_type == s.finished) {
        // Bit 0 of the second value says whether the target accepted the drop; it becomes
        // operation 1, otherwise 0.
        const bool success = (m.data.l[1] & 1) != 0;
        end_session(success ? 1 : 0);
    }
}

bool begin_session(WindowId id, Session session) {
    auto window = Window::by_id(id);
    if (!window) return false;
    // A left press or drag being handled in the window; outside event handlers, the last event when it
    // was one and the button is still held (a drag continued once its files arrived).
    auto current = current_mouse_event();
    if (!current && is_primary_mouse_button_down()) current = last_mouse_event();
    if (!current || current->view != window->view_key() || !current->left_down_or_drag) {
        spdlog::warn("[ui] drag-out: no live view/mouse-drag event; aborting session begin");
        return false;
    }
    if (!open_source()) {
        spdlog::warn("[ui] drag-out: could not open an X connection for the drag");
        return false;
    }
    Source& s = source();
    if (s.session) end_session(0);
    XSetSelectionOwner(s.d, s.selection, s.window, CurrentTime);
    XFlush(s.d);
    // XSetSelectionOwner reports no result of its own, so ownership is read back. Without it, the
    // target's data requests would go to another client.
    if (XGetSelectionOwner(s.d, s.selection) != s.window) {
        spdlog::warn("[ui] drag-out: could not own the drag selection");
        return false;
    }
    // Stored before pointer_moved, which does nothing without a session. That first call lets a
    // window already under the pointer get its enter without waiting for a motion.
    s.session = std::move(session);
    spdlog::info("[ui] drag-out: session began");
    int x = 0, y = 0;
    SDL_GetGlobalMouseState(&x, &y);
    pointer_moved(x, y);
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------

std::vector<PromiseProvider> set_promise_drag_state(const std::vector<FilePromiseItem>& items,
                                                    PromiseWriter writer) {
    // Replaces the whole promise table: ids from the previous drag become stale, and promise_write
    // answers them with "drag ended".
    auto& st = promise_state();
    std::lock_guard lock(st.mu);
    st.writer = std::move(writer);
    st.items.clear();
    std::vector<PromiseProvider> ids;
    for (const auto& item : items) {
        const PromiseProvider id = st.next++;
        st.items.emplace(id, item);
        ids.push_back(id);
    }
    return ids;
}

std::optional<std::string> promise_file_name(PromiseProvider provider) {
    auto& st = promise_state();
    std::lock_guard lock(st.mu);
    auto it = st.items.find(provider);
    if (it == st.items.end() || it->second.name.empty()) return std::nullopt;
    spdlog::info("[ui] drag-out: receiver asked for promise name name={}", it->second.name);
    return it->second.name;
}

void promise_write(PromiseProvider provider, const std::string& dest, PromiseCompletion done) {
    std::optional<FilePromiseItem> item;
    PromiseWriter writer;
    {
        auto& st = promise_state();
        std::lock_guard lock(st.mu);
        if (auto it = st.items.find(provider); it != st.items.end()) {
            // The item is taken out of the table, so each promise can be written once; a second
            // call for the same id is treated as stale. The writer is copied and runs after the
            // lock is released, so it may call back into the promise functions.
            item = std::move(it->second);
            st.items.erase(it);
            writer = st.writer;
        }
    }
    if (!item || !writer) {
        spdlog::warn("[ui] drag-out: promise write for stale provider");
        if (done) done(std::string("drag ended"));
        return;
    }
    spdlog::info("[ui] drag-out: promise write began payload={} dest={}", item->payload, dest);
    writer(*item, dest, [done = std::move(done)](std::optional<std::string> error) {
        spdlog::info("[ui] drag-out: promise write finished error={}", error.value_or(""));
        if (done) done(std::move(error));
    });
}

void drag_session_ended(int operation) {
    spdlog::info("[ui] drag-out: session ended operation={}", operation);
    // Only a drag that ended without success drops its remaining promises. After a success they
    // stay until the next set_promise_drag_state.
    if (operation == 0) {
        auto& st = promise_state();
        std::lock_guard lock(st.mu);
        st.items.clear();
    }
}

bool drag_session_active() {
    return source().session.has_value();
}

bool start_real_file_drag(WindowId window, const std::vector<std::string>& paths) {
    if (!Window::by_id(window)) return false;
    Session ss;
    for (const auto& p : paths) {
        if (p.empty() || p.front() != '/') continue;  // only absolute local paths make file URIs
        ss.uris.push_back(common::file_uri(p));
    }
    // Skipped paths do not fail the drag as long as one is left: "notes.txt" and "/tmp/a" give a
    // drag of one file.
    if (ss.uris.empty()) return false;
    spdlog::info("[ui] drag-out: local dragging items built count={}", ss.uris.size());
    return begin_session(window, std::move(ss));
}

bool start_file_promise_drag(WindowId window, const std::vector<FilePromiseItem>& items,
                             PromiseWriter writer) {
    if (!Window::by_id(window) || items.empty()) return false;
    Session ss;
    ss.promised_items = items;
    ss.providers = set_promise_drag_state(items, std::move(writer));
    if (!begin_session(window, std::move(ss))) {
        // No session took over the promises, so the writer and everything it captured are released
        // here.
        auto& st = promise_state();
        std::lock_guard lock(st.mu);
        st.writer = nullptr;
        st.items.clear();
        spdlog::warn("[ui] drag-out: promise session failed to begin");
        return false;
    }
    spdlog::info("[ui] drag-out: promise session began");
    return true;
}

namespace {

// A private folder of this user: created 0700 when missing, refused when it is a link or someone
// else's, tightened when it is too open.
bool private_dir(const std::string& dir) {
    // An existing entry is no error yet; the checks below decide whether it can be used.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link fails the directory test instead of
    // being judged by its destination.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
    // Any permission bit for group or others triggers the chmod: 0755 & 0077 is 0055, so the mode
    // is set to 0700, while 0700 gives 0 and is left alone.
    if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
    return true;
}

}  // namespace

// Deletes the drag folders in the temporary directory with their contents. It does not ask whether
// a drag still uses one, so it must not run while promised files are being written or read.
void remove_promise_folders() {
    auto base = user_temp_dir();
    if (!base) return;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(*base, ec)) {
        const std::string name = entry.path().filename().string();
        // "drag-" has 5 characters and mkdtemp fills in 6 more, which makes 11. The same- folders
        // lie inside these and go with them.
        if (name.size() != 11 || !name.starts_with("drag-")) continue;
        std::error_code removed;
        std::filesystem::remove_all(entry.path(), removed);  // a link is removed, not followed
        if (removed) spdlog::warn("[ui] drag-out: cannot remove {}: {}", entry.path().string(), removed.message());
    }
}

// Creates the folder as needed, trying the runtime directory first and the home directory if that
// one is unset or refused. With no result, start_promise_writes fails every item.
std::optional<std::string> user_temp_dir() {
    if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt) {
        std::string dir = std::string(rt) + "/quarn";
        if (private_dir(dir)) return dir;
    }
    if (const char* home = std::getenv("HOME"); home && *home) {
        const std::string parent = std::string(home) + "/.ostrelterminal";
        std::string dir = parent + "/tmp";
        // The parent comes first because mkdir creates one level only, and it has to pass the same
        // checks as the folder inside it.
        if (private_dir(parent) && private_dir(dir)) return dir;
    }
    return std::nullopt;
}

// ----- hooks used by the pump -----

std::optional<std::pair<_XDisplay*, unsigned long>> own_x_connection() {
    if (!open_source()) return std::nullopt;
    return std::make_pair(source().d, static_cast<unsigned long>(source().window));
}

int drag_out_fd() {
    Source& s = source();
    // Gives -1 until something has opened the connection, and this call does not open it.
    return s.d ? ConnectionNumber(s.d) : -1;
}

bool drag_out_pending() {
    Source& s = source();
    // Needed besides the descriptor: Xlib may already have read events into its own queue, and
    // then the descriptor does not become readable for them.
    return s.d && XPending(s.d) > 0;
}

void drag_out_pump() {
    Source& s = source();
    if (!s.d) return;
    while (XPending(s.d) > 0) {
        XEvent ev;
        XNextEvent(s.d, &ev);
        if (ev.type == SelectionRequest) {
            handle_selection_request(s, ev.xselectionrequest);
        } else if (ev.type == SelectionNotify) {
            drag_in_selection_notify(reinterpret_cast<const _XEvent&>(ev));
        } else if (ev.type == ClientMessage) {
            handle_client_message(s, ev.xclient);
        }
    }
    if (s.session && !s.session->dropped && !s.session->released) {
        // Follow the pointer by asking the server: SDL's event stream need not carry every core
        // motion and release of the grab (XInput2 may deliver them in its own form).
        ::Window root_ret = None, child = None;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        if (XQueryPointer(s.d, DefaultRootWindow(s.d), &root_ret, &child, &rx, &ry, &wx, &wy, &mask)) {
            if (!(mask & Button1Mask)) {
                pointer_released(rx, ry);
            } else if (!s.session->last_pointer || *s.session->last_pointer != std::make_pair(rx, ry)) {
                pointer_moved(rx, ry);
            }
        }
    }
    if (s.session) {
        finish_waiting_request(s);
        // Queued requests suspend the deadline, so a promised file that takes three minutes to
        // arrive does not end the drag after 60 seconds.
        if (s.session && (s.session->dropped || s.session->released) && s.session->waiting_requests.empty() &&
            std::chrono::steady_clock::now() > s.session->drop_deadline) {
            end_session(0);  // the receiver never answered
        }
    }
}

// Feeds raw X events into the same path as the pointer query in drag_out_pump. Root coordinates
// are used because the target search starts at the root window.
void drag_out_pointer_event(const _XEvent& raw) {
    const XEvent& ev = reinterpret_cast<const XEvent&>(raw);
    Source& s = source();
    if (!s.session) return;
    if (ev.type == MotionNotify) {
        pointer_moved(ev.xmotion.x_root, ev.xmotion.y_root);
    } else if (ev.type == ButtonRelease && ev.xbutton.button == Button1) {
        pointer_released(ev.xbutton.x_root, ev.xbutton.y_root);
    }
}

// The session ends while the connection is still open. Clearing d makes the other hooks do nothing
// and lets open_source connect again later.
void drag_out_shutdown() {
    Source& s = source();
    if (s.session) end_session(0);
    if (s.d) {
        XDestroyWindow(s.d, s.window);
        XCloseDisplay(s.d);
        s.d = nullptr;
        s.window = None;
    }
}

}  // namespace quarn::ui::platform
