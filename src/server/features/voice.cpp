/*
 * Answers a client's voice requests by splitting each into a quick handler and a background task.
 * The handler takes a config snapshot, makes its checks, and answers a refusal itself through
 * send_message; otherwise it spawns a task and returns without waiting for it. The task owns its
 * request, config and addon host, runs the addon call on the blocking pool, and queues one result
 * on the connection's Outbound, so it never holds the Connection. Addon failures travel as text
 * inside that result, not as a Status.
 */
#include "server/features/voice.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "common/async/spawn_blocking.hpp"
#include "common/async/task.hpp"
#include "common/logging.hpp"
#include "core/protocol/messages.hpp"
#include "server/addon/host.hpp"
#include "server/config/store.hpp"
#include "server/connection/connection.hpp"
#include "server/session/session_manager.hpp"
#include "server/voice/audio.hpp"
#include "server/voice/jobs.hpp"
#include "server/voice/polish_context.hpp"
#include "server/voice/supervisor.hpp"

namespace quarn::server::features {

namespace {

namespace proto = core::protocol;
using connection::Connection;
using connection::Outbound;
using connection::Status;
using Clock = std::chrono::steady_clock;

// The logger is looked up on the first call and kept; later calls reuse the same one.
auto log() {
    static const auto logger = common::logger_for("quarn_server::features::voice");
    return logger;
}

// Keeps fractions: 1500 microseconds come out as 1.5. The steady clock does not jump when the
// system time is set, so the result cannot be negative.
double elapsed_ms(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// Goes through the variant base so that std::visit can pick whichever context is held. The generic
// lambda compiles only while each alternative has a session_id of the same type.
core::SessionId context_session(const core::VoiceInputOptimizationContext& context) {
    return std::visit([](const auto& c) { return c.session_id; },
                      static_cast<const core::VoiceInputOptimizationContext::variant&>(context));
}

// Queues a task's one result; a connection that has ended is ignored.
void deliver(Outbound& out, proto::Message message) {
    (void)out.send(std::move(message));
}

// Why the companion's addon failed, in words that name what to do: without the companion program,
// that it is needed and where it is looked for.
std::string companion_failure(const config::TerminalServerConfig& config, const std::string& error) {
    // An address of the user's own is theirs to mend.
    if (voice::companion_addon_address(config)) return error;
    // The program is looked up only once a user-set address is ruled out. When it is not found,
    // whatever error came in is wrapped in the message below, with the original text kept in
    // brackets.
    auto program = voice::asr_server_binary_path();
    if (!program)
        return fmt::format(
            "Voice input needs the speech companion {0}, which is not installed: it is looked for next to "
            "quarn-server and in ~/.ostrelterminal/bin/ ({1})",
            voice::kCompanionProgram, error);
    // A plain substring test on the addon's error text decides whether the companion was
    // unreachable. "cannot connect" gets the advice below, while an error such as "bad model" is
    // handed back unchanged, so rewording the addon's text changes what the user reads.
    if (error.find("connect") == std::string::npos) return error;
    return fmt::format(
        "The speech companion {} does not answer at {}: start it on the Voice page of the server's settings, "
        "or let the server start it ({})",
        *program, voice::management_base_url(config.asr.bind_address, config.asr.port), error);
}

// Parameters are taken by value because the coroutine runs on after the handler that spawned it
// has returned.
Async<void> transcription_task(proto::TranscribeAudio request, config::TerminalServerConfig config,
                               std::shared_ptr<const addon::AddonHost> addons, Outbound out) {
    proto::TranscribeAudioResult result;
    result.window_id = request.window_id;
    result.event_id = request.event_id;

    std::vector<float> samples;
    if (request.compressed) {
        const auto started = Clock::now();
        auto inflated = voice::inflate_samples(request.data.bytes);
        // Set before the success check, so a failed inflation also reports the time it took.
        result.decompress_ms = elapsed_ms(started);
        if (!inflated) {
            result.error = "Decompression failed: " + inflated.error();
            deliver(out, std::move(result));
            co_return;
        }
        // Frees the compressed bytes now; otherwise they would stay in memory beside the samples
        // for the whole transcription.
        request.data = {};
        samples = std::move(*inflated);
    } else {
        samples = voice::audio_samples(request.data.bytes);
        request.data = {};
    }

    // A second clock, apart from the one for inflating. It also counts the wait for a pool thread.
    const auto started = Clock::now();
    // Starts as an empty error only because an expected must hold something; every branch below
    // overwrites it.
    expected<std::string, std::string> text = unexpected(std::string());
    // A copy, not a reference: config is moved into the job below, while the job still needs the
    // name.
    const std::string provider = config.asr.provider;
    if (provider.empty()) {
        text = unexpected(std::string("no ASR provider configured; select one in Voice settings"));
    } else if (!addons) {
        text = unexpected("addon not found: " + provider);
    } else {
        // The job owns its samples and config and shares the addon host, so it can run on another
        // thread without reaching into this coroutine's frame.
        auto job = [config = std::move(config), provider, samples = std::move(samples), addons] {
            auto text = voice::transcribe_with_voice_addon(config, provider, samples, *addons);
            // The advice is composed inside the job because it needs config, which the outer
            // coroutine has given away.
            if (!text && provider == voice::kCompanionAddon)
                text = unexpected(companion_failure(config, text.error()));
            return text;
        };
        // Suspends this coroutine while a pool thread works. The answer has two layers: the outer
        // one fails when the job itself did not complete, the inner one carries the addon's own
        // error.
        auto ran = co_await common::async::spawn_blocking_expected(std::move(job));
        if (ran) {
            text = std::move(*ran);
        } else {
            text = unexpected("voice addon task panicked: " + ran.error().message);
        }
    }
    result.transcribe_ms = elapsed_ms(started);
    if (text) {
        result.text = std::move(*text);
    } else {
        // Logged before the next statement moves the error text into the result.
        log()->warn("[voice] transcription failed: {}", text.error());
        result.error = std::move(text.error());
    }
    deliver(out, std::move(result));
}

Async<void> polish_task(proto::PolishVoiceInputText request, voice::PolishContext context,
                        config::TerminalServerConfig config, std::shared_ptr<const addon::AddonHost> addons,
                        Outbound out) {
    // The ids are copied into the result first, because request is moved into the job further down
    // and may not be read after that.
    proto::PolishVoiceInputTextResult result;
    result.window_id = request.window_id;
    result.component_id = request.component_id;
    result.request_id = request.request_id;
    result.session_id = context_session(request.context);
    expected<std::string, std::string> polished = unexpected(std::string());
    if (!addons) {
        polished = unexpected(std::string("voice text-polish LLM is not configured or disabled"));
    } else {
        auto job = [request = std::move(request), context = std::move(context), config = std::move(config),
                    addons] {
            return voice::polish_voice_text(request.text, request.context, context.mode, context.text, config,
                                            *addons);
        };
        // As in transcription_task, a failed job and an error returned by the polishing call stay
        // distinct until both become the result's error text.
        auto ran = co_await common::async::spawn_blocking_expected(std::move(job));
        if (ran) {
            polished = std::move(*ran);
        } else {
            polished = unexpected("Voice input polish task failed: " + ran.error().message);
        }
    }
    if (polished) {
        result.text = std::move(*polished);
    } else {
        result.error = std::move(polished.error());
    }
    deliver(out, std::move(result));
}

// Holds the two shared services and nothing per request, so one instance can serve many requests.
// Either pointer may be null: without a manager polishing answers "Session not found", and without
// addons the task reports an error.
class VoiceRequests {
public:
    VoiceRequests(std::shared_ptr<session::SessionManager> manager,
                  std::shared_ptr<const addon::AddonHost> addons)
        : manager_(std::move(manager)), addons_(std::move(addons)) {}

    // Picks the handler by message type and moves the payload out of the message. Another type is
    // logged and still yields a successful Status, so it does not count as a connection error.
    Async<Status> handle(Connection& connection, proto::Message message) {
        if (message.is<proto::TranscribeAudio>())
            co_return co_await transcribe(connection, std::move(message.get<proto::TranscribeAudio>()));
        if (message.is<proto::PolishVoiceInputText>())
            co_return co_await polish(connection, std::move(message.get<proto::PolishVoiceInputText>()));
        log()->warn("Unhandled voice message: {}", message.msg_name());
        co_return Status{};
    }

private:
    Async<Status> transcribe(Connection& connection, proto::TranscribeAudio request) {
        auto config = co_await connection.services().config->snapshot();
        if (!config.asr.enabled) {
            // The values go by position, so this list must follow any change in the order of the
            // struct's fields.
            proto::Message reply =
                proto::TranscribeAudioResult{request.window_id,
                                             request.event_id,
                                             {},
                                             std::string("Voice recognition is not enabled"),
                                             {},
                                             {}};
            co_return co_await connection.send_message(std::move(reply));
        }
        const auto executor = co_await boost::asio::this_coro::executor;
        // The task runs on the handler's own executor and is not awaited. Two transcriptions may
        // therefore finish in either order; window_id and event_id tell the client which request a
        // result belongs to.
        common::async::spawn(executor, transcription_task(std::move(request), std::move(config), addons_,
                                                          connection.outbound()));
        co_return Status{};
    }

    Async<Status> polish(Connection& connection, proto::PolishVoiceInputText request) {
        auto config = co_await connection.services().config->snapshot();
        // Copied out early, since the refusal, the access check and the later move of request all
        // come after it.
        const core::SessionId session = context_session(request.context);
        // The context is read from the session and sent to an outside model: only for a session this
        // connection may act on.
        auto access = co_await connection.ensure_session_access(session);
        // Two outcomes are kept apart: a check that could not be carried out ends the handler with
        // its error, while a plain "no" is answered to the client in the same words as a missing
        // manager.
        if (!access) co_return quarn::unexpected(access.error());
        if (!*access || !manager_) {
            proto::Message reply = proto::PolishVoiceInputTextResult{
                request.window_id,  request.component_id, session,
                request.request_id, std::nullopt,         std::string("Session not found")};
            co_return co_await connection.send_message(std::move(reply));
        }
        // Must come before the spawn below, which moves request and with it the context read here.
        auto context = co_await voice::voice_input_polish_context(manager_, request.context);
        const auto executor = co_await boost::asio::this_coro::executor;
        common::async::spawn(executor, polish_task(std::move(request), std::move(context), std::move(config),
                                                   addons_, connection.outbound()));
        co_return Status{};
    }

    std::shared_ptr<session::SessionManager> manager_;
    std::shared_ptr<const addon::AddonHost> addons_;
};

}  // namespace

std::function<Async<Status>(Connection&, proto::Message)> voice_feature_handler(
    std::shared_ptr<session::SessionManager> manager, std::shared_ptr<const addon::AddonHost> addons) {
    auto requests = std::make_shared<VoiceRequests>(std::move(manager), std::move(addons));
    // The lambda is an ordinary function that returns handle's coroutine, and that coroutine keeps
    // only a plain pointer to the VoiceRequests. The function object, or a copy of it, has to live
    // until the returned Async has finished, and so does the connection.
    return [requests](Connection& connection, proto::Message message) -> Async<Status> {
        return requests->handle(connection, std::move(message));
    };
}

}  // namespace quarn::server::features
