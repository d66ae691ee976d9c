#include "server/session/screen_log.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <system_error>
#include <thread>

#include "common/async/async.hpp"
#include "common/async/thread_name.hpp"

namespace quarn::server::session {

namespace fs = std::filesystem;

fs::path sessions_root() {
    const char* home = std::getenv("HOME");
    const fs::path base = home && *home ? fs::path(home) : fs::path(".");
    return base / ".ostrelterminal" / "sessions";
}

fs::path session_log_dir(const SessionId& id) {
    return sessions_root() / id.to_string();
}

namespace {

std::string errno_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// Creates the missing folders of `dir` one by one with mode 0700; existing ones are left as they are.
bool make_private_dirs(const fs::path& dir, std::string& error) {
    fs::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (partial.empty() || partial == partial.root_path()) continue;
        if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
        error = partial.string() + ": " + errno_text(errno);
        return false;
    }
    return true;
}

// One session's open log: its descriptor, the bytes waiting to be written, the file's size.
struct OpenLog {
    int fd = -1;
    fs::path path;
    std::string buffer;
    std::uint64_t size = 0;

    OpenLog() = default;
    OpenLog(const OpenLog&) = delete;
    OpenLog& operator=(const OpenLog&) = delete;
    OpenLog(OpenLog&& o) noexcept
        : fd(std::exchange(o.fd, -1)), path(std::move(o.path)), buffer(std::move(o.buffer)), size(o.size) {}
    ~OpenLog() {
        if (fd < 0) return;
        std::string ignored;
        write_out(ignored);
        ::close(fd);
    }

    bool open(const fs::path& file, std::string& error) {
        path = file;
        fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            error = errno_text(errno);
            return false;
        }
        struct stat st {};
        if (::fstat(fd, &st) == 0) size = static_cast<std::uint64_t>(st.st_size);
        return true;
    }

    bool write_out(std::string& error) {
        std::size_t done = 0;
        while (done < buffer.size()) {
            const ssize_t n = ::write(fd, buffer.data() + done, buffer.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                error = errno_text(errno);
                buffer.erase(0, done);
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        buffer.clear();
        return true;
    }

    // Moves the full file aside and starts a new one.
    bool rotate(std::string& error) {
        if (!write_out(error)) return false;
        ::close(std::exchange(fd, -1));
        fs::path old = path;
        old += ".1";
        std::error_code ec;
        fs::rename(path, old, ec);
        if (ec) {
            error = ec.message();
            return false;
        }
        size = 0;
        return open(path, error);
    }

    bool append_lines(const std::string& lines, std::uint64_t cap, std::string& error) {
        const std::uint64_t pending = size + buffer.size();
        if (pending > 0 && pending + lines.size() > cap) {
            size += buffer.size();
            if (!rotate(error)) return false;
        }
        buffer.append(lines);
        if (buffer.size() >= ScreenLogWriter::kWriteBufferBytes) {
            size += buffer.size();
            return write_out(error);
        }
        return true;
    }
};

struct WriterThread {
    fs::path root;
    std::uint64_t max_file_bytes;
    std::chrono::milliseconds flush_interval;
    std::map<SessionId, OpenLog> logs;

    void flush_writers() {
        for (auto& [id, log] : logs) {
            std::string error;
            const auto pending = log.buffer.size();
            if (log.write_out(error)) {
                log.size += pending;
            } else {
                spdlog::warn("Failed to flush screen history log for session {}: {}", id.to_string(), error);
            }
        }
    }

    void on_append(ScreenLogAppend& command) {
        std::string error;
        auto it = logs.find(command.session_id);
        if (it == logs.end()) {
            const fs::path dir = root / command.session_id.to_string();
            OpenLog log;
            if (!make_private_dirs(dir, error) || !log.open(dir / "screen.log", error)) {
                spdlog::warn("Failed to append screen history log for session {}: {}",
                             command.session_id.to_string(), error);
                return;
            }
            it = logs.emplace(command.session_id, std::move(log)).first;
        }
        if (!it->second.append_lines(command.lines, max_file_bytes, error)) {
            logs.erase(it);
            spdlog::warn("Failed to append screen history log for session {}: {}",
                         command.session_id.to_string(), error);
        }
    }

    void on_close(const ScreenLogClose& command) {
        auto it = logs.find(command.session_id);
        if (it == logs.end()) return;
        std::string error;
        const auto pending = it->second.buffer.size();
        if (it->second.write_out(error)) {
            it->second.size += pending;
        } else {
            spdlog::warn("Failed to flush screen history log for session {}: {}",
                         command.session_id.to_string(), error);
            it->second.buffer.clear();  // the file is closed anyway
        }
        logs.erase(it);
    }

    void run(common::async::Receiver<ScreenLogCommand>& commands) {
        using Clock = std::chrono::steady_clock;
        auto next_flush = Clock::now() + flush_interval;
        for (;;) {
            const auto now = Clock::now();
            auto received =
                commands.receive_blocking_for(next_flush > now ? next_flush - now : Clock::duration::zero());
            if (received) {
                std::visit(
                    [&](auto& command) {
                        if constexpr (std::is_same_v<std::decay_t<decltype(command)>, ScreenLogAppend>) {
                            on_append(command);
                        } else {
                            on_close(command);
                        }
                    },
                    *received);
            } else if (received.error() == common::async::TryReceiveError::Closed) {
                flush_writers();
                logs.clear();
                return;
            }
            if (Clock::now() >= next_flush) {
                flush_writers();
                next_flush = Clock::now() + flush_interval;
            }
        }
    }
};

}  // namespace

ScreenLogWriter::ScreenLogWriter() : ScreenLogWriter(Options{}) {}

ScreenLogWriter::ScreenLogWriter(Options options) {
    auto [sender, receiver] = common::async::make_channel<ScreenLogCommand>(kQueueCapacity);
    state_ = std::make_shared<State>(options.root, std::move(sender));
    try {
        std::thread([receiver = std::move(receiver), root = options.root, cap = options.max_file_bytes,
                     interval = options.flush_interval]() mutable {
            common::async::set_current_thread_name("quarn-screen-log");
            WriterThread writer{root, cap, interval, {}};
            writer.run(receiver);
        }).detach();
    } catch (const std::system_error&) {
        throw std::runtime_error("failed to spawn screen log writer");
    }
}

void ScreenLogWriter::append(const SessionId& session_id, std::string lines) const {
    auto guard = state_->closing.try_lock();
    if (!guard) {
        record_dropped_batch(session_id, "session close in progress");
        return;
    }
    if ((*guard)->contains(session_id)) return;
    auto offered = state_->sender.try_send(ScreenLogAppend{session_id, std::move(lines)});
    if (offered) return;
    if (offered.error().kind == common::async::TrySendErrorKind::Full) {
        record_dropped_batch(session_id, "queue full");
    } else {
        spdlog::warn("Screen log writer stopped before session {} output was recorded",
                     session_id.to_string());
    }
}

void ScreenLogWriter::record_dropped_batch(const SessionId& session_id, std::string_view reason) const {
    const auto count = state_->dropped.fetch_add(1, std::memory_order_relaxed) + 1;
    if ((count & (count - 1)) == 0) {
        spdlog::warn("Dropped {} screen log batches (latest session {}, reason: {})", count,
                     session_id.to_string(), reason);
    }
}

Async<void> ScreenLogWriter::close(SessionId session_id) const {
    auto state = state_;
    auto guard = co_await state->closing.lock();
    guard->insert(session_id);
    ScreenLogCommand command = ScreenLogClose{session_id};
    co_await state->sender.send(std::move(command));  // a stopped writer thread is ignored
}

}  // namespace quarn::server::session
