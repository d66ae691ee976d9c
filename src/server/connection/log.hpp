#pragma once
// The logger of the connection code (target "quarn_server::connection").

#include <spdlog/spdlog.h>

#include <memory>

#include "common/logging.hpp"

namespace quarn::server::connection {

inline std::shared_ptr<spdlog::logger> connection_log() {
    static auto logger = common::logger_for("quarn_server::connection");
    return logger;
}

}  // namespace quarn::server::connection
