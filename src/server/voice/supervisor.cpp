#include "server/voice/supervisor.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>

#include "common/async/spawn_blocking.hpp"
#include "common/async/timer.hpp"
#include "common/logging.hpp"
#include "common/unicode_trim.hpp"
#include "server/addon/http_client.hpp"
#include "server/platform/managed_child.hpp"
#include "server/web/api/voice_models.hpp"

namespace quarn::server::voice {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using runtime::Status;

struct AsrSupervisor::Inner {
    std::unique_ptr<platform::ManagedChild> child;
    std::optional<SupervisedEndpoint> endpoint;
};

namespace {

auto log() {
    static const auto logger = common::logger_for("quarn_server::voice::supervisor");
    return logger;
}

// Host (as a URL names it) and port of a base URL built by management_base_url.
std::pair<std::string, std::string> host_and_port(std::string_view base) {
    if (base.starts_with("https://")) base.remove_prefix(8);
    const auto colon = base.rfind(':');
    if (colon == std::string_view::npos) return {std::string(base), ""};
    return {std::string(base.substr(0, colon)), std::string(base.substr(colon + 1))};
}

void pin_for_addons(const SupervisedEndpoint& endpoint) {
    if (!endpoint.key) return;
    const auto [host, port] = host_and_port(endpoint.base_url);
    addon::pin_loopback_key(host, static_cast<std::uint16_t>(std::atoi(port.c_str())), *endpoint.key);
}

void forget_for_addons(const SupervisedEndpoint& endpoint) {
    const auto [host, port] = host_and_port(endpoint.base_url);
    addon::forget_loopback_pin(host, static_cast<std::uint16_t>(std::atoi(port.c_str())));
}

std::string seconds_text(std::chrono::milliseconds duration) {
    return fmt::format("{:g}s", static_cast<double>(duration.count()) / 1000.0);
}

// The spawn line as a debug rendering, the token masked.
std::string command_text(const std::string& program, const std::vector<std::string>& args) {
    std::string text = "\"" + program + "\"";
    bool secret = false;
    for (const auto& arg : args) {
        text += secret ? std::string(" \"********\"") : " \"" + arg + "\"";
        secret = arg == "--access-token";
    }
    return text;
}

bool is_2xx(long status) {
    return status >= 200 && status <= 299;
}

}  // namespace

// ---- module functions -------------------------------------------------------------------------------

std::string management_base_url(std::string_view host, std::uint16_t port) {
    std::string name(common::trim_unicode_whitespace(host));
    if (name == "0.0.0.0" || name == "::" || name == "[::]") name = "127.0.0.1";
    if (name.find(':') != std::string::npos && !(name.starts_with('[') && name.ends_with(']')))
        name = "[" + name + "]";
    return fmt::format("https://{}:{}", name, port);
}

expected<std::string, std::string> asr_server_binary_path() {
    std::vector<fs::path> candidates;
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (!error) candidates.push_back(self.parent_path() / kCompanionProgram);
    const char* home = std::getenv("HOME");
    if (home && *home) candidates.push_back(fs::path(home) / ".ostrelterminal" / "bin" / kCompanionProgram);
    // Looked for at every start, so that a program placed while the server runs is found; a folder or
    // a dangling link of that name is no program.
    for (const auto& candidate : candidates) {
        if (fs::is_regular_file(candidate, error)) return candidate.string();
    }
    return unexpected(std::string(
        "quarn-voice binary not found. Build the speech companion and place it next to the running "
        "quarn-server executable or under ~/.ostrelterminal/bin/: looked for quarn-voice next to the server "
        "and in $HOME/.ostrelterminal/bin/"));
}

std::vector<std::string> companion_arguments(const config::AsrConfig& config,
                                             const std::optional<std::string>& token) {
    std::vector<std::string> args{"--host", config.bind_address, "--port", std::to_string(config.port)};
    const std::string model = web::api::resolve_model_path(config.model_path, config.model_relative_path);
    if (!common::trim_unicode_whitespace(model).empty()) {
        args.push_back("--model");
        args.push_back(model);
    }
    if (!common::trim_unicode_whitespace(config.device).empty()) {
        args.push_back("--device");
        args.push_back(config.device);
    }
    if (token) {
        args.push_back("--access-token");
        args.push_back(*token);
    }
    return args;
}

runtime::VoiceServiceState model_state_from_reply(long status, std::string_view body) {
    if (!is_2xx(status)) return trayicon::VoiceIdle{};
    boost::system::error_code ec;
    const boost::json::value reply = boost::json::parse(body, ec);
    const auto* object = ec ? nullptr : reply.if_object();
    if (!object) return trayicon::VoiceIdle{};
    auto text = [&](std::string_view key) -> std::optional<std::string> {
        const auto* value = object->if_contains(key);
        if (value && value->is_string()) return std::string(value->get_string());
        return std::nullopt;
    };
    const auto state = text("status");
    if (state == "loading") return trayicon::VoiceLoading{};
    if (state == "loaded")
        return trayicon::VoiceLoaded{text("model_id").value_or(""), text("device").value_or("")};
    if (state == "error") return trayicon::VoiceFailed{text("message").value_or("Unknown error")};
    return trayicon::VoiceIdle{};
}

expected<std::optional<KeyDigest>, std::string> probe_health(const std::string& base,
                                                             const std::optional<std::string>& token,
                                                             std::chrono::milliseconds timeout,
                                                             const std::optional<KeyDigest>& pin) {
    auto response = companion_request({"GET", base + "/health", token, timeout, pin});
    if (!response) return unexpected(response.error().text);
    if (!is_2xx(response->status))
        return unexpected(fmt::format("health probe returned HTTP {}", response->status));
    return response->peer_key;
}

// ---- the supervisor ---------------------------------------------------------------------------------

AsrSupervisor::AsrSupervisor() : AsrSupervisor(Options{}) {}

AsrSupervisor::AsrSupervisor(Options options)
    : options_(options), inner_(std::make_unique<common::async::AsyncMutex<Inner>>()) {}

AsrSupervisor::~AsrSupervisor() = default;

std::optional<pid_t> AsrSupervisor::managed_pid() {
    auto guard = inner_->try_lock();
    if (!guard || !(*guard)->child) return std::nullopt;
    return (*guard)->child->pid();
}

std::optional<config::AsrConfig> AsrSupervisor::supervised_config() {
    std::shared_lock lock(applied_mutex_);
    return applied_;
}

Async<void> AsrSupervisor::record_endpoint(std::optional<SupervisedEndpoint> endpoint,
                                           const config::AsrConfig& config) {
    auto inner = co_await inner_->lock();
    if (inner->endpoint) forget_for_addons(*inner->endpoint);
    if (endpoint) pin_for_addons(*endpoint);
    inner->endpoint = std::move(endpoint);
    std::unique_lock lock(applied_mutex_);
    applied_ = config;
}

Async<std::optional<std::string>> AsrSupervisor::endpoint() {
    auto inner = co_await inner_->lock();
    if (!inner->endpoint) co_return std::nullopt;
    co_return inner->endpoint->base_url;
}

Async<std::optional<std::string>> AsrSupervisor::bearer_token() {
    auto inner = co_await inner_->lock();
    if (!inner->endpoint) co_return std::nullopt;
    co_return inner->endpoint->token;
}

Async<std::string> AsrSupervisor::url_for(std::string path) {
    auto inner = co_await inner_->lock();
    co_return (inner->endpoint ? inner->endpoint->base_url : std::string(kDefaultCompanionBase)) + path;
}

Async<std::optional<std::string>> AsrSupervisor::pinned_key() {
    auto inner = co_await inner_->lock();
    if (!inner->endpoint || !inner->endpoint->key) co_return std::nullopt;
    co_return pinned_key_text(*inner->endpoint->key);
}

Async<void> AsrSupervisor::drop_changed_identity(const std::string& base_url) {
    std::unique_ptr<platform::ManagedChild> child;
    {
        auto inner = co_await inner_->lock();
        if (!inner->endpoint || inner->endpoint->base_url != base_url) co_return;
        log()->error("[voice] speech companion identity changed at {}; dropping the endpoint", base_url);
        forget_for_addons(*inner->endpoint);
        inner->endpoint.reset();
        child = std::move(inner->child);
    }
    {
        std::unique_lock lock(applied_mutex_);
        applied_.reset();
    }
    if (child) {
        auto reap = [child = std::move(child)]() mutable { child.reset(); };
        (void)co_await common::async::spawn_blocking_expected(std::move(reap));
    }
}

Async<expected<CompanionResponse, CompanionError>> AsrSupervisor::call(const SupervisedEndpoint& endpoint,
                                                                       std::string method, std::string path,
                                                                       std::chrono::milliseconds timeout) {
    CompanionRequest request{std::move(method), endpoint.base_url + path, endpoint.token, timeout,
                             endpoint.key};
    co_return co_await send(endpoint.base_url, request);
}

// Requests and calls are taken by reference: GCC 12 destroys an aggregate passed by value to a
// coroutine inside a co_await expression twice.
Async<expected<CompanionResponse, CompanionError>> AsrSupervisor::send(const std::string& base_url,
                                                                       const CompanionRequest& request) {
    auto run = [request] { return companion_request(request); };
    auto ran = co_await common::async::spawn_blocking_expected(std::move(run));
    if (!ran) co_return unexpected(CompanionError{CompanionError::Kind::Transport, ran.error().message});
    if (!*ran && ran->error().kind == CompanionError::Kind::IdentityChanged)
        co_await drop_changed_identity(base_url);
    co_return std::move(*ran);
}

Async<expected<SupervisedEndpoint, std::string>> AsrSupervisor::pinned_endpoint() {
    std::optional<SupervisedEndpoint> endpoint;
    {
        auto inner = co_await inner_->lock();
        endpoint = inner->endpoint;
    }
    if (!endpoint) co_return unexpected(std::string("the speech companion is not running"));
    if (endpoint->key) co_return std::move(*endpoint);
    auto probe = [base = endpoint->base_url, token = endpoint->token, timeout = options_.request_timeout] {
        return probe_health(base, token,
                            std::min<std::chrono::milliseconds>(timeout, std::chrono::seconds(10)));
    };
    auto probed = co_await common::async::spawn_blocking_expected(std::move(probe));
    if (!probed) co_return unexpected(probed.error().message);
    if (!*probed) co_return unexpected(probed->error());
    if (!**probed) co_return unexpected(std::string("the companion presented no TLS key"));
    endpoint->key = **probed;
    {
        auto inner = co_await inner_->lock();
        if (inner->endpoint && inner->endpoint->base_url == endpoint->base_url && !inner->endpoint->key) {
            inner->endpoint->key = endpoint->key;
            pin_for_addons(*inner->endpoint);
        }
    }
    co_return std::move(*endpoint);
}

Async<expected<CompanionResponse, CompanionError>> AsrSupervisor::forward(const CompanionCall& outgoing) {
    std::optional<SupervisedEndpoint> endpoint;
    {
        auto inner = co_await inner_->lock();
        endpoint = inner->endpoint;
    }
    if (!endpoint)
        co_return unexpected(
            CompanionError{CompanionError::Kind::Transport, "the speech companion is not running"});
    CompanionRequest request{outgoing.method, endpoint->base_url + outgoing.path, endpoint->token,
                             options_.request_timeout, endpoint->key};
    request.body = outgoing.body;
    request.content_type = outgoing.content_type;
    co_return co_await send(endpoint->base_url, request);
}

Async<expected<std::optional<KeyDigest>, std::string>> AsrSupervisor::probe_attachable(
    const std::string& base, const std::optional<std::string>& token) {
    // Named: GCC 12 destroys an aggregate temporary inside a co_await expression twice.
    const SupervisedEndpoint candidate{base, token, std::nullopt};
    auto response = co_await call(candidate, "GET", "/v1/config", options_.request_timeout);
    if (!response) co_return unexpected(response.error().text);
    if (!is_2xx(response->status)) co_return unexpected(fmt::format("HTTP {}", response->status));
    boost::system::error_code ec;
    const boost::json::value config = boost::json::parse(response->body, ec);
    if (ec) co_return unexpected("invalid JSON: " + ec.message());
    const boost::json::value* flag = nullptr;
    if (const auto* object = config.if_object()) {
        if (const auto* server = object->if_contains("server"); server && server->is_object())
            flag = server->get_object().if_contains("hasAccessToken");
    }
    if (!flag || !flag->is_bool())
        co_return unexpected(std::string("Voice API config response lacks server.hasAccessToken"));
    if (flag->get_bool() != token.has_value())
        co_return unexpected(fmt::format(
            "Voice API authentication mode differs (server requires token: {}, supervisor has token: {})",
            flag->get_bool(), token.has_value()));
    co_return response->peer_key;
}

Async<expected<SupervisedEndpoint, std::string>> AsrSupervisor::spawn_child(
    const config::AsrConfig& config, const std::string& base, const std::optional<std::string>& token) {
    auto program = asr_server_binary_path();
    if (!program) co_return unexpected(program.error());
    const auto args = companion_arguments(config, token);
    log()->info("Spawning quarn-asr-server: {}", command_text(*program, args));
    auto spawned = platform::ManagedChild::spawn(*program, args, "[voice]");
    if (!spawned) co_return unexpected(fmt::format("failed to spawn {}: {}", *program, spawned.error()));
    std::unique_ptr<platform::ManagedChild> child = std::move(*spawned);

    // Wait for health; the deadline is tested before each probe, and no probe outlasts it by much.
    const auto deadline = Clock::now() + options_.health_timeout;
    std::optional<KeyDigest> key;
    std::string failure;
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) {
            failure = "health probe timed out after " + seconds_text(options_.health_timeout);
            break;
        }
        if (child->exited()) {
            failure = "quarn-voice exited during start-up";
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                          std::chrono::milliseconds(500);
        auto probe = [base, token, timeout = std::min(left, options_.request_timeout)] {
            return probe_health(base, token, timeout);
        };
        auto probed = co_await common::async::spawn_blocking_expected(std::move(probe));
        if (probed && *probed) {
            key = **probed;
            if (key) break;
            failure = "the companion presented no TLS key";
            break;
        }
        co_await common::async::sleep_for(options_.probe_interval);
    }
    if (!key) {
        auto reap = [child = std::move(child)]() mutable { child.reset(); };
        (void)co_await common::async::spawn_blocking_expected(std::move(reap));
        co_return unexpected(fmt::format("asr-server never became healthy at {}: {}", base, failure));
    }

    SupervisedEndpoint endpoint{base, token, key};
    std::unique_ptr<platform::ManagedChild> previous;
    {
        auto inner = co_await inner_->lock();
        previous = std::move(inner->child);
        inner->child = std::move(child);
        if (inner->endpoint) forget_for_addons(*inner->endpoint);
        inner->endpoint = endpoint;
        pin_for_addons(endpoint);
    }
    if (previous) {
        auto reap = [previous = std::move(previous)]() mutable { previous.reset(); };
        (void)co_await common::async::spawn_blocking_expected(std::move(reap));
    }
    log()->info("quarn-asr-server is ready at {}", base);
    co_return endpoint;
}

Async<Status> AsrSupervisor::ensure_running(const config::AsrConfig& config) {
    auto serialised = co_await bring_up_.lock();
    const std::string base = management_base_url(config.bind_address, config.port);
    const std::optional<std::string> token = config.effective_token();
    {
        auto inner = co_await inner_->lock();
        if (inner->endpoint && inner->endpoint->base_url == base && inner->endpoint->token == token) {
            if (!inner->child || !inner->child->exited()) co_return Status{};
            // Our own child has gone: bring it up again rather than report it running.
            log()->warn("[voice] supervised quarn-asr-server exited; starting it again");
            forget_for_addons(*inner->endpoint);
            inner->endpoint.reset();
            inner->child.reset();
        }
    }

    auto attachable = co_await probe_attachable(base, token);
    if (attachable && *attachable) {
        log()->info("Attached to existing quarn-asr-server at {} (not spawned by us)", base);
        std::optional<SupervisedEndpoint> attached = SupervisedEndpoint{base, token, **attachable};
        co_await record_endpoint(std::move(attached), config);
        co_return Status{};
    }
    const std::string check =
        attachable ? std::string("the companion presented no TLS key") : attachable.error();

    auto health = [base, token, timeout = options_.request_timeout] {
        return probe_health(base, token, timeout);
    };
    auto healthy = co_await common::async::spawn_blocking_expected(std::move(health));
    if (healthy && *healthy) {
        co_return unexpected(
            fmt::format("quarn-asr-server is already running at {}, but its access-token configuration does "
                        "not match this "
                        "server: {}",
                        base, check));
    }

    auto spawned = co_await spawn_child(config, base, token);
    if (!spawned)
        co_return unexpected(fmt::format("Failed to start quarn-asr-server at {}:{}: {}", config.bind_address,
                                         config.port, spawned.error()));
    std::optional<SupervisedEndpoint> started = std::move(*spawned);
    co_await record_endpoint(std::move(started), config);
    co_return Status{};
}

Async<void> AsrSupervisor::stop() {
    std::optional<SupervisedEndpoint> endpoint;
    std::unique_ptr<platform::ManagedChild> child;
    {
        auto inner = co_await inner_->lock();
        endpoint = std::move(inner->endpoint);
        inner->endpoint.reset();
        child = std::move(inner->child);
    }
    if (endpoint) {
        forget_for_addons(*endpoint);
        auto [host, port] = host_and_port(endpoint->base_url);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        if (host == "localhost" || host == "127.0.0.1" || host == "::1") {
            CompanionRequest request{"POST", endpoint->base_url + "/v1/shutdown", endpoint->token,
                                     options_.shutdown_timeout, endpoint->key};
            auto send = [request = std::move(request)] { return companion_request(request); };
            auto sent = co_await common::async::spawn_blocking_expected(std::move(send));
            if (!sent) {
                log()->debug("Voice API shutdown request failed: {}", sent.error().message);
            } else if (!*sent) {
                if ((*sent).error().kind == CompanionError::Kind::Timeout)
                    log()->debug("Voice API shutdown request timed out");
                else
                    log()->debug("Voice API shutdown request failed: {}", (*sent).error().text);
            } else if (is_2xx((*sent)->status)) {
                log()->info("Requested local quarn-asr-server shutdown via Voice API");
            } else {
                log()->warn("Voice API shutdown request was rejected status={}", (*sent)->status);
            }
        }
    }
    if (child) {
        auto reap = [child = std::move(child)]() mutable { child.reset(); };
        (void)co_await common::async::spawn_blocking_expected(std::move(reap));
        log()->info("Stopped supervised quarn-asr-server child");
    }
    std::unique_lock lock(applied_mutex_);
    applied_.reset();
}

Async<runtime::VoiceServiceState> AsrSupervisor::model_status() {
    std::optional<SupervisedEndpoint> endpoint;
    {
        auto inner = co_await inner_->lock();
        endpoint = inner->endpoint;
    }
    if (!endpoint) co_return trayicon::VoiceIdle{};
    auto response = co_await call(*endpoint, "GET", "/v1/model/status", options_.request_timeout);
    if (!response) co_return trayicon::VoiceIdle{};
    co_return model_state_from_reply(response->status, response->body);
}

}  // namespace quarn::server::voice
