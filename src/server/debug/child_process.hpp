#pragma once
// Children of a launch on the server's runtime: their pipes read and written without blocking a thread,
// their end awaited through a pidfd, and their output cut into lines for the clients. A child is never
// killed by us: it runs until it ends by itself.

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"
#include "server/debug/tool_files.hpp"
#include "server/session/shell_integration_process.hpp"

namespace quarn::server::debug {

// One end of a pipe to a child, owned; closed on destruction.
class AsyncPipe {
public:
    AsyncPipe(boost::asio::any_io_executor executor, int fd);
    ~AsyncPipe();
    AsyncPipe(const AsyncPipe&) = delete;
    AsyncPipe& operator=(const AsyncPipe&) = delete;

    // Some bytes, or 0 at the end of the stream.
    Async<quarn::expected<std::size_t, std::string>> read_some(std::span<char> buffer);
    Async<quarn::expected<void, std::string>> write_all(std::string_view bytes);
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class ChildProcess {
public:
    static quarn::expected<ChildProcess, std::string> spawn(boost::asio::any_io_executor executor,
                                                            const std::string& program,
                                                            const std::vector<std::string>& args,
                                                            const session::PipeOptions& options);
    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // The pipes asked for; each may be taken once (null otherwise).
    std::unique_ptr<AsyncPipe> take_stdin() { return std::move(stdin_); }
    std::unique_ptr<AsyncPipe> take_stdout() { return std::move(stdout_); }
    std::unique_ptr<AsyncPipe> take_stderr() { return std::move(stderr_); }
    // Waits for the end and reaps the child: its wait status.
    Async<quarn::expected<int, std::string>> wait();

private:
    ChildProcess() = default;
    boost::asio::any_io_executor executor_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::unique_ptr<AsyncPipe> stdin_, stdout_, stderr_;
};

// "exit status: N", or "signal: N (SIGNAME)" with " (core dumped)" when a core was written.
std::string exit_status_text(int wait_status);
bool exited_successfully(int wait_status);

// Cuts a child's output into the texts sent to clients: each line without its line feed and a carriage
// return before it, decoded as UTF-8 with U+FFFD for what is not, followed by "\n". A line that grows
// past `piece` bytes without a line feed is sent in pieces of about that size (cut between characters,
// without the line feed), so that a child writing one endless line costs bounded memory.
class LineSplitter {
public:
    static constexpr std::size_t kPiece = 1 << 20;
    explicit LineSplitter(std::size_t piece = kPiece) : piece_(piece) {}
    void feed(std::string_view bytes, std::vector<std::string>& out);
    // The same texts joined in order into messages of at most piece + 1 bytes, appended to `out` (the
    // last one is filled further): whole lines that are text without a carriage return (most of a
    // chatty child's output) are copied as they are.
    void feed_joined(std::string_view bytes, std::vector<std::string>& out);
    // The end of the stream: a last line without a line feed.
    void finish(std::vector<std::string>& out);

private:
    void cut_pieces(std::vector<std::string>& out);
    void join(std::string_view text, std::vector<std::string>& out) const;

    std::size_t piece_;
    std::string pending_;
    bool in_piece_ = false;  // pieces of the current line were sent already
};

// Reads the pipe to its end (or a read error) and hands the texts of a LineSplitter to `emit`, those of
// one read joined in order (into more than one string only past a piece), waiting for each before
// reading on.
Async<void> pump_lines(AsyncPipe& pipe, std::function<Async<void>(std::string)> emit);

}  // namespace quarn::server::debug
