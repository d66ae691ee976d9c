// Crashes in the way its first argument names, with the crash handlers writing to the folder given
// as the second argument.

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/diagnostics.hpp"

using namespace quarn::common;

namespace {

[[gnu::noinline]] int recurse(int depth, int limit) {
    volatile char buf[2048];
    buf[0] = static_cast<char>(depth);
    if (depth == limit) return buf[0];
    return recurse(depth + 1, limit) + buf[0];
}

void write_bad_address() {
    *reinterpret_cast<volatile int*>(16) = 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    const std::string folder = argv[2];
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);  // no core files in the build tree
    pthread_setname_np(pthread_self(), "quarn-crashtest");

    if (mode == "panic-no-context") {
        install_panic_hook();
        throw std::runtime_error("no context");
    }
    install_crash_handlers(folder, "9.8.7-test");

    if (mode == "segv") write_bad_address();
    if (mode == "overflow") return recurse(0, argc > 1000 ? 1 : -1);
#if defined(__x86_64__)
    if (mode == "fpe") {
        // A real divide fault, done in assembly so that no sanitizer steps in first.
        int value = 7, zero = 0;
        asm volatile("cltd; idivl %[d]" : "+a"(value) : [d] "r"(zero) : "edx", "cc");
        return value;
    }
#endif
    if (mode == "abort") std::abort();
    if (mode == "bus") raise(SIGBUS);
    if (mode == "panic") throw std::runtime_error("bad state " + std::to_string(42));
    if (mode == "panic-location") throw PanicError("invariant broken");
    if (mode == "panic-nonstring") throw 42;
    if (mode == "unknown-signal") fatal_signal_handler(SIGUSR1, nullptr, nullptr);
    if (mode == "small-altstack") {
        static char small[32 * 1024];
        stack_t stack{};
        stack.ss_sp = small;
        stack.ss_size = sizeof small;
        sigaltstack(&stack, nullptr);
        write_bad_address();
    }
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 3;
}
