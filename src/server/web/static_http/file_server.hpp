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
namespace quarn::server::runtime {
class PreLoginPool;
}
namespace quarn::common::async {
class Semaphore;
}

namespace quarn::server::web::static_http {

inline constexpr std::size_t kRequestBufferBytes = 16384;
inline constexpr std::size_t kFileBufferBytes = 65536;

// What one connection waits for before it gives up, and how many a folder keeps.
struct ConnectionLimits {
    // From the accept to a complete first request (first byte, TLS handshake and head).
    std::chrono::milliseconds first_request{10000};
    // A write of one buffer that makes no progress for this long fails.
    std::chrono::milliseconds write_stall{60000};
    // Connections still without a complete, admitted request: when all are taken, a new one sends the
    // oldest away, so idle connections never keep a browser out. Each holds two descriptors while it
    // waits: at a desktop's limit of 1024 open files the rest of the server keeps room beside them.
    std::size_t waiting = 384;
    // Requests being answered (a cookie or share token accepted); one more is closed unanswered.
    std::size_t admitted = 256;
};

// What a connection task works with; shared by the folder's connections, it outlives a stop of the
// folder.
struct FolderContext {
    FolderContext(std::filesystem::path root, std::shared_ptr<const runtime::ServerTlsConfig> tls,
                  std::shared_ptr<HttpAccess> access, ConnectionLimits limits);
    ~FolderContext();

    std::filesystem::path root;  // canonical
    std::shared_ptr<const runtime::ServerTlsConfig> tls;
    std::shared_ptr<HttpAccess> access;
    ConnectionLimits limits;
    std::unique_ptr<common::async::Semaphore> admitted;  // before `waiting`, which hands its permits out
    std::unique_ptr<runtime::PreLoginPool> waiting;
};

// Serves one accepted connection to its end and closes it.
Async<void> serve_connection(runtime::TcpConnection connection, std::shared_ptr<const FolderContext> folder);

}  // namespace quarn::server::web::static_http
