#pragma once
// One terminal that lives in the server: its transport, its emulator with the authoritative screen, the
// raw output history, its viewers, and the bookkeeping that lists, tabs and file features read. Every
// Session is shared as a SharedSession (an async mutex around the record); whoever reads or writes a
// field holds that mutex.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async/channel.hpp"
#include "core/protocol/message.hpp"
#include "core/records/session.hpp"
#include "emulator/terminal.hpp"
#include "server/session/raw_history.hpp"
#include "server/session/services.hpp"
#include "server/session/session_io.hpp"
#include "server/session/shell_integration.hpp"

namespace quarn::server::session {

using core::SessionTerminalOs;
using core::TerminalSize;

// Turns the folder a shell reported into the session's working path: nothing for a blank or (outside
// Windows) a relative path; Windows sessions accept drive, UNC, WSL mount and home-relative forms.
std::optional<std::string> normalize_working_path(std::string_view path, std::optional<SessionTerminalOs> os);

// The text lines completed by one batch of output: each line followed by "\n" in one block (the form
// the screen log appends), and where each line starts.
struct CompletedLines {
    std::string text;
    std::vector<std::size_t> starts;

    bool empty() const { return starts.empty(); }
    std::size_t size() const { return starts.size(); }
    // Line i without its "\n".
    std::string_view line(std::size_t i) const {
        const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
        return std::string_view(text).substr(starts[i], end - starts[i] - 1);
    }
    std::vector<std::string> lines() const;
};

// Turns the rows that leave the emulator's screen into completed text lines. Rows are counted
// absolutely: the row last taken is found again by its revision after the batch, so rows the
// scrollback drops from its front (once it is full) do not stop the collection.
class CompletedLineCollector {
public:
    // Call before feeding output: notes the last row already taken.
    void before_process(const emulator::Terminal& terminal);
    // The logical lines completed since, each without trailing white space. A logical line whose last
    // row still wraps at the end of the scrollback waits for a later call. Nothing while the alternate
    // screen is shown (the rows stay and are taken later).
    CompletedLines collect(const emulator::Terminal& terminal);
    // Call around a resize: the reflow rewrites rows and their revisions, so the place is kept as a
    // count of logical lines taken.
    struct ReflowMark {
        std::size_t lines_taken = 0;
        std::optional<std::string> first_line;
    };
    ReflowMark before_reflow(const emulator::Terminal& terminal) const;
    void after_reflow(const emulator::Terminal& terminal, const ReflowMark& mark);
    // A fresh emulator.
    void reset() { *this = CompletedLineCollector{}; }
    // Counts every complete line the scrollback holds now as taken (after replaying old output).
    void skip_existing(const emulator::Terminal& terminal);

    // Absolute index of the first row not taken yet, and of the scrollback's first row.
    std::uint64_t lines_seen() const { return seen_; }
    std::uint64_t rows_dropped() const { return dropped_; }

private:
    std::uint64_t seen_ = 0;
    std::uint64_t dropped_ = 0;
    std::optional<std::uint64_t> anchor_revision_;
    std::size_t anchor_index_ = 0;
    std::vector<emulator::Cell> cells_;  // scratch row
};

// Reads the folder a shell's prompt shows on the cursor's logical line: "PS <path>>", "<path>>", or the
// last word (after any ':') before the line's last '$' or '#'. The text of the rows above the cursor's
// row is kept with their revisions, so a read after an echo costs the cursor's row and one look at each
// row above it, however long the line has grown.
class PromptPathReader {
public:
    std::optional<std::string> read(const emulator::Terminal& terminal, std::optional<SessionTerminalOs> os);
    // The text of the logical line at the cursor, as Terminal::current_line_text; valid until the next
    // call.
    std::string_view line_text(const emulator::Terminal& terminal);

private:
    // A row above the cursor's: where its text ends in text_, and the last '$' or '#' up to there.
    struct Row {
        std::uint64_t revision = 0;
        std::size_t end = 0;
        std::size_t mark = 0;
    };

    std::uint64_t instance_ = 0;
    std::vector<Row> rows_;
    std::string text_;
    std::size_t mark_ = std::string::npos;  // the last '$' or '#' of the line read last
    std::vector<emulator::Cell> cells_;     // scratch row
};

class Session {
public:
    static constexpr std::size_t kRecentOutputLineLimit = 1000;
    static constexpr std::size_t kRecentFileLimit = 100;

    Session(SessionId id, emulator::Terminal terminal, SessionIo io)
        : id(id), tab_id(id), terminal(std::move(terminal)), io(std::move(io)) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    SessionId id;
    SessionId tab_id;
    std::uint64_t sequence = 0;
    std::uint32_t group_id = 0;      // sibling group; 0 = none
    std::uint32_t tab_group_id = 0;  // user tab group; 0 = ungrouped
    emulator::Terminal terminal;
    std::string title;
    std::optional<std::string> session_name;
    std::optional<std::string> profile_id;
    std::string program;            // empty for a serial line
    std::vector<std::string> args;  // as started, with the shell integration's options
    // As the profile gave them, and whether the first start had shell integration: a respawn repeats both.
    std::vector<std::string> profile_args;
    bool shell_integration = false;
    std::string integration_nonce;  // what the shell's marks carry; empty without integration
    std::vector<std::filesystem::path> temp_paths;
    SessionIo io;
    std::uint64_t io_generation = 0;
    std::optional<SessionTerminalOs> terminal_os;
    std::optional<ShellKind> shell_kind;  // none for a serial line
    std::optional<std::string> terminal_type;
    std::optional<std::string> encoding;
    std::optional<std::string> current_working_path;
    std::optional<std::string> viewing_path;
    std::optional<std::string> git_repo_root;
    std::uint64_t viewing_path_generation = 0;
    TerminalSize size{24, 80};
    std::optional<TerminalSize> pending_resize;
    std::uint64_t resize_generation = 0;
    std::vector<Viewer> viewers;
    std::vector<std::pair<Viewer, TerminalSize>> viewer_sizes;  // least recently sized first
    std::vector<common::async::UnboundedSender<SessionId>> output_watchers;
    RawHistoryBuffer raw_history;
    std::deque<std::string> recent_output_lines;
    CompletedLineCollector line_collector;
    PromptPathReader prompt_path;
    std::vector<std::string> recent_files;  // newest first
    core::SessionApp app;
    core::SessionAppStatus app_status = core::SessionAppStatus::None;
    std::optional<std::string> app_status_summary;
    std::optional<ObserverHandle> observer;
    bool notification_enabled = true;
    bool auto_confirm_enabled = false;
    // Input that ended a line (held a carriage return or line feed), counted, and the raw output's end
    // when the latest came; the count the shell's latest prompt mark followed, as its observer saw it.
    // wait_for_prompt answers from these.
    std::uint64_t submitted_lines = 0;
    std::uint64_t output_at_last_submit = 0;
    std::uint64_t prompt_after_submits = 0;

    bool is_uart() const { return !io.is_pty(); }

    // The replay a newly attached viewer receives first: HistorySnapshot, then SessionBufferInfo.
    std::vector<core::protocol::Message> attach_messages() const;
    // Records a wanted size: the new resize generation, or nothing when the size is current and no other
    // size is pending.
    std::optional<std::uint64_t> defer_resize(std::uint16_t rows, std::uint16_t cols);
    // Moves the viewer's entry to the end of viewer_sizes with the new size; nothing without an entry.
    void update_viewer_size(const Viewer& viewer, std::uint16_t rows, std::uint16_t cols);
    void record_recent_file(const std::string& path);
    // viewing_path, else current_working_path, each only when not blank.
    std::optional<std::string> git_working_path() const;
    // git_repo_root, else git_working_path().
    std::optional<std::string> git_mutation_working_path() const;
    // Follows the folder the shell reports (OSC 7, else a recognised prompt); true when it changed.
    bool refresh_current_working_path();
    // Adds completed lines to recent_output_lines, keeping the newest 1000.
    void remember_output_lines(const CompletedLines& lines);
    // A fresh emulator of the session's size, type and encoding, marked changed.
    emulator::Terminal fresh_terminal(std::optional<std::string_view> encoding_override = std::nullopt) const;
};

bool same_viewer(const Viewer& a, const Viewer& b);

}  // namespace quarn::server::session
