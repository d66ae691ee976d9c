#include "server/debug/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <thread>

#include "common/async/spawn_blocking.hpp"
#include "core/utf8.hpp"

namespace quarn::server::debug {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// ---- pipes ------------------------------------------------------------------------------------------

namespace {

// The size asked for a child's output pipes (the system's default upper limit): a chatty child runs on
// while its output is sent.
constexpr int kPipeBytes = 1 << 20;
// What one read takes from a pipe, and so one message at most. A child that runs ahead of its reader
// leaves more than 64 KiB waiting, and each message costs both peers a frame, a wake-up and a parse;
// buffers of this size are still reused from the heap, where fresh megabyte ones fault their pages in
// at every step.
constexpr std::size_t kReadBytes = 256 * 1024;

}  // namespace

struct AsyncPipe::Impl {
    Descriptor descriptor;
};

AsyncPipe::AsyncPipe(asio::any_io_executor executor, int fd)
    : impl_(std::make_unique<Impl>(Impl{Descriptor(std::move(executor), fd)})) {}

AsyncPipe::~AsyncPipe() = default;

Async<quarn::expected<std::size_t, std::string>> AsyncPipe::read_some(std::span<char> buffer) {
    if (!impl_->descriptor.is_open()) co_return std::size_t{0};
    auto [error, n] =
        co_await impl_->descriptor.async_read_some(asio::buffer(buffer.data(), buffer.size()), kTuple);
    if (error == asio::error::eof) co_return std::size_t{0};
    if (error) co_return quarn::unexpected(error.message());
    co_return n;
}

Async<quarn::expected<void, std::string>> AsyncPipe::write_all(std::string_view bytes) {
    if (!impl_->descriptor.is_open()) co_return quarn::unexpected(std::string("Broken pipe"));
    auto [error, n] =
        co_await asio::async_write(impl_->descriptor, asio::buffer(bytes.data(), bytes.size()), kTuple);
    (void)n;
    if (error) co_return quarn::unexpected(error.message());
    co_return quarn::expected<void, std::string>{};
}

void AsyncPipe::close() {
    boost::system::error_code ignored;
    impl_->descriptor.close(ignored);
}

// ---- children ---------------------------------------------------------------------------------------

quarn::expected<ChildProcess, std::string> ChildProcess::spawn(asio::any_io_executor executor,
                                                               const std::string& program,
                                                               const std::vector<std::string>& args,
                                                               const session::PipeOptions& options) {
    auto piped = session::spawn_piped(program, args, options);
    if (!piped) return quarn::unexpected(piped.error());
    ChildProcess child;
    child.executor_ = executor;
    child.pid_ = piped->pid;
    if (piped->stdin_fd >= 0) child.stdin_ = std::make_unique<AsyncPipe>(executor, piped->stdin_fd);
    // Large pipes: a chatty child is read in large pieces, with fewer wake-ups of the reader.
    for (const int fd : {piped->stdout_fd, piped->stderr_fd})
        if (fd >= 0) (void)::fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
    if (piped->stdout_fd >= 0) child.stdout_ = std::make_unique<AsyncPipe>(executor, piped->stdout_fd);
    if (piped->stderr_fd >= 0) child.stderr_ = std::make_unique<AsyncPipe>(executor, piped->stderr_fd);
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : executor_(std::move(other.executor_)),
      pid_(std::exchange(other.pid_, -1)),
      reaped_(other.reaped_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    executor_ = std::move(other.executor_);
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = other.reaped_;
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    return *this;
}

// A child nobody waited for (its task was dropped) is left running, as the launch promises; it is reaped
// by a thread of its own so that it does not stay a zombie.
ChildProcess::~ChildProcess() {
    if (pid_ <= 0 || reaped_) return;
    const pid_t pid = pid_;
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

Async<quarn::expected<int, std::string>> ChildProcess::wait() {
    if (reaped_) co_return quarn::unexpected(std::string("the child was reaped already"));
    int status = 0;
    // A pidfd becomes readable when the child ends; without one (old kernels) a blocking wait on the pool.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
        Descriptor watch(executor_, pidfd);
        auto [error] = co_await watch.async_wait(Descriptor::wait_read, kTuple);
        if (error) co_return quarn::unexpected(error.message());
    } else {
        const pid_t pid = pid_;
        auto job = [pid] {
            int s = 0;
            pid_t r;
            do {
                r = ::waitpid(pid, &s, 0);
            } while (r < 0 && errno == EINTR);
            return r < 0 ? -errno : s;
        };
        const int waited = co_await common::async::spawn_blocking(std::move(job));
        if (waited < 0) co_return quarn::unexpected(std::string(std::strerror(-waited)));
        reaped_ = true;
        co_return waited;
    }
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) co_return quarn::unexpected(std::string(std::strerror(errno)));
    reaped_ = true;
    co_return status;
}

std::string exit_status_text(int wait_status) {
    if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) {
        const int signal = WTERMSIG(wait_status);
        const char* abbrev = ::sigabbrev_np(signal);
        std::string text = "signal: " + std::to_string(signal) + " (" +
                           (abbrev ? "SIG" + std::string(abbrev) : std::string("unknown signal")) + ")";
        if (WCOREDUMP(wait_status)) text += " (core dumped)";
        return text;
    }
    return "unknown wait status " + std::to_string(wait_status);
}

bool exited_successfully(int wait_status) {
    return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

// ---- lines ------------------------------------------------------------------------------------------

namespace {

std::string line_text(std::string_view bytes) {
    if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
    return core::lossy_utf8(bytes) + "\n";
}

// How many bytes of `text` (at most `limit`) end between whole characters and not on a carriage return
// that a line feed may follow.
std::size_t piece_length(std::string_view text, std::size_t limit) {
    std::size_t n = std::min(limit, text.size());
    // Back over an incomplete UTF-8 sequence (at most 3 continuation bytes and its lead).
    for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
        const auto c = static_cast<unsigned char>(text[n - back]);
        if ((c & 0xC0) == 0x80) continue;  // continuation
        if (c >= 0xC0) {
            const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            if (len > back) n -= back;
        }
        break;
    }
    if (n > 0 && text[n - 1] == '\r') --n;
    return n == 0 ? std::min(limit, text.size()) : n;
}

// Whether `text` is all ASCII without a carriage return, as a chatty child's lines mostly are: one pass
// 32 bytes a step, where looking for the carriage return and checking UTF-8 are two.
bool ascii_without_carriage_return(std::string_view text) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    const char* p = text.data();
    const std::size_t n = text.size();
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        std::uint64_t words[4];
        std::memcpy(words, p + i, sizeof words);
        std::uint64_t flags = 0;
        for (const std::uint64_t word : words) {
            const std::uint64_t cr = word ^ (kOnes * '\r');
            flags |= word | ((cr - kOnes) & ~cr);  // a high bit: a byte >= 0x80, or a zero byte in `cr`
        }
        if ((flags & kHighs) != 0) return false;
    }
    for (; i < n; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (c >= 0x80 || c == '\r') return false;
    }
    return true;
}

}  // namespace

void LineSplitter::feed(std::string_view bytes, std::vector<std::string>& out) {
    while (!bytes.empty()) {
        const auto newline = bytes.find('\n');
        if (newline == std::string_view::npos) {
            pending_.append(bytes);
            break;
        }
        pending_.append(bytes.substr(0, newline));
        bytes.remove_prefix(newline + 1);
        cut_pieces(out);  // a long line's end is no longer than a piece either
        out.push_back(line_text(pending_));
        pending_.clear();
        in_piece_ = false;
    }
    cut_pieces(out);
}

void LineSplitter::cut_pieces(std::vector<std::string>& out) {
    while (pending_.size() > piece_) {
        const std::size_t n = piece_length(pending_, piece_);
        out.push_back(core::lossy_utf8(std::string_view(pending_).substr(0, n)));
        pending_.erase(0, n);
        in_piece_ = true;
    }
}

void LineSplitter::join(std::string_view text, std::vector<std::string>& out) const {
    if (out.empty() || out.back().size() + text.size() > piece_ + 1) out.emplace_back();
    out.back().append(text);
}

void LineSplitter::feed_joined(std::string_view bytes, std::vector<std::string>& out) {
    std::vector<std::string> texts;
    auto slow = [&](std::string_view part) {
        feed(part, texts);
        for (const auto& text : texts)
            join(text, out);
        texts.clear();
    };
    if (!pending_.empty() || in_piece_) {  // the line under way ends at the first line feed
        const auto newline = bytes.find('\n');
        const std::size_t head = newline == std::string_view::npos ? bytes.size() : newline + 1;
        slow(bytes.substr(0, head));
        bytes.remove_prefix(head);
    }
    // A multi-byte character never spans a line feed: the lines are text if the whole run is. A run no
    // longer than a piece holds no line that would be cut.
    if (const auto last = bytes.rfind('\n'); last != std::string_view::npos) {
        const std::string_view whole = bytes.substr(0, last + 1);
        if (whole.size() <= piece_ + 1 &&
            (ascii_without_carriage_return(whole) ||
             (whole.find('\r') == std::string_view::npos && core::valid_utf8(whole)))) {
            join(whole, out);
            bytes.remove_prefix(whole.size());
        }
    }
    slow(bytes);
}

void LineSplitter::finish(std::vector<std::string>& out) {
    if (!pending_.empty() || in_piece_) out.push_back(line_text(pending_));
    pending_.clear();
    in_piece_ = false;
}

namespace {

Async<void> emit_all(std::vector<std::string>& batches, std::function<Async<void>(std::string)>& emit) {
    for (auto& batch : batches) {
        auto sending = emit(std::move(batch));
        co_await std::move(sending);
    }
    batches.clear();
}

}  // namespace

Async<void> pump_lines(AsyncPipe& pipe, std::function<Async<void>(std::string)> emit) {
    LineSplitter splitter;
    std::vector<char> buffer(kReadBytes);
    std::vector<std::string> batches;
    // The texts of one read go out joined: a chatty child costs a message per read, not per line.
    for (;;) {
        auto n = co_await pipe.read_some(buffer);
        if (!n || *n == 0) break;
        splitter.feed_joined(std::string_view(buffer.data(), *n), batches);
        co_await emit_all(batches, emit);
    }
    std::vector<std::string> texts;
    splitter.finish(texts);
    for (auto& text : texts)
        batches.push_back(std::move(text));
    co_await emit_all(batches, emit);
}

}  // namespace quarn::server::debug
