/*
 * Copies a rectangle of the back buffer to the front through an optional GLX entry point. Display
 * and drawable are read anew on each call from the context current on the calling thread. The
 * entry point is looked up once and cached per thread, and a missing context or extension ends in
 * false.
 */
#include "ui/platform/glx_present.hpp"

#include <GL/glx.h>

#include <cstring>

namespace quarn::ui::platform {
namespace {

using CopySubBuffer = void (*)(Display*, GLXDrawable, int, int, int, int);

CopySubBuffer copy_function(Display* display) {
    // Each thread renders on one display (SDL's connection), so one lookup a thread is enough.
    thread_local Display* known = nullptr;
    thread_local CopySubBuffer fn = nullptr;
    if (display != known) {
        known = display;
        // Cleared first, so a display without the extension is remembered as null and not queried
        // again.
        fn = nullptr;
        const char* extensions = glXQueryExtensionsString(display, DefaultScreen(display));
        // glXGetProcAddressARB may return a pointer even for unsupported functions, so the
        // extension string decides.
        if (extensions && std::strstr(extensions, "GLX_MESA_copy_sub_buffer")) {
            fn = reinterpret_cast<CopySubBuffer>(
                glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXCopySubBufferMESA")));
        }
    }
    return fn;
}

}  // namespace

bool can_copy_sub_buffer() {
    Display* display = glXGetCurrentDisplay();
    return display && glXGetCurrentDrawable() && copy_function(display);
}

bool copy_sub_buffer(int x, int y, int width, int height) {
    Display* display = glXGetCurrentDisplay();
    const GLXDrawable drawable = glXGetCurrentDrawable();
    if (!display || !drawable) return false;
    const CopySubBuffer fn = copy_function(display);
    if (!fn) return false;
    fn(display, drawable, x, y, width, height);
    return true;
}

}  // namespace quarn::ui::platform
