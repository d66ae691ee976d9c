/*
 * Plays the target side of an XDND drag, as a window that a test can drop on. A worker thread runs
 * the whole exchange: it answers each position with an acceptance, requests the data on drop,
 * stores the text and reports back to the source. The test thread only looks at the results
 * through entered() and received(). Between the start of the worker and its join, the worker alone
 * uses the X connection.
 */
#pragma once
// A small XDND drop target in its own X connection: another application's window that accepts every
// position, asks for text/uri-list on drop and reports success.

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// Xlib comes last: its macros (None, Bool, Status) clash with names in other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace quarn::ui::platform::testing {

class XdndTarget {
public:
    XdndTarget(int x, int y) {
        d_ = XOpenDisplay(nullptr);
        win_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), x, y, 200, 200, 0, 0, 0xffffff);
        // Xlib takes 32-bit property data as an array of long, also where long has 64 bits, so the
        // version must not be an int.
        const long version = 5;
        XChangeProperty(d_, win_, XInternAtom(d_, "XdndAware", False), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&version), 1);
        XMapWindow(d_, win_);
        // Once this returns, the server has the window and its XdndAware property, so a source
        // that looks for a target can find both.
        XSync(d_, False);
        thread_ = std::thread([this] { run(); });
    }
    ~XdndTarget() {
        stop_ = true;
        // The worker must be finished before the window and the connection it uses go away.
        thread_.join();
        XDestroyWindow(d_, win_);
        XCloseDisplay(d_);
    }
    // Empty until a transfer has been answered. An empty string, in contrast, means that the
    // source refused or sent no data.
    std::optional<std::string> received() {
        std::lock_guard lock(mu_);
        return received_;
    }
    bool entered() const { return entered_; }

private:
    void send(::Window to, const char* type, long l1, long l2, long l4) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = to;
        ev.xclient.message_type = XInternAtom(d_, type, False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(win_);
        ev.xclient.data.l[1] = l1;
        ev.xclient.data.l[2] = l2;
        ev.xclient.data.l[4] = l4;
        XSendEvent(d_, to, False, NoEventMask, &ev);
        XFlush(d_);
    }
    void run() {
        const Atom enter = XInternAtom(d_, "XdndEnter", False),
                   position = XInternAtom(d_, "XdndPosition", False);
        const Atom drop = XInternAtom(d_, "XdndDrop", False), copy = XInternAtom(d_, "XdndActionCopy", False);
        const Atom uri = XInternAtom(d_, "text/uri-list", False), prop = XInternAtom(d_, "QUARN_DROP", False);
        ::Window source = None;
        while (!stop_) {
            pollfd p{ConnectionNumber(d_), POLLIN, 0};
            // Events already in Xlib's queue would not wake poll, so it waits only when none are
            // pending. The timeout lets the loop notice stop_.
            if (XPending(d_) == 0) ::poll(&p, 1, 20);
            while (XPending(d_) > 0) {
                XEvent ev;
                XNextEvent(d_, &ev);
                if (ev.type == ClientMessage) {
                    const auto& m = ev.xclient;
                    if (m.message_type == enter) {
                        entered_ = true;
                        // Kept for the final XdndFinished, because the SelectionNotify event does
                        // not name the source's window.
                        source = static_cast<::Window>(m.data.l[0]);
                        // The third value is the first type on offer, so the source has to list
                        // text/uri-list first.
                        EXPECT_EQ(static_cast<Atom>(m.data.l[2]), uri);
                    } else if (m.message_type == position) {
                        // The 1 accepts the drop. The zero rectangle names no area in which the
                        // source could stop sending positions.
                        send(static_cast<::Window>(m.data.l[0]), "XdndStatus", 1, 0, static_cast<long>(copy));
                    } else if (m.message_type == drop) {
                        // This only asks for the data. The owner writes it to prop on this window,
                        // and a SelectionNotify then arrives in a later pass. The time comes from
                        // the drop message.
                        XConvertSelection(d_, XInternAtom(d_, "XdndSelection", False), uri, prop, win_,
                                          static_cast<Time>(m.data.l[2]));
                        XFlush(d_);
                    }
                } else if (ev.type == SelectionNotify) {
                    std::string text;
                    if (ev.xselection.property != None) {
                        Atom type;
                        int format;
                        unsigned long n, after;
                        unsigned char* data = nullptr;
                        // The length counts 32-bit units, so up to 4 MiB is read. True removes the
                        // property once it has been read to its end, ready for another drop.
                        XGetWindowProperty(d_, win_, prop, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                                           &n, &after, &data);
                        if (data) {
                            text.assign(reinterpret_cast<char*>(data), n);
                            XFree(data);
                        }
                    }
                    {
                        // Stored before XdndFinished is sent, so a test that sees the source
                        // finish already finds the text here.
                        std::lock_guard lock(mu_);
                        received_ = text;
                    }
                    // Success is reported only for a text that is not empty.
                    send(source, "XdndFinished", text.empty() ? 0 : 1, static_cast<long>(copy), 0);
                }
            }
        }
    }

    Display* d_ = nullptr;
    ::Window win_ = None;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> entered_{false};
    std::mutex mu_;
    std::optional<std::string> received_;
};

}  // namespace quarn::ui::platform::testing
