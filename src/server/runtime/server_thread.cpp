#include "server/runtime/server_thread.hpp"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstring>

#include "common/async/runtime.hpp"
#include "server/diagnostics.hpp"
#include "server/runtime/env.hpp"
#include "server/runtime/instance_lock.hpp"

namespace quarn::server::runtime {

void run_server_thread(ServerInputs inputs, StartupSeams seams) {
    const auto log = server_log();
    const std::string lock_path = singleton_instance_name();
    InstanceLock lock = acquire_instance_lock(lock_path);
    if (auto* error = std::get_if<LockError>(&lock)) {
        log->error("Failed to acquire the single-instance lock {}: {}", lock_path, error->message);
        flush_and_exit(1);
    }
    if (std::holds_alternative<LockHeldElsewhere>(lock)) {
        log->error("Another quarn-server instance is already running (lock={}); exiting.", lock_path);
        flush_and_exit(0);
    }

    expected<ServerControl, ServerError> outcome;
    {
        common::async::Runtime runtime;
        try {
            outcome = runtime.block_on(run_server_inner(std::move(inputs), std::move(seams)));
        } catch (const std::exception& e) {
            outcome = unexpected(ServerError{e.what(), false});
        }
        log->info("Stopping remaining local server runtime tasks pid={}", ::getpid());
        runtime.shutdown();
        log->info("Local server runtime stopped; all in-process listeners are closed pid={}", ::getpid());
    }

    if (!outcome) {
        if (!outcome.error().reported) log->error("Server error: {}", outcome.error().message);
        flush_and_exit(1);
    }
    if (outcome->signal != 0) {
        log->info("Local server stopped by SIG{} pid={}", ::sigabbrev_np(outcome->signal), ::getpid());
        flush_and_exit(0);
    }
    log->info("Launching replacement process with administrator privileges pid={}", ::getpid());
    // Relaunching with raised privileges exists on no platform this build runs on.
    log->error("Failed to restart elevated: {}",
               "elevated restart is only supported in UI builds on Windows");
    flush_and_exit(1);
}

}  // namespace quarn::server::runtime
