/* Control of the fake device service (fake_backend.cpp), looked up with dlsym on its handle. */
#ifndef QUARN_TESTS_CDHID_FAKE_BACKEND_H
#define QUARN_TESTS_CDHID_FAKE_BACKEND_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets the settings and the recorded calls, restarts the clock and releases blocked calls. */
typedef void (*FakeCdhidReset)(void);
/* One setting by name (see Config in fake_backend.cpp); -1 for an unknown name. */
typedef int (*FakeCdhidSet)(const char* key, long long value);
/* The listed devices: UUID texts separated by commas. */
typedef void (*FakeCdhidSetDevices)(const char* uuids);
/* The recorded calls, one line each ("<ms> <call> <arguments>"); returns the full length. */
typedef size_t (*FakeCdhidCalls)(char* out, size_t capacity);

#ifdef __cplusplus
}
#endif

#endif
