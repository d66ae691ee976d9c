#pragma once
// The HTTP server behind one hosted folder: one request per connection, TLS or (for loopback peers)
// plain HTTP told apart by the first byte, admission by the folder's session cookie or share token,
// and files, byte ranges, the folder's index.html or a generated listing as answers.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/async/async.hpp"
#include "core/expected.hpp"
#include "server/runtime/tcp.hpp"
#include "server/web/static_http/request.hpp"

namespace quarn::server::web {
class HttpAccess;
}

namespace quarn::server::web::static_http {

inline constexpr std::size_t kRequestBufferBytes = 16384;
inline constexpr std::size_t kFileBufferBytes = 65536;

// What one connection waits for before it gives up.
struct ConnectionLimits {
    std::chrono::milliseconds first_byte{10000};
    std::chrono::milliseconds handshake{10000};
    std::chrono::milliseconds head{10000};
    // A write of one buffer that makes no progress for this long fails.
    std::chrono::milliseconds write_stall{60000};
};

// What a connection task works with; the access table and the counter are shared by the folder's
// connections and outlive a stop of the folder.
struct FolderContext {
    std::filesystem::path root;  // canonical
    std::shared_ptr<const runtime::ServerTlsConfig> tls;
    std::shared_ptr<HttpAccess> access;
    std::shared_ptr<std::atomic<std::size_t>> open_connections;
    ConnectionLimits limits;
};

// Serves one accepted connection to its end and closes it.
Async<void> serve_connection(runtime::TcpConnection connection,
                                              std::shared_ptr<const FolderContext> folder);

}  // namespace quarn::server::web::static_http
