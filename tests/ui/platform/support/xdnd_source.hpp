/*
 * Plays the source side of an XDND drag, with file_uri to build the entries of its list. The test
 * thread sends the messages in protocol order: enter, position, then drop or leave. Meanwhile a
 * worker thread answers the target's request for the data and records its XdndFinished message,
 * which finished() reports. The body of send and the event handling in serve take the same mutex,
 * since both use one X connection.
 */
#pragma once
// A test XDND source in its own X connection: another application dragging a file list over a window.

#include <poll.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

// Xlib comes last: its macros (None, Bool, Status) clash with names in other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace quarn::ui::platform::testing {

// A path as a file URI: every byte but letters, digits and "/._-" percent-encoded.
inline std::string file_uri(const std::string& path) {
    std::string out = "file://";
    // Bytes are read as unsigned because isalnum is undefined for negative values and %02X would
    // print a sign-extended one. A space becomes %20, and the two UTF-8 bytes of é become %C3%A9.
    for (const unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-') {
            out += static_cast<char>(c);
        } else {
            // Room for the percent sign, two digits and the terminating zero.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// Another application dragging a file list over a window: XDND source messages at given root
// positions, serving the data to whoever asks, ending with a drop or a leave.
class XdndSource {
public:
    XdndSource(::Window target, std::string uris) : target_(target), uris_(std::move(uris)) {
        d_ = XOpenDisplay(nullptr);
        // This window is never mapped. It owns the selection and is the address for the target's
        // replies.
        win_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(d_, atom("XdndSelection"), win_, CurrentTime);
        // The server must know the selection owner before a target, on another connection, asks
        // for the data.
        XSync(d_, False);
        // Started last, because serve uses the connection, the window and the selection set up
        // above.
        thread_ = std::thread([this] { serve(); });
    }
    ~XdndSource() {
        // The thread has to end before its window and connection are destroyed; its short poll
        // timeout bounds the wait.
        stop_ = true;
        thread_.join();
        XDestroyWindow(d_, win_);
        XCloseDisplay(d_);
    }
    // The top byte of the first value is the protocol version, 5. Its lowest bit is clear, which
    // means that the types are listed in the message itself, here just one.
    void enter() { send("XdndEnter", 5L << 24, static_cast<long>(atom("text/uri-list"))); }
    void position(int x, int y) {
        // Root coordinates share one value, x in the upper 16 bits: (300, 40) gives 300 × 65536 +
        // 40 = 19660840.
        send("XdndPosition", 0, (long{x} << 16) | y, static_cast<long>(atom("XdndActionCopy")));
    }
    void leave() { send("XdndLeave", 0, 0); }
    void drop() { send("XdndDrop", 0, CurrentTime); }
    bool finished() const { return finished_; }

private:
    Atom atom(const char* name) { return XInternAtom(d_, name, False); }
    void send(const char* type, long l1, long l2, long l4 = 0) {
        std::lock_guard lock(mu_);
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = target_;
        ev.xclient.message_type = atom(type);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(win_);
        ev.xclient.data.l[1] = l1;
        ev.xclient.data.l[2] = l2;
        ev.xclient.data.l[4] = l4;
        XSendEvent(d_, target_, False, NoEventMask, &ev);
        XFlush(d_);
    }
    void serve() {
        while (!stop_) {
            {
                // The lock is released before the poll below, so send can run while this thread
                // waits.
                std::lock_guard lock(mu_);
                while (XPending(d_) > 0) {
                    XEvent ev;
                    XNextEvent(d_, &ev);
                    if (ev.type == SelectionRequest) {
                        const auto& req = ev.xselectionrequest;
                        XEvent reply{};
                        reply.xselection.type = SelectionNotify;
                        reply.xselection.requestor = req.requestor;
                        reply.xselection.selection = req.selection;
                        reply.xselection.target = req.target;
                        reply.xselection.time = req.time;
                        // None tells the requestor that the conversion was refused. It stands for
                        // every target but text/uri-list.
                        reply.xselection.property = None;
                        if (req.target == atom("text/uri-list")) {
                            XChangeProperty(d_, req.requestor, req.property, req.target, 8, PropModeReplace,
                                            reinterpret_cast<const unsigned char*>(uris_.data()),
                                            static_cast<int>(uris_.size()));
                            reply.xselection.property = req.property;
                        }
                        // Sent after the property is written, because the requestor reads the
                        // property once this event arrives.
                        XSendEvent(d_, req.requestor, False, NoEventMask, &reply);
                        XFlush(d_);
                    } else if (ev.type == ClientMessage && ev.xclient.message_type == atom("XdndFinished")) {
                        finished_ = true;
                    }
                }
            }
            // The timeout bounds how long a stop goes unnoticed. It also covers events that Xlib
            // moved into its own queue during a call in send, which no longer make the socket
            // readable.
            pollfd p{ConnectionNumber(d_), POLLIN, 0};
            ::poll(&p, 1, 10);
        }
    }

    Display* d_ = nullptr;
    ::Window win_ = None, target_ = None;
    std::string uris_;
    std::thread thread_;
    std::mutex mu_;
    std::atomic<bool> stop_{false}, finished_{false};
};

}  // namespace quarn::ui::platform::testing
