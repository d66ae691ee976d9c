#pragma once
// AsrSupervisor: the server's one relationship with the speech-recognition companion `quarn-voice`. It
// attaches to a companion already answering at the configured address when its access-token mode
// matches, else starts one as a child and waits until it answers, records the endpoint for the rest of
// the server (the voice addon, the Web UI), reports its model state and stops it.
//
// The companion's certificate is its own: the first successful TLS connection to an endpoint this
// supervisor records pins the SHA-256 of its public key. Every later request of the supervisor, of the
// addon HTTP client (through its loopback pin table) and of the Web UI's proxy (pinned_key) checks it;
// a changed key drops the endpoint ("speech companion identity changed"), and stop forgets the pin.
//
// Bring-ups are serialised, so overlapping ensure_running calls start one child. A managed child that
// has exited is noticed by the next ensure_running and brought up again; an attached companion is
// trusted until stop.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/mutex.hpp"
#include "server/config/types.hpp"
#include "server/runtime/services.hpp"
#include "server/voice/companion_http.hpp"

namespace quarn::server::platform {
class ManagedChild;
}

namespace quarn::server::voice {

inline constexpr std::string_view kCompanionProgram = "quarn-voice";
inline constexpr std::string_view kDefaultCompanionBase = "https://127.0.0.1:8398";

struct SupervisedEndpoint {
    std::string base_url;  // "https://127.0.0.1:8398", no trailing slash
    std::optional<std::string> token;
    std::optional<KeyDigest> key;  // the pinned public key
};

// "https://" + host + ":" + port; the wildcard addresses become 127.0.0.1, a bare IPv6 literal gets
// brackets.
std::string management_base_url(std::string_view host, std::uint16_t port);
// The companion program next to the running server, else under $HOME/.ostrelterminal/bin/.
expected<std::string, std::string> asr_server_binary_path();
// The companion's arguments for a configuration and an effective token.
std::vector<std::string> companion_arguments(const config::AsrConfig& config,
                                             const std::optional<std::string>& token);
// A /v1/model/status reply as the menu and the Web UI show it.
runtime::VoiceServiceState model_state_from_reply(long status, std::string_view body);

// A request of the Web UI's routes for the companion: a path below its base URL, and a body with its
// content type for POST and PUT.
struct CompanionCall {
    std::string method;
    std::string path;
    std::string body;
    std::optional<std::string> content_type;
};

class AsrSupervisor final : public runtime::SpeechSupervisorService {
public:
    struct Options {
        std::chrono::milliseconds health_timeout = std::chrono::seconds(30);
        std::chrono::milliseconds probe_interval = std::chrono::milliseconds(200);
        std::chrono::milliseconds shutdown_timeout = std::chrono::seconds(3);
        std::chrono::milliseconds request_timeout = std::chrono::seconds(180);
    };
    AsrSupervisor();
    explicit AsrSupervisor(Options options);
    ~AsrSupervisor() override;

    Async<runtime::Status> ensure_running(const config::AsrConfig& config) override;
    Async<void> stop() override;
    // The recorded base URL.
    Async<std::optional<std::string>> endpoint() override;
    Async<runtime::VoiceServiceState> model_status() override;
    std::optional<config::AsrConfig> supervised_config() override;

    Async<std::optional<std::string>> bearer_token();
    // The recorded base URL (else the default one) followed by `path`.
    Async<std::string> url_for(std::string path);
    // "sha256//<base64>" of the recorded endpoint's key, for requests made elsewhere.
    Async<std::optional<std::string>> pinned_key();
    Async<void> record_endpoint(std::optional<SupervisedEndpoint> endpoint, const config::AsrConfig& config);
    // `request` sent to the recorded companion with its token and pinned key. Nothing goes to an
    // address this supervisor has not recorded: without one the answer is a transport error.
    Async<expected<CompanionResponse, CompanionError>> forward(const CompanionCall& request);

    // The recorded endpoint with its pinned key, for connections made elsewhere. A companion recorded
    // without a key is probed first and the key it shows is pinned.
    Async<expected<SupervisedEndpoint, std::string>> pinned_endpoint();

    // For tests: the child's process id, when this supervisor started one that is recorded.
    std::optional<pid_t> managed_pid();

private:
    struct Inner;
    // The companion's answer to one request to the recorded (or given) endpoint; an identity change
    // drops the recorded endpoint.
    Async<expected<CompanionResponse, CompanionError>> call(const SupervisedEndpoint& endpoint,
                                                            std::string method, std::string path,
                                                            std::chrono::milliseconds timeout);
    Async<expected<CompanionResponse, CompanionError>> send(const std::string& base_url,
                                                            const CompanionRequest& request);
    Async<expected<std::optional<KeyDigest>, std::string>> probe_attachable(
        const std::string& base, const std::optional<std::string>& token);
    Async<expected<SupervisedEndpoint, std::string>> spawn_child(const config::AsrConfig& config,
                                                                 const std::string& base,
                                                                 const std::optional<std::string>& token);
    Async<void> drop_changed_identity(const std::string& base_url);

    Options options_;
    common::async::AsyncMutex<std::monostate> bring_up_;
    std::unique_ptr<common::async::AsyncMutex<Inner>> inner_;
    mutable std::shared_mutex applied_mutex_;
    std::optional<config::AsrConfig> applied_;
};

// The health probe: GET base + "/health"; a 2xx with a readable body is healthy. The key the peer
// presented, when it checked none.
expected<std::optional<KeyDigest>, std::string> probe_health(
    const std::string& base, const std::optional<std::string>& token, std::chrono::milliseconds timeout,
    const std::optional<KeyDigest>& pin = std::nullopt);

}  // namespace quarn::server::voice
