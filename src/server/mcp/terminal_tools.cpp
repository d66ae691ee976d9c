#include "server/mcp/terminal_tools.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdint>
#include <optional>

#include "common/async/channel.hpp"
#include "common/async/timer.hpp"
#include "common/unicode_trim.hpp"
#include "core/json/document.hpp"
#include "server/mcp/key_names.hpp"
#include "server/mcp/registry.hpp"
#include "server/mcp/schema.hpp"
#include "server/mcp/tool_table.hpp"
#include "server/session/session_manager.hpp"

namespace quarn::server::mcp {

namespace json = core::json;

// ---- Parameter records ------------------------------------------------------------------------------

struct TerminalIdParams {
    std::string terminal_id;
};
QUARN_DESCRIBE(TerminalIdParams, (terminal_id))
QUARN_JSON_RECORD(TerminalIdParams, json::plain)

struct GetScreenParams {
    std::string terminal_id;
    std::optional<bool> include_scrollback;  // published, but the screen text never includes it
};
QUARN_DESCRIBE(GetScreenParams, (terminal_id, include_scrollback))
QUARN_JSON_RECORD(GetScreenParams, json::plain)

struct GetScrollbackParams {
    std::string terminal_id;
    std::optional<std::uint64_t> max_lines;
};
QUARN_DESCRIBE(GetScrollbackParams, (terminal_id, max_lines))
QUARN_JSON_RECORD(GetScrollbackParams, json::plain)

struct SendInputParams {
    std::string terminal_id;
    std::string text;
};
QUARN_DESCRIBE(SendInputParams, (terminal_id, text))
QUARN_JSON_RECORD(SendInputParams, json::plain)

struct SendCommandParams {
    std::string terminal_id;
    std::string command;
};
QUARN_DESCRIBE(SendCommandParams, (terminal_id, command))
QUARN_JSON_RECORD(SendCommandParams, json::plain)

struct SendKeysParams {
    std::string terminal_id;
    std::string keys;
};
QUARN_DESCRIBE(SendKeysParams, (terminal_id, keys))
QUARN_JSON_RECORD(SendKeysParams, json::plain)

struct ResizeTerminalParams {
    std::string terminal_id;
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
};
QUARN_DESCRIBE(ResizeTerminalParams, (terminal_id, rows, cols))
QUARN_JSON_RECORD(ResizeTerminalParams, json::plain)

struct WaitForPromptParams {
    std::string terminal_id;
    std::optional<std::uint64_t> timeout_ms;
};
QUARN_DESCRIBE(WaitForPromptParams, (terminal_id, timeout_ms))
QUARN_JSON_RECORD(WaitForPromptParams, json::plain)

namespace {

namespace bj = boost::json;
using session::SessionManager;

constexpr std::string_view kInstructions =
    "Exposes terminal sessions. Use list_terminals to discover IDs, get_screen to read the visible screen, "
    "send_input/send_keys to type, get_scrollback for history, clear_screen to blank the screen and "
    "scrollback, resize_terminal to resize, wait_for_prompt to block until idle, and get_terminal_info for "
    "metadata. Live screen streaming via terminal://<id>/screen/live is not yet wired (Phase 1.5).";

RpcError not_found() {
    return RpcError{rpc_code::kInvalidParams, "terminal not found"};
}

RpcError session_failure(const session::SessionError& error) {
    // A missing session names its id in the id's own debug form.
    if (error.kind == session::SessionError::Kind::SessionNotFound)
        return RpcError{rpc_code::kInternalError, "SessionNotFound(SessionId(" + error.detail + "))"};
    return RpcError{rpc_code::kInternalError, error.debug()};
}

std::string lower_unicode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        utf8proc_int32_t c = 0;
        const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                        static_cast<utf8proc_ssize_t>(text.size() - i), &c);
        if (n <= 0) {
            out += text[i++];
            continue;
        }
        std::array<utf8proc_uint8_t, 4> bytes{};
        const auto written = utf8proc_encode_char(utf8proc_tolower(c), bytes.data());
        out.append(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(written));
        i += static_cast<std::size_t>(n);
    }
    return out;
}

std::string_view app_status_name(core::SessionAppStatus status) {
    switch (status) {
        case core::SessionAppStatus::None:
            return "none";
        case core::SessionAppStatus::Idle:
            return "idle";
        case core::SessionAppStatus::Busy:
            return "busy";
        case core::SessionAppStatus::Selection:
            return "selection";
        case core::SessionAppStatus::ConfirmingNormal:
            return "confirmingnormal";
        case core::SessionAppStatus::ConfirmingSpecial:
            return "confirmingspecial";
    }
    return "none";
}

std::string_view os_name(core::SessionTerminalOs os) {
    switch (os) {
        case core::SessionTerminalOs::Windows:
            return "windows";
        case core::SessionTerminalOs::Linux:
            return "linux";
        case core::SessionTerminalOs::Macos:
            return "macos";
    }
    return "linux";
}

// The visible screen as logical lines: soft-wrapped rows joined, blank lines dropped, indented lines
// joined to the line before them.
std::string screen_text(const emulator::Terminal& terminal) {
    const bool alternate = terminal.alt_screen();
    const std::size_t rows = terminal.rows();
    std::vector<std::string> kept;
    std::string line;
    for (std::size_t r = 0; r < rows; ++r) {
        line.clear();
        terminal.append_text(line, alternate ? terminal.alt_row(r) : terminal.main_row(r));
        while ((alternate ? terminal.alt_row_wrapped(r) : terminal.main_row_wrapped(r)) && r + 1 < rows) {
            ++r;
            terminal.append_text(line, alternate ? terminal.alt_row(r) : terminal.main_row(r));
        }
        // Blank cells read as spaces: they go first, a byte at a time, before the trim that decodes.
        std::string_view shown = line;
        while (!shown.empty() && shown.back() == ' ')
            shown.remove_suffix(1);
        const std::string_view trimmed = common::trim_unicode_whitespace_end(shown);
        if (!trimmed.empty()) kept.emplace_back(trimmed);
    }
    std::vector<std::string> joined;
    for (auto& text : kept) {
        if (!joined.empty() && text.front() == ' ') {
            const std::string_view rest = common::trim_unicode_whitespace(text);
            joined.back() += ' ';
            joined.back() += rest;
        } else {
            joined.push_back(std::move(text));
        }
    }
    std::string out;
    for (const auto& text : joined) {
        out += text;
        out += '\n';
    }
    return out;
}

bj::value success() {
    bj::object record;
    record["success"] = true;
    return structured_result(std::move(record));
}

common::async::Clock::time_point deadline_after(std::uint64_t ms) {
    using Clock = common::async::Clock;
    const auto now = Clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    if (ms >= static_cast<std::uint64_t>(room.count())) return Clock::time_point::max();
    return now + std::chrono::milliseconds(ms);
}

// Whether a line of the screen ends as a shell's prompt does before anything is typed at it.
bool looks_like_prompt(std::string_view line) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
        line.remove_suffix(1);
    return !line.empty() && std::string_view("$#%>").find(line.back()) != std::string_view::npos;
}

// How wait_for_prompt reads a session at one poll.
struct PromptWatch {
    // The raw output's end at the previous poll, and for how many polls in a row it has not moved.
    std::optional<std::uint64_t> output_end;
    int quiet_polls = 0;

    // An app the observer follows through its addon answers for itself: ready unless busy. Otherwise
    // the shell is ready at the prompt that follows the latest line-ending input: the prompt mark of its
    // integration, or, without one, a screen that shows a prompt on the cursor's line after output that
    // came since that input and has stopped for a moment.
    bool ready(const session::Session& session) {
        const std::uint64_t end = session.raw_history.end_offset();
        quiet_polls = output_end == end ? quiet_polls + 1 : 0;
        output_end = end;
        if (session.app_status != core::SessionAppStatus::None)
            return session.app_status != core::SessionAppStatus::Busy;
        if (session.shell_integration && session.observer)
            return session.prompt_after_submits >= session.submitted_lines;
        const bool answered = session.submitted_lines == 0 || end > session.output_at_last_submit;
        return answered && quiet_polls >= 2 && looks_like_prompt(session.terminal.current_line_text());
    }
};

class ToolRun {
public:
    explicit ToolRun(std::shared_ptr<SessionManager> sessions) : sessions_(std::move(sessions)) {}

    Async<ToolOutcome> list_terminals(NoArguments) {
        auto listed = co_await sessions_->list_sessions();
        bj::array terminals;
        if (listed) {
            for (const auto& info : *listed)
                terminals.push_back(terminal_info_from_session_info(info));
        }
        bj::object record;
        record["terminals"] = std::move(terminals);
        co_return structured_result(std::move(record));
    }

    Async<ToolOutcome> get_terminal_info(const TerminalIdParams& params) {
        auto id = parse_session_id(params.terminal_id);
        if (!id) co_return unexpected(id.error());
        auto listed = co_await sessions_->list_sessions();
        if (listed) {
            for (const auto& info : *listed) {
                if (info.id == *id) co_return structured_result(terminal_info_from_session_info(info));
            }
        }
        co_return unexpected(not_found());
    }

    Async<ToolOutcome> get_screen(const GetScreenParams& params) {
        auto id = parse_session_id(params.terminal_id);
        if (!id) co_return unexpected(id.error());
        auto shared = co_await sessions_->get_session(*id);
        if (!shared) co_return unexpected(not_found());
        std::string text;
        std::size_t cursor_row = 0;
        std::size_t cursor_col = 0;
        std::uint16_t rows = 0;
        std::uint16_t cols = 0;
        {
            auto guard = co_await (*shared)->lock();
            const emulator::Terminal& terminal = guard->terminal;
            text = screen_text(terminal);
            cursor_row = terminal.cursor_row();
            cursor_col = terminal.cursor_col();
            rows = terminal.rows();
            cols = terminal.cols();
        }
        const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
        const auto seconds =
            std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
        bj::object cursor;
        cursor["row"] = static_cast<std::uint64_t>(cursor_row);
        cursor["col"] = static_cast<std::uint64_t>(cursor_col);
        bj::object size;
        size["rows"] = rows;
        size["cols"] = cols;
        bj::object record;
        record["text"] = std::move(text);
        record["cursor"] = std::move(cursor);
        record["size"] = std::move(size);
        record["timestamp"] = "unix:" + std::to_string(seconds);
        co_return structured_result(std::move(record));
    }

    Async<ToolOutcome> get_scrollback(const GetScrollbackParams& params) {
        auto id = parse_session_id(params.terminal_id);
        if (!id) co_return unexpected(id.error());
        const std::size_t wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(params.max_lines.value_or(200), 1000));
        auto shared = co_await sessions_->get_session(*id);
        if (!shared) co_return unexpected(not_found());
        bj::array lines;
        std::size_t start = 0;
        {
            auto guard = co_await (*shared)->lock();
            const emulator::Terminal& terminal = guard->terminal;
            const std::size_t total = terminal.line_count();
            start = wanted > total ? 0 : total - wanted;
            std::vector<emulator::Cell> cells;
            std::string text;
            for (std::size_t index = start; index < total; ++index) {
                text.clear();
                if (terminal.read_line(index, cells)) terminal.append_text(text, cells);
                lines.emplace_back(text);
            }
        }
        bj::object record;
        record["lines"] = std::move(lines);
        record["start_line"] = static_cast<std::uint64_t>(start);
        co_return structured_result(std::move(record));
    }

    Async<ToolOutcome> write(const std::string& terminal_id, std::string bytes) {
        auto id = parse_session_id(terminal_id);
        if (!id) co_return unexpected(id.error());
        auto written =
            co_await sessions_->forward_input(*id, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        if (!written) co_return unexpected(session_failure(written.error()));
        co_return success();
    }

    Async<ToolOutcome> send_input(SendInputParams params) {
        co_return co_await write(params.terminal_id, std::move(params.text));
    }

    Async<ToolOutcome> send_command(const SendCommandParams& params) {
        co_return co_await write(params.terminal_id, params.command + '\r');
    }

    Async<ToolOutcome> send_keys(const SendKeysParams& params) {
        auto bytes = key_name_to_bytes(params.keys);
        if (!bytes) co_return unexpected(RpcError{rpc_code::kInvalidParams, "unknown key: " + params.keys});
        co_return co_await write(params.terminal_id, std::move(*bytes));
    }

    Async<ToolOutcome> resize_terminal(const ResizeTerminalParams& params) {
        auto id = parse_session_id(params.terminal_id);
        if (!id) co_return unexpected(id.error());
        if (params.rows < 1 || params.rows > kMaxResizeCells || params.cols < 1 ||
            params.cols > kMaxResizeCells)
            co_return unexpected(
                RpcError{rpc_code::kInvalidParams, "rows and cols must be between 1 and 1000"});
        // A sender of its own, so that no viewer's size entry is touched.
        auto channel = common::async::make_unbounded_channel<core::protocol::Message>();
        auto resized =
            co_await sessions_->resize_session(*id, std::move(channel.first), params.rows, params.cols);
        if (!resized) co_return unexpected(session_failure(resized.error()));
        co_return success();
    }

    Async<ToolOutcome> wait_for_prompt(const WaitForPromptParams& params) {
        auto id = parse_session_id(params.terminal_id);
        if (!id) co_return unexpected(id.error());
        const auto deadline = deadline_after(params.timeout_ms.value_or(10000));
        PromptWatch watch;
        for (;;) {
            auto shared = co_await sessions_->get_session(*id);
            if (!shared) co_return unexpected(not_found());
            {
                auto guard = co_await (*shared)->lock();
                if (watch.ready(*guard)) co_return wait_result(true, guard->terminal.current_line_text());
            }
            if (common::async::Clock::now() >= deadline) {
                auto guard = co_await (*shared)->lock();
                co_return wait_result(false, guard->terminal.current_line_text());
            }
            co_await common::async::sleep_for(std::chrono::milliseconds(100));
        }
    }

    Async<ToolOutcome> clear_screen(const TerminalIdParams& params) {
        auto id = parse_session_id(params.terminal_id);
        if (!id) co_return unexpected(id.error());
        auto shared = co_await sessions_->get_session(*id);
        if (!shared)
            co_return unexpected(session_failure(session::SessionError::session_not_found(id->to_string())));
        bool uart = false;
        std::vector<common::async::UnboundedSender<core::SessionId>> listeners;
        {
            auto guard = co_await (*shared)->lock();
            uart = guard->is_uart();
            listeners = guard->output_watchers;
        }
        if (uart) {
            auto cleared = co_await sessions_->clear_session_screen(*id);
            if (!cleared) co_return unexpected(session_failure(cleared.error()));
        } else {
            auto guard = co_await (*shared)->lock();
            guard->terminal.process(std::string_view("\x1b[H\x1b[2J\x1b[3J"));
            guard->recent_output_lines.clear();
            guard->line_collector.reset();
        }
        for (auto& listener : listeners)
            (void)listener.send(*id);
        co_return success();
    }

private:
    static bj::value wait_result(bool ready, std::string last_line) {
        bj::object record;
        record["ready"] = ready;
        record["last_line"] = std::move(last_line);
        return structured_result(std::move(record));
    }

    std::shared_ptr<SessionManager> sessions_;
};

// The checks of a call that need nothing but its arguments, in the order the tool makes them.
template <class Params>
std::optional<ToolOutcome> check_terminal_id(const Params& params) {
    if (auto parsed = parse_session_id(params.terminal_id); !parsed)
        return ToolOutcome(unexpected(parsed.error()));
    return std::nullopt;
}

std::optional<ToolOutcome> check_keys(const SendKeysParams& params) {
    if (!key_name_to_bytes(params.keys))
        return ToolOutcome(unexpected(RpcError{rpc_code::kInvalidParams, "unknown key: " + params.keys}));
    return check_terminal_id(params);
}

using TerminalTool = Tool<ToolRun>;

template <class Params, auto Run, auto Check = &check_terminal_id<Params>>
constexpr TerminalTool terminal_tool(ToolEntry entry) {
    return tool<ToolRun, Params, Run, Check>(entry);
}

// In registration order; tools/list sorts them by name.
constexpr std::array<TerminalTool, 10> kTools{{
    tool<ToolRun, NoArguments, &ToolRun::list_terminals>(
        {"list_terminals", "List all open terminal sessions.", "", "TerminalList"}),
    terminal_tool<TerminalIdParams, &ToolRun::get_terminal_info>(
        {"get_terminal_info", "Get details (title, cwd, app status) of one terminal.", "TerminalIdParams",
         "TerminalInfo"}),
    terminal_tool<GetScreenParams, &ToolRun::get_screen>(
        {"get_screen", "Get the current visible screen text of a terminal, with cursor position and size.",
         "GetScreenParams", "ScreenResult"}),
    terminal_tool<GetScrollbackParams, &ToolRun::get_scrollback>(
        {"get_scrollback", "Get recent scrollback history lines from a terminal.", "GetScrollbackParams",
         "ScrollbackResult"}),
    terminal_tool<TerminalIdParams, &ToolRun::clear_screen>(
        {"clear_screen",
         "Clear a terminal's screen buffer: blank the visible screen and purge scrollback history (like the "
         "`clear` command). The session itself keeps running — useful to drop stale output before capturing "
         "fresh screen content with get_screen.",
         "TerminalIdParams", "Success"}),
    terminal_tool<SendInputParams, &ToolRun::send_input>(
        {"send_input",
         "Send raw text to a terminal's PTY exactly as given (no trailing newline). Use for partial input, "
         "prompt replies (e.g. confirming with `y`), or filling in fields. To run a shell command, prefer "
         "send_command.",
         "SendInputParams", "Success"}),
    terminal_tool<SendCommandParams, &ToolRun::send_command>(
        {"send_command",
         "Execute a command line in a terminal. Appends a carriage return so the shell runs it. Use this for "
         "commands; use send_input for raw text without Enter.",
         "SendCommandParams", "Success"}),
    terminal_tool<SendKeysParams, &ToolRun::send_keys, &check_keys>(
        {"send_keys", "Send named keys (Enter, Ctrl+C, Up, etc.) to a terminal.", "SendKeysParams",
         "Success"}),
    terminal_tool<ResizeTerminalParams, &ToolRun::resize_terminal>(
        {"resize_terminal", "Resize a terminal's PTY.", "ResizeTerminalParams", "Success"}),
    terminal_tool<WaitForPromptParams, &ToolRun::wait_for_prompt>(
        {"wait_for_prompt", "Wait until the terminal is no longer busy (command finished). Polls app_status.",
         "WaitForPromptParams", "WaitResult"}),
}};

}  // namespace

bj::value terminal_info_from_session_info(const core::SessionInfo& info) {
    bj::object record;
    record["id"] = info.id.to_string();
    record["title"] = info.title;
    record["cwd"] = info.current_working_path ? bj::value(*info.current_working_path) : bj::value(nullptr);
    record["os"] = info.terminal_os ? bj::value(os_name(*info.terminal_os)) : bj::value(nullptr);
    record["app"] = lower_unicode(info.app.name);
    record["app_status"] = app_status_name(info.app_status);
    record["sequence"] = info.sequence;
    return record;
}

TerminalTools::TerminalTools(std::shared_ptr<session::SessionManager> sessions)
    : sessions_(std::move(sessions)) {}

ServerIdentity TerminalTools::identity() const {
    return ServerIdentity{std::string(kTerminalServerName), "1.0.0", std::string(kInstructions)};
}

Async<expected<bj::value, RpcError>> TerminalTools::list_tools() {
    co_return bj::value(tool_list(kTools));
}

std::optional<ToolOutcome> check_tool_arguments(const std::string& name, const bj::value& arguments) {
    const TerminalTool* row = find_tool(kTools, name);
    if (!row) return ToolOutcome(unexpected(tool_not_found()));
    return row->check(arguments);
}

Async<ToolOutcome> TerminalTools::call_tool(std::string name, bj::value arguments) {
    const TerminalTool* row = find_tool(kTools, name);
    if (!row) co_return unexpected(tool_not_found());
    ToolRun run(sessions_);
    co_return co_await row->call(run, arguments);
}

}  // namespace quarn::server::mcp
