/* The device service behind libquarncdhid. This platform has none built in: a back end is a shared
 * object whose quarncdhid_backend_v1() returns this table, loaded from the path in
 * QUARN_CDHID_BACKEND. Handles (connection, manager, device, implementation) are the back end's own
 * words, never 0 when valid; the library keeps them for the life of the process and releases none.
 * An "error word" is 0 when the call succeeded, else the back end's error object. */
#ifndef QUARNCDHID_BACKEND_H
#define QUARNCDHID_BACKEND_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QUARNCDHID_BACKEND_VERSION 1

enum QuarnCdhidCapability {
    QUARNCDHID_DIGITIZER = 0,
    QUARNCDHID_BUTTON = 1,
    QUARNCDHID_KEYBOARD = 2,
};

/* HID button and key states. */
enum QuarnCdhidButtonState {
    QUARNCDHID_PRESSED = 0,
    QUARNCDHID_RELEASED = 1,
};

typedef struct QuarnCdhidBackendV1 {
    uint32_t version; /* QUARNCDHID_BACKEND_VERSION */
    void* self;       /* first argument of every call */

    /* The service connection; 0 when there is none. */
    uintptr_t (*service_connection)(void* self);
    /* The device manager over a connection; 0 on failure. */
    uintptr_t (*device_manager)(void* self, uintptr_t connection);
    /* Writes up to `capacity` device handles to `out` and returns how many devices there are. */
    size_t (*device_list)(void* self, uintptr_t manager, uintptr_t* out, size_t capacity);
    /* The device's 16-byte UUID in byte order. */
    void (*device_identifier)(void* self, uintptr_t device, uint8_t out[16]);
    /* Non-zero when the capability can be acquired. */
    int (*supports)(void* self, uintptr_t device, uint32_t capability);
    /* May take long: the library calls it on a worker thread and waits for it with a time limit.
     * Sets *implementation (0: none) and returns an error word. */
    uintptr_t (*acquire_capability)(void* self, uintptr_t device, uint32_t capability,
                                    uintptr_t* implementation);
    /* event_type: 0 begins, 1 moves, 2 ends a touch. */
    uintptr_t (*digitizer_send)(void* self, uintptr_t digitizer, uint8_t event_type, double x, double y,
                                uint8_t edge, uint8_t target);
    /* Returns once the device side has taken every event sent before it; blocks while it does not. */
    uintptr_t (*digitizer_barrier)(void* self, uintptr_t digitizer);
    uintptr_t (*custom_button)(void* self, uintptr_t button, int64_t usage_page, int64_t usage_code,
                               uint8_t state);
    uintptr_t (*keyboard_send)(void* self, uintptr_t keyboard, uint16_t usage, uint8_t state);
} QuarnCdhidBackendV1;

typedef const QuarnCdhidBackendV1* (*QuarnCdhidBackendEntry)(void);

#ifdef __cplusplus
}
#endif

#endif
