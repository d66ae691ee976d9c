/* A C11 caller of libquarncdhid, as a C program sees it: dlopen, the seven functions by name, and the
 * fake device service behind them. One case per run:
 *     cdhid_harness <libquarncdhid.so> <fake back end .so> <case>
 * Exit status 0 when every check of the case holds; each failed check prints a line. */
#define _POSIX_C_SOURCE 200809L

#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "cdhid/fake_backend.h"

typedef void (*SetVerbose)(int32_t);
typedef const char* (*LastError)(void);
typedef int32_t (*Open)(const char*);
typedef int32_t (*Close)(const char*);
typedef int32_t (*Touch)(const char*, int32_t, double, double, uint32_t, uint32_t);
typedef int32_t (*Key)(const char*, uint32_t, uint32_t, int32_t);
typedef int32_t (*Button)(const char*, uint32_t, uint32_t);

static SetVerbose cdhid_set_verbose;
static LastError cdhid_last_error;
static Open cdhid_open;
static Close cdhid_close;
static Touch cdhid_touch;
static Key cdhid_key;
static Button cdhid_button_press;

static FakeCdhidReset fake_reset;
static FakeCdhidSet fake_set;
static FakeCdhidSetDevices fake_devices;
static FakeCdhidCalls fake_calls;

static int failures;

#define UDID_A "6A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9"
#define UDID_A_LOWER "6a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9"
#define UDID_B "11111111-2222-4333-8444-555555555555"

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                              \
        }                                                                            \
    } while (0)

static void check_status(int32_t got, int32_t want, const char* text, int line) {
    const char* error = cdhid_last_error();
    if (got != want) {
        fprintf(stderr, "line %d: status %d, want %d (last error \"%s\")\n", line, got, want, error);
        ++failures;
    }
    if (text && strcmp(error, text) != 0) {
        fprintf(stderr, "line %d: last error \"%s\",\n  want \"%s\"\n", line, error, text);
        ++failures;
    }
}
#define STATUS(call, want, text) check_status((call), (want), (text), __LINE__)

static double now_seconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void* need(void* handle, const char* name) {
    void* p = dlsym(handle, name);
    if (!p) {
        fprintf(stderr, "missing symbol %s\n", name);
        exit(2);
    }
    return p;
}

/* The recorded calls named `name` ("send", "key", ...), each as "<ms> <name> <args>" lines. */
static char* calls_named(const char* name, int* count) {
    size_t n = fake_calls(NULL, 0);
    char* all = malloc(n + 1);
    fake_calls(all, n + 1);
    char* out = calloc(1, n + 1);
    size_t len = strlen(name);
    *count = 0;
    for (char* line = strtok(all, "\n"); line; line = strtok(NULL, "\n")) {
        const char* rest = strchr(line, ' ');
        if (rest && strncmp(rest + 1, name, len) == 0 && (rest[len + 1] == ' ' || rest[len + 1] == '\0')) {
            strcat(out, line);
            strcat(out, "\n");
            ++*count;
        }
    }
    free(all);
    return out;
}

/* The n-th (from 0) recorded call named `name`, without its time; "" when there is none. */
static const char* call_at(const char* name, int n) {
    static char buf[256];
    int count = 0;
    char* calls = calls_named(name, &count);
    buf[0] = '\0';
    char* line = strtok(calls, "\n");
    for (int i = 0; line && i < n; ++i)
        line = strtok(NULL, "\n");
    if (line) snprintf(buf, sizeof buf, "%s", strchr(line, ' ') + 1);
    free(calls);
    return buf;
}

static long long call_ms(const char* name, int n) {
    int count = 0;
    char* calls = calls_named(name, &count);
    char* line = strtok(calls, "\n");
    for (int i = 0; line && i < n; ++i)
        line = strtok(NULL, "\n");
    long long ms = line ? atoll(line) : -1;
    free(calls);
    return ms;
}

static int count_of(const char* name) {
    int count = 0;
    free(calls_named(name, &count));
    return count;
}

static int run(const char* name) {
    if (strcmp(name, "null_udid") == 0) {
        CHECK(strcmp(cdhid_last_error(), "") == 0);
        cdhid_set_verbose(0);
        STATUS(cdhid_open(NULL), 1, "udid is NULL");
        STATUS(cdhid_touch(NULL, 0, 0.5, 0.5, 0, 0), 2, "no open session for udid");
        STATUS(cdhid_close(NULL), 1, "udid is NULL");
        STATUS(cdhid_key(NULL, 7, 4, 1), 2, "no open session for udid");
        STATUS(cdhid_button_press(NULL, 12, 64), 2, "no open session for udid");
        STATUS(cdhid_close(UDID_B), 0, "no open session for udid"); /* success leaves the text */
    } else if (strcmp(name, "unavailable") == 0) {
        unsetenv("QUARN_CDHID_BACKEND");
        STATUS(cdhid_open(UDID_A), 1, "CoreDevice is not available on this platform");
        STATUS(cdhid_touch(UDID_A, 0, 0.5, 0.5, 0, 0), 2, "no open session for udid");
    } else if (strcmp(name, "never_listed") == 0) {
        fake_set("appear_after", -1);
        const double start = now_seconds();
        STATUS(cdhid_open(UDID_A_LOWER), 2, "device " UDID_A_LOWER " not found via CoreDevice");
        CHECK(now_seconds() - start >= 9.9);
        CHECK(count_of("list") >= 5); /* looked again and again while the list stayed empty */
    } else if (strcmp(name, "capability_delayed") == 0) {
        fake_set("delay_cap", 0);
        fake_set("delay_ms", 16000);
        const double start = now_seconds();
        STATUS(cdhid_open(UDID_A), 3,
               "digitizer capability: CdhidTimeout(what: \"digitizer capability acquisition\", seconds: 15)");
        CHECK(now_seconds() - start >= 14.9);
        fake_reset(); /* releases the acquisition still waiting */
    } else if (strcmp(name, "capability_refused") == 0) {
        fake_set("refuse", 1);
        STATUS(cdhid_open(UDID_A), 3, "device does not support button capability");
        STATUS(cdhid_touch(UDID_A, 0, 0.5, 0.5, 0, 0), 2, "no open session for udid");
    } else if (strcmp(name, "readiness") == 0) {
        fake_set("barrier", 1);
        const double start = now_seconds();
        STATUS(cdhid_open(UDID_A), 4,
               "HID channel readiness timeout: device-side dtuhidd/backboardd not answering (device may be "
               "wedged)");
        CHECK(now_seconds() - start >= 23.9);
        fake_reset();
    } else if (strcmp(name, "sessions") == 0) {
        STATUS(cdhid_open(UDID_A_LOWER), 0, NULL);
        STATUS(cdhid_open(UDID_A), 0, NULL);
        CHECK(count_of("acquire") == 2); /* digitizer and button, once */
        STATUS(cdhid_touch(UDID_A, 0, 0.5, 0.5, 0, 0), 0, NULL);
        STATUS(cdhid_close(UDID_A_LOWER), 0, NULL);
        STATUS(cdhid_touch(UDID_A, 1, 0.5, 0.5, 0, 0), 2, "no open session for udid");
        STATUS(cdhid_open(UDID_A), 0, NULL);
        STATUS(cdhid_touch(UDID_A_LOWER, 1, 0.5, 0.5, 0, 0), 0, NULL);
        STATUS(cdhid_touch(UDID_B, 3, 0.5, 0.5, 0, 0), 2, "no open session for udid");
    } else if (strcmp(name, "arguments") == 0) {
        STATUS(cdhid_open(UDID_A), 0, NULL);
        STATUS(cdhid_touch(UDID_A, -1, 0.5, 0.5, 0, 0), 1, "phase must be 0/1/2");
        STATUS(cdhid_touch(UDID_A, 3, 0.5, 0.5, 0, 0), 1, "phase must be 0/1/2");
        CHECK(count_of("send") == 0);
        STATUS(cdhid_touch(UDID_A, 0, 0.25, 0.75, 260, 256), 0, NULL);
        CHECK(strcmp(call_at("send", 0), "send 0 0.2500 0.7500 4 0") == 0);
        STATUS(cdhid_key(UDID_A, 7, 65540, -1), 0, NULL);
        STATUS(cdhid_key(UDID_A, 12, 4, 0), 0, NULL);
        CHECK(strcmp(call_at("key", 0), "key 4 0") == 0); /* pressed */
        CHECK(strcmp(call_at("key", 1), "key 4 1") == 0); /* released, whatever the page */
        STATUS(cdhid_touch(UDID_A, 2, 0.25, 0.75, 4, 0), 0, NULL);
        CHECK(count_of("barrier") >= 2); /* readiness, then the one after the touch ends */
    } else if (strcmp(name, "send_error") == 0) {
        STATUS(cdhid_open(UDID_A), 0, NULL);
        fake_set("send_error", 0xbeef);
        STATUS(cdhid_touch(UDID_A, 0, 0.5, 0.5, 0, 0), 5, "digitizer send threw error object 0xbeef");
        fake_set("send_error", 0);
        STATUS(cdhid_touch(UDID_A, 0, 0.5, 0.5, 0, 0), 0, NULL); /* the session stays */
        fake_set("key_error", 0xabc);
        STATUS(cdhid_key(UDID_A, 7, 4, 1), 5, "keyboard send threw error object 0xabc");
    } else if (strcmp(name, "button") == 0) {
        STATUS(cdhid_open(UDID_A), 0, NULL);
        STATUS(cdhid_button_press(UDID_A, 12, 64), 0, NULL);
        CHECK(strcmp(call_at("button", 0), "button 12 64 0") == 0);
        CHECK(strcmp(call_at("button", 1), "button 12 64 1") == 0);
        CHECK(call_ms("button", 1) - call_ms("button", 0) >= 60);
        fake_set("button_down_error", 0x77);
        STATUS(cdhid_button_press(UDID_A, 12, 64), 5, "button down threw error object 0x77");
        CHECK(count_of("button") == 3); /* no release after a failed press */
        fake_set("button_down_error", 0);
        fake_set("button_up_error", 0x78);
        STATUS(cdhid_button_press(UDID_A, 12, 64), 5, "button up threw error object 0x78");
    } else if (strcmp(name, "wedged") == 0) {
        fake_devices(UDID_A "," UDID_B);
        STATUS(cdhid_open(UDID_A), 0, NULL);
        fake_set("block_device", 0);
        STATUS(cdhid_touch(UDID_A, 0, 0.5, 0.5, 0, 0), 0, NULL);
        const double start = now_seconds();
        STATUS(cdhid_touch(UDID_A, 2, 0.5, 0.5, 0, 0), 0, NULL);
        CHECK(now_seconds() - start >= 2.9);
        STATUS(cdhid_open(UDID_B), 0, NULL); /* the blocked barrier holds no lock */
        STATUS(cdhid_touch(UDID_A, 0, 0.5, 0.5, 0, 0), 5,
               "digitizer barrier did not return within 3 s (device may be wedged)");
        STATUS(cdhid_touch(UDID_B, 0, 0.5, 0.5, 0, 0), 0, NULL);
        STATUS(cdhid_close(UDID_A), 0, NULL);
        fake_set("block_device", -1);
        STATUS(cdhid_open(UDID_A), 0, NULL);
        STATUS(cdhid_touch(UDID_A, 0, 0.5, 0.5, 0, 0), 0, NULL);
        fake_reset();
    } else {
        fprintf(stderr, "unknown case %s\n", name);
        return 2;
    }
    return failures ? 1 : 0;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s <libquarncdhid.so> <fake back end> <case>\n", argv[0]);
        return 2;
    }
    setenv("QUARN_CDHID_BACKEND", argv[2], 1);
    setenv("QUARN_CDHID_MIN_READY", "0", 1);
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    void* fake = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    if (!lib || !fake) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 2;
    }
    /* POSIX allows converting dlsym's object pointer to a function pointer. */
    *(void**)&cdhid_set_verbose = need(lib, "cdhid_set_verbose");
    *(void**)&cdhid_last_error = need(lib, "cdhid_last_error");
    *(void**)&cdhid_open = need(lib, "cdhid_open");
    *(void**)&cdhid_close = need(lib, "cdhid_close");
    *(void**)&cdhid_touch = need(lib, "cdhid_touch");
    *(void**)&cdhid_key = need(lib, "cdhid_key");
    *(void**)&cdhid_button_press = need(lib, "cdhid_button_press");
    *(void**)&fake_reset = need(fake, "fake_cdhid_reset");
    *(void**)&fake_set = need(fake, "fake_cdhid_set");
    *(void**)&fake_devices = need(fake, "fake_cdhid_set_devices");
    *(void**)&fake_calls = need(fake, "fake_cdhid_calls");
    fake_reset();
    fake_devices(UDID_A);
    return run(argv[3]);
}
