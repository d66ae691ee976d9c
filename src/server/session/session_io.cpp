#include "server/session/session_io.hpp"

#include <poll.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <thread>

#include "common/async/async.hpp"
#include "common/async/thread_name.hpp"
#include "server/session/latency_probe.hpp"

namespace quarn::server::session {

namespace {

double ms_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

Async<quarn::expected<void, SessionError>> SessionIoWriter::write(std::span<const std::uint8_t> bytes) const {
    co_return write_now(bytes);
}

quarn::expected<void, SessionError> SessionIoWriter::write_now(std::span<const std::uint8_t> bytes) const {
    if (const auto* serial = std::get_if<SerialTarget>(&target_)) {
        auto writes = serial->writes;
        if (!writes.send(SerialWrite{Bytes(bytes.begin(), bytes.end()), std::chrono::steady_clock::now()}))
            return quarn::unexpected(SessionError::pty_error("serial writer closed"));
        return {};
    }
    const auto& target = std::get<PtyTarget>(target_);
    if (target.pty) {
        // Straight to the PTY when nothing sent before is still queued or being written; what it does not
        // take at once is queued before the lock goes, so nothing can pass it. A failed write falls back
        // to the queue: the writer thread meets the same error and ends as it always did.
        std::unique_lock lock(target.pty->mutex, std::try_to_lock);
        if (lock && target.pty->queued.load() == 0) {
            if (auto written = write_pty_now(*target.pty, bytes)) {
                if (*written == bytes.size()) return {};
                bytes = bytes.subspan(*written);
            }
            return target.enqueue(bytes);
        }
        const std::size_t pending = target.pty->queued_bytes.load();
        if (pending > 0 && pending + bytes.size() > kPendingInputLimit)
            return quarn::unexpected(SessionError::input_full());
    }
    return target.enqueue(bytes);
}

quarn::expected<void, SessionError> SessionIoWriter::PtyTarget::enqueue(
    std::span<const std::uint8_t> bytes) const {
    if (pty) {
        pty->queued.fetch_add(1);
        pty->queued_bytes.fetch_add(bytes.size());
    }
    auto sender = input;
    auto offered = sender.try_send(Bytes(bytes.begin(), bytes.end()));
    if (offered) return {};
    if (pty) {
        pty->queued.fetch_sub(1);
        pty->queued_bytes.fetch_sub(bytes.size());
    }
    if (offered.error().kind == common::async::TrySendErrorKind::Full)
        return quarn::unexpected(SessionError::input_full());
    return quarn::unexpected(SessionError::pty_error("PTY writer closed"));
}

Async<quarn::expected<void, SessionError>> SessionIoWriter::write(std::string_view text) const {
    co_return co_await write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

SessionIoWriter::TryWrite SessionIoWriter::try_write(std::span<const std::uint8_t> bytes) const {
    if (const auto* serial = std::get_if<SerialTarget>(&target_)) {
        auto writes = serial->writes;
        const bool sent =
            writes.send(SerialWrite{Bytes(bytes.begin(), bytes.end()), std::chrono::steady_clock::now()})
                .has_value();
        return sent ? TryWrite::Queued : TryWrite::Closed;
    }
    auto queued = std::get<PtyTarget>(target_).enqueue(bytes);
    if (queued) return TryWrite::Queued;
    return queued.error().kind == SessionError::Kind::InputFull ? TryWrite::Full : TryWrite::Closed;
}

SessionIo SessionIo::new_pty(PortablePty pty, std::string session_id) {
    auto [input, receiver] = common::async::make_channel<Bytes>(kPtyInputCapacity);
    auto owned = std::make_unique<PortablePty>(std::move(pty));
    owned->spawn_writer(std::move(receiver), std::move(session_id));
    return SessionIo(PtyTransport{std::move(owned), std::move(input)});
}

SessionIo SessionIo::new_serial(SerialTransport serial) {
    return SessionIo(std::move(serial));
}

SessionIoWriter SessionIo::writer() const {
    if (const auto* serial = std::get_if<SerialTransport>(&transport_))
        return SessionIoWriter(serial->writer());
    const auto& transport = std::get<PtyTransport>(transport_);
    return SessionIoWriter(transport.input, transport.pty->writer());
}

void SessionIo::spawn_reader(common::async::Sender<Bytes> output, std::string session_id,
                             std::function<void()> on_child_exit, PtyReaderOptions options,
                             OutputShortcut shortcut) {
    if (auto* serial = std::get_if<SerialTransport>(&transport_)) {
        serial->spawn_io(std::move(output), std::move(session_id), std::move(on_child_exit));
        return;
    }
    auto& transport = std::get<PtyTransport>(transport_);
    if (transport.output) return;
    transport.output = std::make_shared<PtyOutput>(PtyOutput{
        transport.pty->reader(), std::move(session_id), options, std::move(shortcut), std::move(output)});
    transport.pty->spawn_exit_watcher(on_child_exit);
    try {
        std::thread([pump = transport.output, on_child_exit = std::move(on_child_exit),
                     log = thread_logger()] {
            common::async::set_current_thread_name("quarn-pty-read");
            detail::run_pty_reader(*pump, log);
            if (on_child_exit) on_child_exit();
        }).detach();
    } catch (const std::system_error&) {
        throw std::runtime_error("failed to spawn PTY reader thread");
    }
}

std::shared_ptr<PtyOutput> SessionIo::pty_output() const {
    if (const auto* transport = std::get_if<PtyTransport>(&transport_)) return transport->output;
    return nullptr;
}

quarn::expected<void, PtyError> SessionIo::resize(std::uint16_t rows, std::uint16_t cols) {
    if (!is_pty()) return {};
    return std::get<PtyTransport>(transport_).pty->resize(rows, cols);
}

quarn::expected<void, PtyError> SessionIo::terminate() {
    if (auto* serial = std::get_if<SerialTransport>(&transport_)) {
        serial->stop();
        return {};
    }
    return std::get<PtyTransport>(transport_).pty->terminate_and_wait();
}

PortablePty* SessionIo::pty() {
    if (auto* transport = std::get_if<PtyTransport>(&transport_)) return transport->pty.get();
    return nullptr;
}

namespace {

// How long pull_pty_echo polls the PTY without sleeping: an echo that is on its way arrives without a
// wake-up.
constexpr std::chrono::microseconds kEchoSpin{10};

// Hands one read to the session through the shortcut when it takes it, else to the output queue; the
// caller holds the reader's mutex. False when the queue is gone or stayed full past the timeout: the
// session's output has ended.
bool hand_over(PtyOutput& out, std::span<const std::uint8_t> bytes,
               const std::shared_ptr<spdlog::logger>& log) {
    // Nothing of the session queued or in process: a small read can go to the session from here, in
    // order, since the next read waits for it.
    const auto& shortcut = out.shortcut;
    if (shortcut.take && bytes.size() <= shortcut.limit &&
        shortcut.queued->load(std::memory_order_acquire) == 0 && shortcut.take(bytes))
        return true;
    if (shortcut.queued) shortcut.queued->fetch_add(1, std::memory_order_relaxed);

    // Offer without blocking; a full queue is retried briefly, which holds back reading the PTY (and so
    // the child) while the consumer catches up.
    Bytes chunk(bytes.begin(), bytes.end());
    std::optional<std::chrono::steady_clock::time_point> first_offer;  // of a queue found full
    std::size_t retries = 0;
    for (;;) {
        auto offered = out.output.try_send(std::move(chunk));
        if (offered) {
            if (retries > 0 && latency_probe::enabled()) {
                log->trace(
                    "[latency] PTY output queue was full; reader thread stalled "
                    "stage=server:pty-read-queue-full bytes={} retries={} waited_ms={:.0f}",
                    bytes.size(), retries, ms_between(*first_offer, std::chrono::steady_clock::now()));
            }
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!first_offer) first_offer = now;
        const auto waited = now - *first_offer;
        if (offered.error().kind == common::async::TrySendErrorKind::Closed ||
            waited >= out.options.queue_full_timeout) {
            if (offered.error().kind == common::async::TrySendErrorKind::Full && latency_probe::enabled()) {
                log->trace(
                    "[latency] PTY output queue stayed full past timeout stage=server:pty-read-queue-timeout "
                    "bytes={} retries={}",
                    bytes.size(), retries);
            }
            log->error("PTY output queue remained unavailable for {}ms in session {}; closing transport",
                       std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), out.session_id);
            return false;
        }
        chunk = std::move(offered.error().value);
        ++retries;
        std::this_thread::sleep_for(out.options.queue_full_retry);
    }
}

std::optional<core::SessionId> probe_id(const PtyOutput& out) {
    return latency_probe::enabled() ? core::SessionId::parse(out.session_id) : std::nullopt;
}

}  // namespace

namespace detail {

void run_pty_reader(PtyOutput& out, const std::shared_ptr<spdlog::logger>& log) {
    std::array<std::uint8_t, kPtyReadSize> buffer{};
    const auto id = probe_id(out);
    auto& reader = *out.reader;
    auto entry = latency_probe::now();
    for (;;) {
        std::unique_lock lock(reader.mutex);
        const auto locked = latency_probe::now();
        auto read = reader.read_now(buffer);
        if (!read) {
            log->warn("PTY reader stopped for session {}: {}", out.session_id, read.error().message());
            break;
        }
        if (!*read) {  // nothing yet (or a worker took it): wait without the lock
            lock.unlock();
            if (auto waited = reader.wait_readable()) {
                log->warn("PTY reader stopped for session {}: {}", out.session_id, waited.message());
                break;
            }
            continue;
        }
        if (**read == 0) break;
        if (id) latency_probe::hop(*id, latency_probe::Hop::PtyRead);

        if (auto echo_ms = latency_probe::late_echo(latency_probe::kPtyReadReturned, out.session_id)) {
            const auto returned = latency_probe::now();
            log->trace(
                "[latency] PTY read returned keystroke echo late stage={} session={} echo_ms={} bytes={} "
                "entry_ms={:.0f} read_ms={:.0f}",
                latency_probe::kPtyReadReturned.name, out.session_id, *echo_ms, **read,
                ms_between(entry, returned), ms_between(locked, returned));
        }
        if (!hand_over(out, std::span<const std::uint8_t>(buffer.data(), **read), log)) break;
        entry = latency_probe::now();
    }
    std::lock_guard lock(reader.mutex);
    out.stopped = true;
    out.output = common::async::Sender<Bytes>();
}

void run_pty_reader(PtyReader& reader, common::async::Sender<Bytes>& output, const std::string& session_id,
                    const PtyReaderOptions& options, const OutputShortcut& shortcut) {
    // Not owned: the caller keeps the reader alive while this runs.
    PtyOutput out{std::shared_ptr<PtyReader>(std::shared_ptr<PtyReader>(), &reader), session_id, options,
                  shortcut, std::move(output)};
    run_pty_reader(out, thread_logger());
}

}  // namespace detail

std::unique_lock<std::mutex> claim_pty_echo(PtyOutput& out) {
    if (!out.shortcut.take || out.shortcut.queued->load(std::memory_order_acquire) != 0) return {};
    std::unique_lock lock(out.reader->mutex, std::try_to_lock);
    if (!lock || out.stopped) return {};
    return lock;
}

bool pull_pty_echo(PtyOutput& out, std::chrono::microseconds budget) {
    auto claim = claim_pty_echo(out);
    return pull_pty_echo(out, claim, budget);
}

bool pull_pty_echo(PtyOutput& out, std::unique_lock<std::mutex>& claim, std::chrono::microseconds budget) {
    // Held while waiting, so that the reader thread, woken by the same echo, does not take it first.
    if (!claim.owns_lock() || claim.mutex() != &out.reader->mutex) return false;
    std::array<std::uint8_t, kPtyReadSize> buffer{};
    const std::span<std::uint8_t> room(buffer.data(), std::min(buffer.size(), out.shortcut.limit));
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + budget;
    const auto spin_until = start + std::min(budget, kEchoSpin);
    for (;;) {
        if (out.shortcut.queued->load(std::memory_order_acquire) != 0) return false;
        // An error or the end of input is left to the reader thread, which meets it too.
        auto read = out.reader->read_now(room);
        if (!read) return false;
        if (*read) {
            if (**read == 0) return false;
            if (const auto id = probe_id(out)) latency_probe::hop(*id, latency_probe::Hop::PtyRead);
            // The queue is empty here, so handing over never waits; a queue that is gone is the reader
            // thread's to meet.
            (void)hand_over(out, std::span<const std::uint8_t>(buffer.data(), **read), thread_logger());
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        if (now < spin_until) continue;
        // Sleeping rather than spinning lets the kernel's echo work run on this CPU at once.
        const timespec left{0, static_cast<long>(std::chrono::nanoseconds(deadline - now).count())};
        pollfd readable{out.reader->fd, POLLIN, 0};
        (void)::ppoll(&readable, 1, &left, nullptr);
    }
}

}  // namespace quarn::server::session
