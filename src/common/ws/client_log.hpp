#pragma once
// The logger of the client side of connections, the application's and a server's outgoing links
// alike (target "quarn_client::connection").

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/logging.hpp"

namespace quarn::common::ws {

inline std::shared_ptr<spdlog::logger> client_log() {
    static auto logger = common::logger_for("quarn_client::connection");
    return logger;
}

// A deadline in messages: "15" for 15 s, "0.2" for 200 ms.
inline std::string seconds_text(std::chrono::milliseconds d) {
    return fmt::format("{:g}", std::chrono::duration<double>(d).count());
}

// Seconds since `start` with three decimals, as log lines print them.
inline std::string seconds_since(std::chrono::steady_clock::time_point start) {
    return fmt::format("{:.3f}",
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace quarn::common::ws
