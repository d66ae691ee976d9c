#pragma once
// The logger of the relay code (target "quarn_server::relay").

#include <spdlog/spdlog.h>

#include <memory>

#include "common/logging.hpp"

namespace quarn::server::relay {

inline std::shared_ptr<spdlog::logger> relay_log() {
    static auto logger = common::logger_for("quarn_server::relay");
    return logger;
}

}  // namespace quarn::server::relay
