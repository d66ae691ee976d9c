/*
 * Runs one request of a persistent connection from its start command to its finish command.
 * run_request_task gathers the permits and, where needed, the session lock, then gives the request
 * to run_correlated_request_handler. That either calls one of the file transfer handlers or
 * rebuilds the message and dispatches it on the child connection, whose replies it then forwards
 * one by one. CorrelatedAnswer travels through all of this and holds the next response number. A
 * handler that returns an error has not finished its answer, so run_request_task passes the text
 * to queue_correlated_error; a handler that returns success has already queued the finish.
 */
#include "server/connection/request_execution.hpp"

#include <fmt/format.h>

#include "common/async/spawn_blocking.hpp"
#include "common/async/timer.hpp"
#include "core/protocol/messages.hpp"
#include "server/connection/connection.hpp"
#include "server/connection/limits.hpp"
#include "server/connection/log.hpp"
#include "server/connection/request_transfers.hpp"
#include "transport/message.hpp"

namespace quarn::server::connection {

namespace protocol = core::protocol;
namespace async = common::async;
using K = protocol::MessageKind;
using transport::OutboundCommand;

namespace {

constexpr std::string_view kWriterStopped = "Persistent request writer stopped";

// The text of a transport error as a request's answer names it: the bare sentence for metadata errors.
std::string transport_error_text(const transport::TransportError& error) {
    // A Message error carries a complete sentence in its text, while the other kinds go through
    // message() for their wording.
    return error.is(transport::TransportErrorKind::Message) ? error.text : error.message();
}

}  // namespace

// The static is created on the first call, and C++ guarantees that concurrent first callers still
// get one semaphore. Each caller shares ownership of it, so the limit counts requests across
// connections.
std::shared_ptr<async::Semaphore> process_request_permits() {
    static const auto permits = std::make_shared<async::Semaphore>(kProcessRequestPermits);
    return permits;
}

// A kind that is not listed falls to the default and runs without the session lock. A new kind
// that changes files or the repository must therefore be added here, or it can overlap with the
// listed ones. GitRebaseAiResolveCancel is not listed, so a cancel does not wait behind a request
// that holds the lock.
bool is_serialized_request(K kind) {
    switch (kind) {
        case K::GitStage:
        case K::GitUnstage:
        case K::GitDiscard:
        case K::GitCommit:
        case K::GitPull:
        case K::GitPush:
        case K::GitRevert:
        case K::GitCheckout:
        case K::GitCreateBranch:
        case K::GitCreateWorktree:
        case K::GitDeleteBranch:
        case K::GitMerge:
        case K::GitRebaseStart:
        case K::GitRebaseApply:
        case K::GitRebaseResolve:
        case K::GitRebaseContinue:
        case K::GitRebaseSkip:
        case K::GitRebaseAbort:
        case K::SaveFile:
        case K::TempFileUploadStart:
        case K::CreatePath:
        case K::DeletePaths:
        case K::PastePaths:
        case K::RenamePath:
            return true;
        default:
            return false;
    }
}

Async<Status> send_correlated_response_message(protocol::Message message, transport::RequestId id,
                                               std::uint32_t sequence, transport::OutboundSender& outbound,
                                               RoomWait wait) {
    // Encoding comes before queueing, so a message that cannot be encoded leaves nothing in the
    // outbound queue.
    auto encoded = transport::encode_message(std::move(message));
    if (!encoded) co_return unexpected(encoded.error().message());
    transport::StartMessage start(id, sequence, std::move(*encoded));
    transport::OutboundSender::Result sent;
    if (wait == RoomWait::WaitForRoom) {
        sent = co_await outbound.send_when_room(std::move(start));
    } else {
        sent = co_await outbound.send(OutboundCommand(std::move(start)));
    }
    if (!sent) co_return unexpected(std::string(kWriterStopped));
    co_return Status{};
}

// Builds a complete answer for a request that has no working handler. If the start cannot be
// queued, the error and the finish are not tried either.
Async<void> queue_correlated_error(transport::RequestId id, std::string text,
                                   transport::OutboundSender& outbound, std::uint32_t sequence,
                                   RoomWait wait) {
    OutboundCommand start = transport::StartRequest(id, true);
    auto started = co_await outbound.send(std::move(start));
    if (!started) co_return;
    protocol::Message error = protocol::Error{core::ErrorCode::InvalidMessage, std::move(text)};
    (void)co_await send_correlated_response_message(std::move(error), id, sequence, outbound, wait);
    // Queued even when the error message itself could not be sent, so that a failed encoding does
    // not leave the answer open.
    OutboundCommand finish = transport::FinishRequest(id);
    (void)co_await outbound.send(std::move(finish));
}

// Small bodies are joined on the calling coroutine, spooled ones on the blocking pool. The audio
// limit is tested first and is inclusive: a recording of exactly kMaxTranscribeAudioBytes passes,
// one byte more is refused.
Async<expected<protocol::Message, std::string>> decode_received_message(transport::ReceivedMessage request) {
    // A recording is read whole into memory: bounded before that.
    if (request.message.is<protocol::TranscribeAudio>() && request.body.size() > kMaxTranscribeAudioBytes) {
        co_return unexpected(fmt::format("Message too large: {} bytes, more than the limit of {} for {}",
                                         request.body.size(), kMaxTranscribeAudioBytes,
                                         request.message.msg_name()));
    }
    if (request.body.temp_file() == nullptr) {
        auto joined = transport::rejoin_body(std::move(request.message), std::move(request.body));
        if (!joined) co_return unexpected(transport_error_text(joined.error()));
        co_return std::move(*joined);
    }
    // A spooled body is read back from its file, which is blocking work; the job owns what it reads.
    auto shared = std::make_shared<transport::ReceivedMessage>(std::move(request));
    // The job moves the message and body out of the shared object, so it can run just once.
    auto job = [shared]() -> expected<protocol::Message, std::string> {
        auto joined = transport::rejoin_body(std::move(shared->message), std::move(shared->body));
        if (!joined) return unexpected(transport_error_text(joined.error()));
        return std::move(*joined);
    };
    co_return co_await async::spawn_blocking(std::move(job));
}

namespace {

// False for a message without a session and on a server without a relay, since neither can point
// to another server. The lookup suspends, so two calls for the same request may give different
// results.
Async<bool> lives_elsewhere(const Connection& connection, const protocol::Message& message) {
    const auto session = message.session_id();
    const auto& relay = connection.services().relay;
    if (!session || !relay) co_return false;
    co_return co_await relay->is_remote_session(*session);
}

// Passes the current count as the sequence number and then advances it: the first response is 0,
// the next 1. Sending all dispatched replies through here keeps the numbers in the order of the
// calls.
Async<Status> respond(CorrelatedAnswer& answer, protocol::Message message) {
    co_return co_await send_correlated_response_message(std::move(message), answer.id, answer.responses++,
                                                        *answer.outbound);
}

// The error is an ordinary numbered response and does not end the answer; the caller still has to
// call finish.
Async<Status> respond_error(CorrelatedAnswer& answer, core::ErrorCode code, std::string text) {
    protocol::Message error = protocol::Error{code, std::move(text)};
    co_return co_await respond(answer, std::move(error));
}

// Uses the plain send, so the closing command does not wait for room among the unsent answers.
Async<Status> finish(CorrelatedAnswer& answer) {
    OutboundCommand command = transport::FinishRequest(answer.id);
    auto sent = co_await answer.outbound->send(std::move(command));
    if (!sent) co_return unexpected(std::string(kWriterStopped));
    co_return Status{};
}

}  // namespace

Async<Status> run_correlated_request_handler(std::shared_ptr<Connection> child,
                                             async::Receiver<protocol::Message> child_replies,
                                             transport::ReceivedMessage request, CorrelatedAnswer& answer,
                                             const RequestExecution& execution) {
    // The answer opens.
    OutboundCommand start = transport::StartRequest(answer.id, true);
    auto started = co_await answer.outbound->send(std::move(start));
    if (!started) co_return unexpected(std::string(kWriterStopped));

    const protocol::Message& message = request.message;
    // The name and the flags below are taken now because the request is moved into a handler
    // further down, after which `message` can no longer be read, while the reply loop still needs
    // them.
    const std::string name(message.msg_name());
    const bool screen_stream = message.is<protocol::StartScreenStream>();
    // The larger of the two limits wins, so a short voice setting cannot cut below the general
    // one. With the defaults this gives max(60 s, 190 s) = 190 s; with response_idle set to 300 s
    // it would give 300 s.
    const auto idle = message.is<protocol::TranscribeAudio>() || message.is<protocol::PolishVoiceInputText>()
                          ? std::max(execution.response_idle, execution.voice_response_idle)
                          : execution.response_idle;
    const bool static_http = message.is<protocol::StartStaticHttpServer>();
    const bool answers_nothing = message.is<protocol::GitRebaseAiResolveCancel>();

    // Sessions of shared servers are reached through their relayed request connection; folder hosting
    // handles relayed sessions itself.
    const bool remote = co_await lives_elsewhere(*child, message);
    if (!static_http && remote) {
        if (auto sent = co_await respond_error(answer, core::ErrorCode::InvalidMessage,
                                               "Remote session request must use RelayRequestConnection");
            !sent)
            co_return sent;
        co_return co_await finish(answer);
    }

    // File transfers are executed here, unless the session has moved to a shared server meanwhile.
    const bool fetch = message.is<protocol::FetchFile>();
    const bool download = message.is<protocol::DownloadStart>();
    const bool temp_upload = message.is<protocol::TempFileUploadStart>();
    // Inline data means the dispatcher handles the save. Empty data selects the body path, also
    // when the body is empty too, as when an empty file is saved.
    const bool body_save = message.is<protocol::SaveFile>() && message.get<protocol::SaveFile>().data.empty();
    bool transfer = fetch || download || temp_upload || body_save;
    if (transfer) {
        // These kinds were already refused above if the session was remote, so a true result here
        // means that it moved between the two checks. The request then takes the generic path
        // below.
        const bool moved = co_await lives_elsewhere(*child, message);
        transfer = !moved;
    }
    // Fetch and download write their response with its body straight to the outbound queue, so the
    // child's replies are not read for them.
    if (transfer && (fetch || download)) {
        Status answered;
        if (fetch)
            answered = co_await handle_fetch_file_request(*child, std::move(request), answer, execution);
        else
            answered = co_await handle_download_request(*child, std::move(request), answer, execution);
        // Returned without a finish: run_request_task turns it into an InvalidMessage error.
        // Failures of uploads, saves and dispatched requests are answered as ServerError below
        // instead.
        if (!answered) co_return answered;
        co_return co_await finish(answer);
    }

    Status handled;
    if (transfer && temp_upload) {
        handled = co_await handle_temp_file_upload_body_request(*child, std::move(request), execution);
    } else if (transfer) {
        handled = co_await handle_save_file_body_request(*child, std::move(request), execution);
    } else {
        // The generic path: the body back into its field, then the dispatcher.
        auto decoded = co_await decode_received_message(std::move(request));
        // A body that cannot be joined counts as a bad request and goes back to the caller, before
        // the dispatcher has seen anything.
        if (!decoded) co_return unexpected(decoded.error());
        handled = co_await child->handle_message(std::move(*decoded));
    }
    // Nothing has been answered yet on this path, so the error becomes response 0 and the reply
    // loop is skipped.
    if (!handled) {
        if (auto sent = co_await respond_error(answer, core::ErrorCode::ServerError, handled.error().text);
            !sent)
            co_return sent;
        co_return co_await finish(answer);
    }

    // Without this copy the replies end once the work the dispatcher started has let go of them.
    child.reset();

    // Everything the handler queued, in order, while it keeps talking.
    for (;;) {
        // The limit covers the silence before one reply, not the whole answer, and does not
        // include the time spent sending. With 60 s, replies arriving at 50 s and 100 s are both
        // in time.
        auto next = co_await async::with_timeout(idle, child_replies.receive());
        if (!next) {
            // Silence is a normal end for a screen stream. For other requests it becomes an error
            // numbered after the replies already sent: after replies 0 to 2 it is response 3.
            if (screen_stream) {
                connection_log()->debug("screen-stream request {} went idle; finishing without error", name);
                break;
            }
            if (auto sent = co_await respond_error(answer, core::ErrorCode::ServerError,
                                                   fmt::format("Timed out waiting for response to {}", name));
                !sent)
                co_return sent;
            break;
        }
        // The outer result tells whether the wait timed out, the inner one whether a reply came.
        // An empty inner result means that the channel has closed, which is the regular end of an
        // answer.
        if (!*next) {
            // A cancellation answers nothing: its request simply ends.
            if (answer.responses == 0 && !answers_nothing) {
                if (auto sent = co_await respond_error(
                        answer, core::ErrorCode::ServerError,
                        fmt::format("Request handler for {} completed without a response", name));
                    !sent)
                    co_return sent;
            }
            break;
        }
        if (auto sent = co_await respond(answer, std::move(**next)); !sent) co_return sent;
    }
    // The answer closes.
    co_return co_await finish(answer);
}

Async<void> run_request_task(std::shared_ptr<Connection> child,
                             async::Receiver<protocol::Message> child_replies,
                             transport::ReceivedMessage request, transport::OutboundSender outbound,
                             std::shared_ptr<const RequestExecution> execution) {
    // The connection's permit comes first, so requests waiting for their own connection do not
    // take up process permits. Both are held until this coroutine ends, including the wait for the
    // session lock and the sending of an error.
    auto connection_permit = co_await execution->connection_permits->acquire();
    auto process_permit = co_await execution->process_permits->acquire();

    // Requests that change a session's files or repository run one at a time per session.
    std::shared_ptr<SessionLock> session_lock;
    // Declared after session_lock so that it is destroyed first: the guard must release the mutex
    // while the shared pointer still keeps it alive.
    std::optional<async::AsyncMutexGuard<std::monostate>> held;
    if (is_serialized_request(request.message.kind())) {
        if (const auto session = request.message.session_id()) {
            {
                // The table is locked just for the lookup. Waiting for the session's own lock
                // inside this block would let one busy session hold up requests of all the others.
                auto table = co_await execution->session_locks->lock();
                // The subscript creates an empty pointer for a session seen for the first time,
                // and the mutex is then made under the table lock, so two first requests cannot
                // end up with different mutexes.
                auto& entry = (*table)[*session];
                if (!entry) entry = std::make_shared<SessionLock>();
                session_lock = entry;
            }
            held.emplace(co_await session_lock->lock());
        }
    }

    // Reads the id before the request is moved away. The answer lives here and not in the handler
    // so that the count survives a failure: an error after two responses gets number 2. Its
    // pointer refers to this coroutine's own copy of the sender.
    CorrelatedAnswer answer{request.request_id, &outbound, 0};
    auto handled = co_await run_correlated_request_handler(std::move(child), std::move(child_replies),
                                                           std::move(request), answer, *execution);
    if (!handled)
        co_await queue_correlated_error(answer.id, handled.error().text, outbound, answer.responses);
}

}  // namespace quarn::server::connection
