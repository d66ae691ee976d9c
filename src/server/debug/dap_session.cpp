#include "server/debug/dap_session.hpp"

#include <pwd.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <boost/json/value.hpp>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "common/async/channel.hpp"
#include "common/async/task.hpp"
#include "common/logging.hpp"
#include "common/unicode_trim.hpp"
#include "core/protocol/messages.hpp"
#include "server/debug/child_process.hpp"
#include "server/debug/dap_codec.hpp"

namespace quarn::server::debug {

namespace protocol = core::protocol;
namespace bj = boost::json;
using core::json::Value;
using Queue = common::async::UnboundedSender<Value>;

namespace {

auto log() {
    static auto logger = common::logger_for("quarn_server::debug::dap");
    return logger;
}

// This machine's CodeLLDB build, named in the missing-adapter text.
#if defined(__aarch64__)
constexpr std::string_view kCodelldbBuild = "codelldb-linux-arm64";
#else
constexpr std::string_view kCodelldbBuild = "codelldb-linux-x64";
#endif

// The terminal sessions' adapter queues. An entry belongs to the session that registered it: a newer
// launch for the same terminal session replaces it, and the older one's end leaves the newer entry.
class Registry {
public:
    void put(core::SessionId session, Queue queue) {
        std::lock_guard lock(mutex_);
        entries_.insert_or_assign(session, std::move(queue));
    }
    std::optional<Queue> find(core::SessionId session) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(session);
        if (it == entries_.end()) return std::nullopt;
        return it->second;
    }
    void remove_own(core::SessionId session, const Queue& own) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(session);
        if (it != entries_.end() && it->second.same_channel(own)) entries_.erase(it);
    }

private:
    std::mutex mutex_;
    std::map<core::SessionId, Queue> entries_;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

std::optional<std::string> home_folder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return std::string(home);
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr)
        return std::string(entry->pw_dir);
    return std::nullopt;
}

bool is_blank(std::string_view text) {
    return common::trim_unicode_whitespace(text).empty();
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The text under `key` of an object, when it is text.
std::optional<std::string_view> text_at(const bj::value& value, std::string_view key) {
    const auto* object = value.if_object();
    if (!object) return std::nullopt;
    const auto* found = object->if_contains(key);
    if (!found || !found->is_string()) return std::nullopt;
    return std::string_view(found->get_string());
}

Value request(std::int64_t seq, std::string_view command, bj::object arguments) {
    bj::object message;
    message["seq"] = seq;
    message["type"] = "request";
    message["command"] = command;
    message["arguments"] = std::move(arguments);
    return Value(bj::value(std::move(message)));
}

// One adapter session: the adapter, its queue, and the two handshake flags.
struct Session {
    DapLaunch launch;
    std::string id;  // the terminal session's short form
    Queue queue;
    bool launch_sent = false;
    bool configuration_done_sent = false;
};

// Reacts to one adapter message: requests 2 and 3 once each, then the relay. An error when a request
// could not be queued.
Async<quarn::expected<void, ChainError>> handle_message(Session& s, Value message) {
    log()->info("[debug][dap] <- adapter session={} launch={} message={}", s.id, s.launch.config.name,
                message.to_text());
    const bj::value& v = message.get();
    const auto type = text_at(v, "type");
    if (type == "response" && text_at(v, "command") == "initialize" && !s.launch_sent) {
        if (!s.queue.send(launch_request(s.launch.config, s.launch.cwd)))
            co_return quarn::unexpected(ChainError("Failed to queue launch DAP request for " + s.id));
        s.launch_sent = true;
    }
    if (type == "event" && text_at(v, "event") == "initialized" && !s.configuration_done_sent) {
        if (!s.queue.send(configuration_done_request()))
            co_return quarn::unexpected(
                ChainError("Failed to queue configurationDone DAP request for " + s.id));
        s.configuration_done_sent = true;
    }
    auto relaying =
        relay_dap_message(s.launch.broadcast, s.launch.session, s.launch.config.name, std::move(message));
    co_await std::move(relaying);
    co_return quarn::expected<void, ChainError>{};
}

// Writes the queue to the adapter until every sender is gone or a write fails; closing the pipe then
// closes the adapter's input.
Async<void> run_writer(std::unique_ptr<AsyncPipe> input, common::async::Receiver<Value> queue, std::string id,
                       std::string launch_name) {
    while (auto value = co_await queue.receive()) {
        const std::string text = value->to_text();
        log()->info("[debug][dap] -> adapter session={} launch={} message={}", id, launch_name, text);
        const std::string framed = encode_dap_message(*value);
        auto written = co_await input->write_all(framed);
        if (!written) {
            log()->warn("[debug][dap] write failed session={} launch={} error={}", id, launch_name,
                        written.error());
            break;
        }
    }
    input->close();
}

}  // namespace

std::string codelldb_adapter_path(std::string_view home) {
    return (std::filesystem::path(home) / ".ostrelterminal" / "extensions" / "codelldb" / "adapter" /
            "codelldb")
        .string();
}

std::string missing_adapter_text(std::string_view path) {
    return fmt::format(
        "CodeLLDB adapter not found at {}. Install {} under ~/.ostrelterminal/extensions first.", path,
        kCodelldbBuild);
}

Value initialize_request() {
    bj::object arguments;
    arguments["clientID"] = "ostrel-terminal";
    arguments["clientName"] = "Ostrel Terminal";
    arguments["adapterID"] = "lldb";
    arguments["pathFormat"] = "path";
    arguments["linesStartAt1"] = true;
    arguments["columnsStartAt1"] = true;
    arguments["supportsVariableType"] = true;
    arguments["supportsVariablePaging"] = true;
    arguments["supportsRunInTerminalRequest"] = false;
    return request(1, "initialize", std::move(arguments));
}

Value launch_request(const core::DebugLaunchConfig& config, std::string_view cwd) {
    const bool attach = equals_ignoring_ascii_case(common::trim_unicode_whitespace(config.request), "attach");
    bj::object arguments;
    arguments["name"] = config.name;
    arguments["type"] = "lldb";
    arguments["request"] =
        is_blank(config.request) ? std::string_view("launch") : std::string_view(config.request);
    if (!is_blank(config.program)) arguments["program"] = config.program;
    bj::array args;
    for (const auto& arg : config.args)
        args.emplace_back(arg);
    arguments["args"] = std::move(args);
    arguments["cwd"] = config.cwd ? std::string_view(*config.cwd) : cwd;
    if (!config.env.empty()) {
        bj::object env;
        for (const auto& [key, value] : config.env)
            env[key] = value;
        arguments["env"] = std::move(env);
    }
    arguments["stopOnEntry"] = false;
    return request(2, attach ? "attach" : "launch", std::move(arguments));
}

Value configuration_done_request() {
    return request(3, "configurationDone", bj::object());
}

quarn::expected<void, ChainError> forward_to_adapter(core::SessionId session, Value message) {
    auto queue = registry().find(session);
    if (!queue) return quarn::unexpected(ChainError("No active DAP session for " + session.short_string()));
    if (!queue->send(std::move(message)))
        return quarn::unexpected(ChainError("DAP session for " + session.short_string() + " is closed"));
    return {};
}

Async<void> relay_dap_message(const Broadcast& broadcast, core::SessionId session,
                              const std::string& launch_name, Value message) {
    if (!broadcast) co_return;
    const bj::value& v = message.get();
    if (text_at(v, "type") == "event" && text_at(v, "event") == "output") {
        if (const auto* body = v.is_object() ? v.as_object().if_contains("body") : nullptr) {
            if (auto output = text_at(*body, "output")) {
                protocol::Message out =
                    protocol::DebugOutput{session, launch_name, "stdout", std::string(*output)};
                auto sending = broadcast(std::move(out));
                co_await std::move(sending);
            }
        }
    }
    protocol::Message dap = protocol::DebugDap{session, launch_name, std::move(message)};
    auto sending = broadcast(std::move(dap));
    co_await std::move(sending);
}

Async<quarn::expected<void, ChainError>> start_codelldb(DapLaunch launch) {
    Session s{std::move(launch), {}, {}};
    s.id = s.launch.session.short_string();
    const std::string& name = s.launch.config.name;

    const auto home = home_folder();
    if (!home) co_return quarn::unexpected(ChainError("Failed to resolve home directory"));
    const std::string adapter = codelldb_adapter_path(*home);
    std::error_code missing;
    if (!std::filesystem::exists(adapter, missing))
        co_return quarn::unexpected(ChainError(missing_adapter_text(adapter)));
    log()->info("[debug][dap] starting codelldb session={} launch={} adapter={} cwd={}", s.id, name, adapter,
                s.launch.cwd);

    const auto executor = co_await boost::asio::this_coro::executor;
    session::PipeOptions options;
    options.cwd = s.launch.root;
    options.pipe_stdin = true;
    auto spawned = ChildProcess::spawn(executor, adapter, {}, options);
    if (!spawned)
        co_return quarn::unexpected(
            ChainError("Failed to spawn CodeLLDB adapter " + adapter, spawned.error()));
    ChildProcess child = std::move(*spawned);
    auto input = child.take_stdin();
    if (!input) co_return quarn::unexpected(ChainError("CodeLLDB stdin unavailable"));
    auto output = child.take_stdout();
    if (!output) co_return quarn::unexpected(ChainError("CodeLLDB stdout unavailable"));

    auto [queue, receiver] = common::async::make_unbounded_channel<Value>();
    s.queue = std::move(queue);
    registry().put(s.launch.session, s.queue);
    auto writer =
        common::async::spawn(executor, run_writer(std::move(input), std::move(receiver), s.id, name));

    if (auto errors = child.take_stderr()) {
        auto pump = [](std::unique_ptr<AsyncPipe> pipe, Broadcast broadcast, core::SessionId session,
                       std::string launch_name) -> Async<void> {
            auto emit = [&](std::string text) -> Async<void> {
                protocol::Message out =
                    protocol::DebugOutput{session, launch_name, "stderr", std::move(text)};
                if (broadcast) {
                    auto sending = broadcast(std::move(out));
                    co_await std::move(sending);
                }
            };
            auto pumping = pump_lines(*pipe, emit);
            co_await std::move(pumping);
        };
        common::async::spawn(executor, pump(std::move(errors), s.launch.broadcast, s.launch.session, name));
    }

    // Ends the session: the entry (if still ours) and our sender go, the writer finishes what is queued
    // and closes the adapter's input, and the adapter is reaped.
    auto finish = [&]() -> Async<quarn::expected<int, std::string>> {
        registry().remove_own(s.launch.session, s.queue);
        s.queue = Queue();
        (void)co_await writer.join();
        auto waited = co_await child.wait();
        co_return waited;
    };

    std::optional<ChainError> failure;
    if (!s.queue.send(initialize_request())) {
        failure = ChainError("Failed to queue initialize DAP request for " + s.id);
    } else {
        DapReader reader;
        std::vector<char> buffer(65536);
        bool reading = true;
        while (reading && !failure) {
            auto next = reader.next();
            switch (next.kind) {
                case DapReader::Next::Kind::Message: {
                    auto handling = handle_message(s, std::move(next.message));
                    auto handled = co_await std::move(handling);
                    if (!handled) failure = handled.error();
                    break;
                }
                case DapReader::Next::Kind::NeedMore: {
                    auto n = co_await output->read_some(buffer);
                    if (!n) {
                        log()->warn("[debug][dap] read failed session={} launch={} error={}", s.id, name,
                                    n.error());
                        reading = false;
                    } else if (*n == 0) {
                        reader.finish();
                    } else {
                        reader.feed(std::string_view(buffer.data(), *n));
                    }
                    break;
                }
                case DapReader::Next::Kind::End:
                    log()->warn("[debug][dap] adapter stdout closed session={} launch={}", s.id, name);
                    reading = false;
                    break;
                case DapReader::Next::Kind::Error:
                    log()->warn("[debug][dap] read failed session={} launch={} error={}", s.id, name,
                                next.error->chain());
                    reading = false;
                    break;
            }
        }
    }
    output.reset();

    auto ending = finish();
    auto waited = co_await std::move(ending);
    if (failure) co_return quarn::unexpected(*failure);
    if (!waited) co_return quarn::unexpected(ChainError("Failed to wait for CodeLLDB", waited.error()));
    log()->info("[debug][dap] codelldb exited session={} launch={} status={}", s.id, name,
                exit_status_text(*waited));
    co_return quarn::expected<void, ChainError>{};
}

}  // namespace quarn::server::debug
