/*
 * Speaks a line-based JSON protocol over a Unix socket, for the client and for the instance that
 * answers. Messages become one JSON object through to_json; on the way back read_fields collects
 * the known keys, and the parse functions pick the variant by its type and check the required
 * fields. A client finds its socket path with endpoint_for_pid, then connects, checks the peer's
 * user and exchanges one line each way; the hello must succeed before probe_instance sends its
 * query. Sockets are non-blocking, so waiting happens in poll against the caller's deadline.
 */
#include "common/instance_ipc.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/home.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace quarn::common::ipc {

namespace {

// Joins lambdas into one callable for std::visit; a message type that no lambda accepts fails to
// compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The fields any record may carry; each variant takes its own and ignores the rest.
struct Fields {
    std::optional<std::string> type;
    // proto and pid are limited to 32 bits when read, so the later casts to uint32_t lose nothing.
    std::optional<std::uint64_t> proto, pid, windows;
    std::optional<bool> connected, is_local;
    std::optional<std::string> reason, cwd, file;
    std::optional<std::map<std::string, std::string>> envs;
};

// Reads an object whose values must be strings; a later duplicate of a name replaces the earlier
// value. On false, out may be partly filled and the caller takes the error from the reader.
bool read_string_map(core::json::Reader& reader, std::map<std::string, std::string>& out) {
    if (!reader.begin_object()) return false;
    std::string_view key;
    for (bool first = true;; first = false) {
        const auto next = reader.next_member(first, key);
        if (next == core::json::Reader::Next::Error) return false;
        if (next == core::json::Reader::Next::End) return true;
        std::string name(key);
        std::string value;
        if (!reader.read_string(value)) return false;
        out.insert_or_assign(std::move(name), std::move(value));
    }
}

// Reads one whole object in a single pass, so the keys may come in any order, type included. A
// known key whose value cannot be read fails the line even if the message's type has no use for
// that key.
quarn::expected<Fields, std::string> read_fields(std::string_view line) {
    core::json::Reader reader(line);
    Fields f;
    auto fail = [&]() -> quarn::expected<Fields, std::string> {
        return quarn::unexpected(reader.error().message());
    };
    if (!reader.begin_object()) return fail();
    std::string_view key;
    for (bool first = true;; first = false) {
        const auto next = reader.next_member(first, key);
        if (next == core::json::Reader::Next::Error) return fail();
        if (next == core::json::Reader::Next::End) break;
        bool read = true;
        auto read_text = [&](std::optional<std::string>& out) {
            // Marks the field as present before reading, so empty text still counts as given.
            out.emplace();
            return reader.read_string(*out);
        };
        if (key == "type") {
            read = read_text(f.type);
        } else if (key == "proto" || key == "pid") {
            // Read into a local because the key decides afterwards which field gets it. A value
            // stored after a failed read is not seen, since fail() drops the whole record.
            std::uint64_t value = 0;
            read = reader.read_unsigned(0xFFFFFFFFu, "u32", value);
            (key == "proto" ? f.proto : f.pid) = value;
        } else if (key == "windows") {
            f.windows.emplace();
            read = reader.read_unsigned(UINT64_MAX, "u64", *f.windows);
        } else if (key == "connected" || key == "is_local") {
            bool value = false;
            read = reader.read_bool(value);
            (key == "connected" ? f.connected : f.is_local) = value;
        } else if (key == "reason") {
            read = read_text(f.reason);
        } else if (key == "cwd") {
            read = read_text(f.cwd);
        } else if (key == "file") {
            read = read_text(f.file);
        } else if (key == "envs") {
            f.envs.emplace();
            read = read_string_map(reader, *f.envs);
        } else {
            read = reader.skip_value();
        }
        if (!read) return fail();
    }
    if (!reader.at_end()) {
        reader.fail_here("trailing characters");
        return fail();
    }
    // Tested here for both directions, so the parse functions may dereference type without a
    // check.
    if (!f.type) return quarn::unexpected(std::string("missing field `type`"));
    return f;
}

std::string missing(std::string_view field) {
    return fmt::format("missing field `{}`", field);
}

// Leaves the object open: the caller adds its fields, and to_json closes it once after the visit.
void begin(core::json::Writer& w, std::string_view type) {
    w.begin_object();
    w.key("type");
    w.string(type);
}

// Rounds up, so 0 means that the deadline is reached: 0.4 ms left gives 1, not an early timeout.
// The cap of 1 << 30 ms, about 12 days, keeps the result within int.
int remaining_ms(Deadline deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// Waits for `events` on fd until the deadline: empty on success.
std::optional<std::string> wait_for(int fd, short events, Deadline deadline) {
    for (;;) {
        // Computed anew each round, so interrupted polls do not stretch the deadline. A poll that
        // returns 0 comes back here and finds the time used up.
        const int wait = remaining_ms(deadline);
        if (wait == 0) return "timed out";
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, wait);
        // An error or hang-up on fd also ends the wait here; the caller's next look at the socket
        // reports it.
        if (ready > 0) return std::nullopt;
        if (ready < 0 && errno != EINTR) return std::string(std::strerror(errno));
    }
}

// Creates `path` 0700 when missing; an existing one must be our own folder, not a link.
quarn::expected<void, std::string> own_private_folder(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return quarn::unexpected(fmt::format("cannot create {}: {}", path.string(), std::strerror(errno)));
    struct stat st {};
    // lstat does not follow links, so a symbolic link fails the folder test below, even one that
    // points to a folder.
    if (::lstat(path.c_str(), &st) != 0)
        return quarn::unexpected(fmt::format("cannot inspect {}: {}", path.string(), std::strerror(errno)));
    if (!S_ISDIR(st.st_mode)) return quarn::unexpected(fmt::format("{} is not a folder", path.string()));
    if (st.st_uid != ::getuid())
        return quarn::unexpected(fmt::format("{} belongs to another user", path.string()));
    // Any group or other bit counts: 0755 & 077 is 055, so the mode becomes 0700, while a folder
    // already at 0700 gives 0 and is left alone.
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0)
        return quarn::unexpected(
            fmt::format("cannot make {} private: {}", path.string(), std::strerror(errno)));
    return {};
}

}  // namespace

std::string to_json(const IpcClientMessage& message) {
    std::string out;
    core::json::Writer w(out);
    std::visit(Overloaded{
                   [&](const Hello& m) {
                       begin(w, "hello");
                       w.key("proto");
                       w.unsigned_integer(m.proto);
                   },
                   [&](const Query&) { begin(w, "query"); },
                   [&](const OpenTerminal& m) {
                       begin(w, "open_terminal");
                       w.key("cwd");
                       w.string(m.cwd);
                       // An empty map is left out, and parse_client_message turns a missing one
                       // back into an empty map, so nothing is lost on the way.
                       if (!m.envs.empty()) {
                           w.key("envs");
                           w.begin_object();
                           for (const auto& [name, value] : m.envs) {
                               w.key(name);
                               w.string(value);
                           }
                           w.end_object();
                       }
                       if (m.file) {
                           w.key("file");
                           w.string(*m.file);
                       }
                   },
                   [&](const Activate&) { begin(w, "activate"); },
               },
               message);
    w.end_object();
    return out;
}

std::string to_json(const IpcServerMessage& message) {
    std::string out;
    core::json::Writer w(out);
    std::visit(Overloaded{
                   [&](const HelloOk& m) {
                       begin(w, "hello_ok");
                       w.key("proto");
                       w.unsigned_integer(m.proto);
                       w.key("pid");
                       w.unsigned_integer(m.pid);
                   },
                   [&](const InstanceState& m) {
                       begin(w, "state");
                       w.key("connected");
                       w.boolean(m.connected);
                       w.key("is_local");
                       w.boolean(m.is_local);
                       w.key("windows");
                       w.unsigned_integer(m.windows);
                   },
                   [&](const ReplyOk&) { begin(w, "ok"); },
                   [&](const ReplyErr& m) {
                       begin(w, "err");
                       w.key("reason");
                       w.string(m.reason);
                   },
               },
               message);
    w.end_object();
    return out;
}

// Fields of other message types are ignored, so a hello that carries a cwd is still a hello. Only
// presence is checked: an empty cwd passes, a missing one does not.
quarn::expected<IpcClientMessage, std::string> parse_client_message(std::string_view line) {
    auto f = read_fields(line);
    if (!f) return quarn::unexpected(std::move(f.error()));
    const auto& type = *f->type;
    if (type == "hello") {
        if (!f->proto) return quarn::unexpected(missing("proto"));
        return IpcClientMessage(Hello{static_cast<std::uint32_t>(*f->proto)});
    }
    if (type == "query") return IpcClientMessage(Query{});
    if (type == "open_terminal") {
        if (!f->cwd) return quarn::unexpected(missing("cwd"));
        return IpcClientMessage(OpenTerminal{std::move(*f->cwd),
                                             std::move(f->envs).value_or(decltype(OpenTerminal::envs){}),
                                             std::move(f->file)});
    }
    if (type == "activate") return IpcClientMessage(Activate{});
    return quarn::unexpected(fmt::format(
        "unknown variant `{}`, expected one of `hello`, `query`, `open_terminal`, `activate`", type));
}

quarn::expected<IpcServerMessage, std::string> parse_server_message(std::string_view line) {
    auto f = read_fields(line);
    if (!f) return quarn::unexpected(std::move(f.error()));
    const auto& type = *f->type;
    if (type == "hello_ok") {
        if (!f->proto) return quarn::unexpected(missing("proto"));
        if (!f->pid) return quarn::unexpected(missing("pid"));
        return IpcServerMessage(
            HelloOk{static_cast<std::uint32_t>(*f->proto), static_cast<std::uint32_t>(*f->pid)});
    }
    if (type == "state") {
        if (!f->connected) return quarn::unexpected(missing("connected"));
        if (!f->is_local) return quarn::unexpected(missing("is_local"));
        if (!f->windows) return quarn::unexpected(missing("windows"));
        return IpcServerMessage(InstanceState{*f->connected, *f->is_local, *f->windows});
    }
    if (type == "ok") return IpcServerMessage(ReplyOk{});
    if (type == "err") {
        if (!f->reason) return quarn::unexpected(missing("reason"));
        return IpcServerMessage(ReplyErr{std::move(*f->reason)});
    }
    return quarn::unexpected(
        fmt::format("unknown variant `{}`, expected one of `hello_ok`, `state`, `ok`, `err`", type));
}

// With "ok\r\nnext" in the buffer it returns "ok" and leaves "next". A lone line feed gives an
// empty string, which is a line, unlike nullopt, which tells the caller to read more.
std::optional<std::string> take_line(std::string& buffer) {
    const auto nl = buffer.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    std::string line = buffer.substr(0, nl);
    buffer.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

quarn::expected<std::filesystem::path, std::string> endpoint_for_pid(std::uint32_t pid,
                                                                     const std::filesystem::path& home) {
    const auto data = home / ".ostrelterminal";
    // Parent first, because mkdir creates one level only; home itself must exist already. Each
    // level gets its own check for links and ownership.
    for (const auto& folder : {data, data / "instances"}) {
        if (auto made = own_private_folder(folder); !made) return quarn::unexpected(made.error());
    }
    auto path = data / "instances" / fmt::format("ostrel-terminal-client-{}.sock", pid);
    // Equal is too long as well, since sun_path must also hold the terminating zero: its 108 bytes
    // on Linux leave 107 for the path.
    if (path.native().size() >= sizeof(sockaddr_un{}.sun_path))
        return quarn::unexpected(fmt::format("socket path too long: {}", path.string()));
    return path;
}

quarn::expected<std::filesystem::path, std::string> endpoint_for_pid(std::uint32_t pid) {
    // Once a home folder is known, its result is final, even an error; the runtime folder is tried
    // only when none is found.
    if (auto home = home_folder()) return endpoint_for_pid(pid, *home);
    // Without a home the per-user runtime folder stands in; never the shared temporary folder.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A relative value is refused too, as it would make the socket's place depend on the working
    // directory.
    if (runtime == nullptr || *runtime != '/')
        return quarn::unexpected(std::string("no home folder and no XDG_RUNTIME_DIR"));
    const std::filesystem::path base = std::filesystem::path(runtime) / "quarn";
    // The call below does not create the folder it is given as home, so base has to be made here.
    if (auto made = own_private_folder(base); !made) return quarn::unexpected(made.error());
    return endpoint_for_pid(pid, base);
}

// Scans /proc once. Processes can end during the scan, so an entry that cannot be inspected,
// opened or read is skipped, not reported. The result is a snapshot of candidates: an id may be
// out of date when used, and longer names that share their first 15 bytes look alike.
std::vector<std::uint32_t> processes_named(std::string_view name) {
    constexpr std::size_t kCommBytes = 15;  // TASK_COMM_LEN less its terminator
    // The wanted name must be cut as the kernel cuts it, or a long one would not match:
    // "ostrel-terminal-client", 22 bytes, becomes "ostrel-terminal", 15.
    const std::string_view wanted = name.substr(0, std::min(name.size(), kCommBytes));
    const uid_t me = ::getuid();
    std::vector<std::uint32_t> pids;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return pids;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string_view id = entry->d_name;
        if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const auto pid = static_cast<std::uint32_t>(std::strtoul(entry->d_name, nullptr, 10));
        if (pid == 0) continue;
        const std::string dir = fmt::format("/proc/{}", pid);
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0 || st.st_uid != me) continue;
        const int fd = ::open((dir + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char comm[65];  // the kernel keeps at most 16 bytes; read no more than 64
        const ssize_t n = ::read(fd, comm, 64);
        ::close(fd);
        if (n <= 0) continue;
        std::string_view process(comm, static_cast<std::size_t>(n));
        // The line feed that ends comm is not part of the name.
        if (!process.empty() && process.back() == '\n') process.remove_suffix(1);
        if (process == wanted) pids.push_back(pid);
    }
    ::closedir(proc);
    std::sort(pids.begin(), pids.end());
    return pids;
}

// The kernel supplies the id, not the peer's own messages. IpcStream::connect compares the
// optional directly with our own id, so an unknown peer is refused like a foreign one.
std::optional<std::uint32_t> peer_uid(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
    return static_cast<std::uint32_t>(credentials.uid);
}

quarn::expected<IpcStream, std::string> IpcStream::connect(const std::filesystem::path& socket,
                                                           Deadline deadline) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto& path = socket.native();
    if (path.empty()) return quarn::unexpected(std::string("no socket path"));
    if (path.size() >= sizeof(address.sun_path))
        return quarn::unexpected(std::string("socket path too long"));
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return quarn::unexpected(std::string(std::strerror(errno)));
    // From here the stream owns fd, so each early return below closes it.
    IpcStream stream(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN)
            return quarn::unexpected(std::string(std::strerror(errno)));
        if (auto failed = wait_for(fd, POLLOUT, deadline)) return quarn::unexpected(*failed);
        // POLLOUT tells only that the attempt has ended; SO_ERROR tells whether it succeeded.
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) return quarn::unexpected(std::string(std::strerror(error)));
    }
    // The request may carry the launching shell's environment: only our own user may receive it.
    if (peer_uid(fd) != static_cast<std::uint32_t>(::getuid()))
        return quarn::unexpected(std::string("the instance runs as another user"));
    return stream;
}

// -1 marks a stream that owns nothing. Without the exchange both objects would close the same
// descriptor number, which might by then belong to another file.
IpcStream::IpcStream(IpcStream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

IpcStream& IpcStream::operator=(IpcStream&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        buffer_ = std::move(other.buffer_);
    }
    return *this;
}

IpcStream::~IpcStream() {
    if (fd_ >= 0) ::close(fd_);
}

// An err reply counts as a success here and comes back as ReplyErr; the error side is for
// transport and parse failures.
quarn::expected<IpcServerMessage, std::string> IpcStream::request(const IpcClientMessage& message,
                                                                  Deadline deadline) {
    auto line = request_line(to_json(message), deadline);
    if (!line) return quarn::unexpected(std::move(line.error()));
    return parse_server_message(*line);
}

// Replies carry no id, so a reply belongs to its request by order alone: send one request at a
// time, without a line feed inside it. Bytes that follow the reply's line feed stay in buffer_ and
// are used first by the next call. After an error an exchange may be half done, so connect again
// instead of reusing the stream.
quarn::expected<std::string, std::string> IpcStream::request_line(std::string_view line, Deadline deadline) {
    const std::string out = std::string(line) + "\n";
    std::size_t sent = 0;
    while (sent < out.size()) {
        // send may take only a part: if 4096 of 10000 bytes go out, the next round starts at
        // offset 4096. MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE, whose
        // default action ends the process.
        const ssize_t n = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (auto failed = wait_for(fd_, POLLOUT, deadline)) return quarn::unexpected(*failed);
        } else if (n < 0 && errno != EINTR) {
            return quarn::unexpected(std::string(std::strerror(errno)));
        }
    }
    for (;;) {
        // Looked for before each recv, because an earlier read may already have brought the line.
        if (auto reply = take_line(buffer_)) return std::move(*reply);
        // Reached only while no line feed has come, so it stops a reply that never ends. The
        // buffer can pass the limit by at most one chunk.
        if (buffer_.size() > kMaxLineBytes) return quarn::unexpected(std::string("reply too long"));
        char chunk[4096];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return quarn::unexpected(std::string("connection closed"));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (auto failed = wait_for(fd_, POLLIN, deadline)) return quarn::unexpected(*failed);
        } else if (errno != EINTR) {
            return quarn::unexpected(std::string(std::strerror(errno)));
        }
    }
}

quarn::expected<IpcStream, std::string> connect_and_greet(const std::filesystem::path& socket,
                                                          std::uint32_t pid, Deadline deadline) {
    auto stream = IpcStream::connect(socket, deadline);
    if (!stream) return quarn::unexpected(stream.error());
    auto hello = stream->request(Hello{}, deadline);
    if (!hello) return quarn::unexpected(hello.error());
    const auto* ok = std::get_if<HelloOk>(&*hello);
    // The id must match too, so that another process answering at this path is not taken for the
    // wanted instance.
    if (ok == nullptr || ok->proto != kProtocolVersion || ok->pid != pid)
        return quarn::unexpected(std::string("unexpected handshake reply"));
    return std::move(*stream);
}

// Uses a connection of its own, closed on return. The one deadline covers connecting, hello and
// query together.
quarn::expected<InstanceState, std::string> probe_instance(const std::filesystem::path& socket,
                                                           std::uint32_t pid, Deadline deadline) {
    auto stream = connect_and_greet(socket, pid, deadline);
    if (!stream) return quarn::unexpected(stream.error());
    auto reply = stream->request(Query{}, deadline);
    if (!reply) return quarn::unexpected(reply.error());
    const auto* state = std::get_if<InstanceState>(&*reply);
    if (state == nullptr) return quarn::unexpected(std::string("unexpected query reply"));
    return *state;
}

}  // namespace quarn::common::ipc
