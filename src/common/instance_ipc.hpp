#pragma once
// The desktop application's per-instance socket, both sides: the newline-delimited JSON records, the
// line framing, the socket path, the scan for running instances and a blocking client stream. The
// application serves the socket; a second launch and the server's menu are its clients.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/expected.hpp"

namespace quarn::common::ipc {

inline constexpr std::uint32_t kProtocolVersion = 1;
// A request or reply line longer than this is refused rather than buffered.
inline constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;

// ---- Client to instance ----------------------------------------------------------------------------
struct Hello {
    std::uint32_t proto = kProtocolVersion;
    friend bool operator==(const Hello&, const Hello&) = default;
};
struct Query {
    friend bool operator==(const Query&, const Query&) = default;
};
struct OpenTerminal {
    std::string cwd;
    std::map<std::string, std::string> envs;  // written only when not empty
    std::optional<std::string> file;
    friend bool operator==(const OpenTerminal&, const OpenTerminal&) = default;
};
struct Activate {
    friend bool operator==(const Activate&, const Activate&) = default;
};
using IpcClientMessage = std::variant<Hello, Query, OpenTerminal, Activate>;

// ---- Instance to client ----------------------------------------------------------------------------
struct HelloOk {
    std::uint32_t proto = 0;
    std::uint32_t pid = 0;
    friend bool operator==(const HelloOk&, const HelloOk&) = default;
};
struct InstanceState {
    bool connected = false;
    bool is_local = false;
    std::uint64_t windows = 0;
    friend bool operator==(const InstanceState&, const InstanceState&) = default;
};
struct ReplyOk {
    friend bool operator==(const ReplyOk&, const ReplyOk&) = default;
};
struct ReplyErr {
    std::string reason;
    friend bool operator==(const ReplyErr&, const ReplyErr&) = default;
};
using IpcServerMessage = std::variant<HelloOk, InstanceState, ReplyOk, ReplyErr>;

// Compact JSON, "type" first, without the line feed.
std::string to_json(const IpcClientMessage& message);
std::string to_json(const IpcServerMessage& message);

// One line's JSON (framing already removed). Unknown keys are ignored; the error is the reader's text.
quarn::expected<IpcClientMessage, std::string> parse_client_message(std::string_view line);
quarn::expected<IpcServerMessage, std::string> parse_server_message(std::string_view line);

// Takes the first complete line off `buffer`, without its line feed and then one carriage return;
// none while no line feed has arrived.
std::optional<std::string> take_line(std::string& buffer);

// "<home>/.ostrelterminal/instances/ostrel-terminal-client-<pid>.sock" (home: HOME, else the password
// database, else $XDG_RUNTIME_DIR/quarn). Creates the folder 0700 and refuses one that is a link or
// belongs to another user, and a path too long for a Unix socket address.
quarn::expected<std::filesystem::path, std::string> endpoint_for_pid(std::uint32_t pid);
quarn::expected<std::filesystem::path, std::string> endpoint_for_pid(std::uint32_t pid,
                                                                     const std::filesystem::path& home);

// Ids of this user's running processes whose name (as the kernel keeps it, at most 15 bytes) equals
// `name` cut to that length; ascending.
std::vector<std::uint32_t> processes_named(std::string_view name);

// The user id of a connected Unix socket's peer; none when the system does not say.
std::optional<std::uint32_t> peer_uid(int fd);

using Deadline = std::chrono::steady_clock::time_point;

// One blocking connection to an instance's socket; every call is bounded by its deadline.
class IpcStream {
public:
    // Refuses a socket whose listener runs as another user.
    static quarn::expected<IpcStream, std::string> connect(const std::filesystem::path& socket,
                                                           Deadline deadline);
    IpcStream(IpcStream&& other) noexcept;
    IpcStream& operator=(IpcStream&& other) noexcept;
    IpcStream(const IpcStream&) = delete;
    IpcStream& operator=(const IpcStream&) = delete;
    ~IpcStream();

    // Writes the request and a line feed, reads one reply line. "connection closed" at end of stream,
    // "timed out" past the deadline, the parser's text for a malformed reply.
    quarn::expected<IpcServerMessage, std::string> request(const IpcClientMessage& message,
                                                           Deadline deadline);
    // The same exchange for any line protocol: `line` and a line feed out, one reply line back.
    quarn::expected<std::string, std::string> request_line(std::string_view line, Deadline deadline);

private:
    explicit IpcStream(int fd) : fd_(fd) {}
    int fd_ = -1;
    std::string buffer_;
};

// Connects to the instance `pid` at `socket` and says hello: the reply must be hello_ok with our
// protocol and that id ("unexpected handshake reply" otherwise).
quarn::expected<IpcStream, std::string> connect_and_greet(const std::filesystem::path& socket,
                                                          std::uint32_t pid, Deadline deadline);
// Hello, then query: the instance's state ("unexpected query reply" for anything else). Errors that
// came from the deadline read "timed out".
quarn::expected<InstanceState, std::string> probe_instance(const std::filesystem::path& socket,
                                                           std::uint32_t pid, Deadline deadline);

}  // namespace quarn::common::ipc
