#pragma once
// What the X code of the screen server and the clipboard share over xcb: the owner of a reply, which
// xcb hands out to be freed with free(), and an atom by its name. Included by .cpp files only.

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace quarn::screen::common::platform {

// An xcb reply (or any other block of xcb's that the caller frees), freed at the end of its scope.
template <typename T>
struct Reply {
    T* p = nullptr;
    explicit Reply(T* r) : p(r) {}
    ~Reply() { std::free(p); }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

// The atom of `name`, made when the server does not know it yet; XCB_ATOM_NONE when the request fails.
inline xcb_atom_t intern(xcb_connection_t* c, const char* name) {
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

}  // namespace quarn::screen::common::platform
