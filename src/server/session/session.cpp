#include "server/session/session.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "common/unicode_trim.hpp"
#include "core/protocol/stream_messages.hpp"

namespace quarn::server::session {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

void trim_end_in_place(std::string& text) {
    text.resize(common::trim_ascii_whitespace_end(text).size());
}

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string with_backslashes(std::string_view text) {
    std::string out(text);
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
}

std::string drive_form(char letter, std::string_view rest) {
    std::string out;
    out += ascii_upper(letter);
    out += ":\\";
    out += with_backslashes(rest);
    return out;
}

// The cells of a row that ends its logical line, without the blanks after its last character.
std::span<const emulator::Cell> without_trailing_blanks(std::span<const emulator::Cell> cells) {
    std::size_t n = cells.size();
    while (n > 0 && cells[n - 1].ch == U' ')
        --n;
    return cells.first(n);
}

// The text of the logical line that starts at scrollback row `from`; `end` receives the row after it.
std::string logical_line_text(const emulator::Terminal& terminal, std::size_t from, std::size_t& end,
                              std::vector<emulator::Cell>& cells) {
    std::string text;
    std::size_t i = from;
    const std::size_t len = terminal.scrollback_len();
    for (; i < len; ++i) {
        terminal.read_line(i, cells);
        if (!terminal.scrollback_wrapped(i)) {
            terminal.append_text(text, without_trailing_blanks(cells));
            ++i;
            break;
        }
        terminal.append_text(text, cells);
    }
    end = i;
    trim_end_in_place(text);
    return text;
}

}  // namespace

std::optional<std::string> normalize_working_path(std::string_view path,
                                                  std::optional<SessionTerminalOs> os) {
    path = common::trim_ascii_whitespace(path);
    if (path.empty()) return std::nullopt;
    if (os != SessionTerminalOs::Windows) {
        if (path.front() != '/' && path.front() != '~') return std::nullopt;
        std::string out(path);
        std::replace(out.begin(), out.end(), '\\', '/');
        return out;
    }
    const bool drive =
        path.size() >= 3 && is_ascii_letter(path[0]) && path[1] == ':' && (path[2] == '/' || path[2] == '\\');
    if (drive || path.starts_with("\\\\")) return with_backslashes(path);
    if (path.starts_with("/mnt/")) {
        const std::string_view after = path.substr(5);
        const auto slash = after.find('/');
        const std::string_view drive_part = after.substr(0, slash);
        if (drive_part.size() == 1) {
            const std::string_view rest =
                slash == std::string_view::npos ? std::string_view{} : after.substr(slash + 1);
            return drive_form(drive_part[0], rest);
        }
    }
    if (path.size() >= 3 && path[0] == '/' && is_ascii_letter(path[1])) {
        if (path.size() >= 4 && path[2] == ':' && path[3] == '/') return drive_form(path[1], path.substr(4));
        if (path[2] == '/') return drive_form(path[1], path.substr(3));
    }
    if (path.front() == '~') return std::string(path);
    return std::nullopt;
}

// ---- prompt path --------------------------------------------------------------------------------

namespace {

bool is_mark(char c) {
    return c == '$' || c == '#';
}

// The last '$' or '#' in text from `from` on, else `before`.
std::size_t last_mark(std::string_view text, std::size_t from, std::size_t before) {
    for (std::size_t i = text.size(); i > from; --i)
        if (is_mark(text[i - 1])) return i - 1;
    return before;
}

// A line this long that got short again gives its memory back.
constexpr std::size_t kKeptLineCapacity = std::size_t{1} << 20;

}  // namespace

std::string_view PromptPathReader::line_text(const emulator::Terminal& terminal) {
    const std::size_t cursor =
        terminal.cursor_row() + (terminal.alt_screen() ? 0 : terminal.scrollback_len());
    if (terminal.instance_id() != instance_) {
        instance_ = terminal.instance_id();
        rows_.clear();
    }
    if (cursor >= terminal.line_count()) {
        rows_.clear();
        text_.clear();
        mark_ = std::string::npos;
        return {};
    }
    std::size_t start = cursor;
    while (start > 0 && terminal.line_wrapped(start - 1))
        --start;
    // A revision names one content of one row of this emulator, so rows that kept theirs kept their text.
    const std::size_t above = cursor - start;
    std::size_t kept = 0;
    while (kept < above && kept < rows_.size() &&
           rows_[kept].revision == terminal.line_revision(start + kept))
        ++kept;
    rows_.resize(kept);
    text_.resize(kept > 0 ? rows_.back().end : 0);
    if (text_.capacity() > kKeptLineCapacity && text_.size() < text_.capacity() / 4) text_.shrink_to_fit();
    std::size_t mark = kept > 0 ? rows_.back().mark : std::string::npos;
    for (std::size_t i = start + kept; i <= cursor; ++i) {
        const std::size_t from = text_.size();
        terminal.read_line(i, cells_);
        terminal.append_text(text_, cells_);
        mark = last_mark(text_, from, mark);
        if (i < cursor) rows_.push_back(Row{terminal.line_revision(i).value_or(0), text_.size(), mark});
    }
    mark_ = mark;
    return text_;
}

std::optional<std::string> PromptPathReader::read(const emulator::Terminal& terminal,
                                                  std::optional<SessionTerminalOs> os) {
    std::string_view text = line_text(terminal);
    const std::size_t line_size = text.size();
    while (!text.empty() && text.front() == '\0')
        text.remove_prefix(1);
    const std::size_t lead = line_size - text.size();
    while (!text.empty() && text.back() == '\0')
        text.remove_suffix(1);
    text = common::trim_ascii_whitespace_end(text);
    if (text.empty()) return std::nullopt;
    if (text.starts_with("PS ") && text.ends_with(">"))
        return normalize_working_path(common::trim_ascii_whitespace(text.substr(3, text.size() - 4)), os);
    if (text.ends_with(">") &&
        !common::trim_ascii_whitespace(text.substr(0, text.size() - 1)).starts_with("PS "))
        return normalize_working_path(common::trim_ascii_whitespace(text.substr(0, text.size() - 1)), os);
    // The trimming took only NULs and blanks, so the mark is inside what is left.
    if (mark_ == std::string::npos) return std::nullopt;
    const std::string_view before = common::trim_ascii_whitespace_end(text.substr(0, mark_ - lead));
    std::size_t word = before.size();
    while (word > 0 && before[word - 1] != ':' && !is_space(before[word - 1]))
        --word;
    return normalize_working_path(before.substr(word), os);
}

// ---- completed lines ------------------------------------------------------------------------------

void CompletedLineCollector::before_process(const emulator::Terminal& terminal) {
    anchor_revision_.reset();
    const std::size_t len = terminal.scrollback_len();
    std::uint64_t taken = seen_ > dropped_ ? seen_ - dropped_ : 0;
    if (taken > len) {
        taken = len;
        seen_ = dropped_ + len;
    }
    if (taken == 0) return;
    anchor_index_ = static_cast<std::size_t>(taken - 1);
    anchor_revision_ = terminal.scrollback_revision(anchor_index_);
}

std::vector<std::string> CompletedLines::lines() const {
    std::vector<std::string> out;
    out.reserve(size());
    for (std::size_t k = 0; k < size(); ++k)
        out.emplace_back(line(k));
    return out;
}

CompletedLines CompletedLineCollector::collect(const emulator::Terminal& terminal) {
    const std::size_t len = terminal.scrollback_len();
    std::size_t start = 0;
    if (anchor_revision_) {
        bool found = false;
        for (std::size_t j = std::min(anchor_index_ + 1, len); j-- > 0;) {
            if (terminal.scrollback_revision(j) == *anchor_revision_) {
                dropped_ += anchor_index_ - j;
                start = j + 1;
                found = true;
                break;
            }
        }
        // The row taken last has left the scrollback: whatever is there now is new.
        if (!found) dropped_ = seen_;
        anchor_revision_.reset();
    } else {
        dropped_ = std::max(dropped_, seen_);
    }
    seen_ = dropped_ + start;

    CompletedLines lines;
    if (terminal.alt_screen()) return lines;  // rows are readable again once the main screen is back
    std::size_t line_start = 0;
    std::size_t taken_end = start;
    if (start < len) lines.text.reserve((len - start) * (std::size_t{terminal.cols()} + 1));
    for (std::size_t i = start; i < len; ++i) {
        // A wrapped row keeps its blanks up to the width: the line goes on in the next row.
        const bool wrapped = terminal.scrollback_wrapped(i);
        terminal.append_scrollback_text(lines.text, i, cells_, wrapped);
        if (wrapped) continue;
        // White space other than blank cells (rare) is trimmed as well.
        lines.text.resize(
            line_start +
            common::trim_ascii_whitespace_end(std::string_view(lines.text).substr(line_start)).size());
        lines.starts.push_back(line_start);
        lines.text.push_back('\n');
        line_start = lines.text.size();
        taken_end = i + 1;
    }
    // An unfinished logical line at the end waits for the batch that completes it.
    lines.text.resize(line_start);
    seen_ = dropped_ + taken_end;
    return lines;
}

void CompletedLineCollector::skip_existing(const emulator::Terminal& terminal) {
    anchor_revision_.reset();
    std::size_t rel = 0;
    for (std::size_t i = 0; i < terminal.scrollback_len(); ++i)
        if (!terminal.scrollback_wrapped(i)) rel = i + 1;
    seen_ = dropped_ + rel;
}

CompletedLineCollector::ReflowMark CompletedLineCollector::before_reflow(
    const emulator::Terminal& terminal) const {
    ReflowMark mark;
    const std::size_t len = terminal.scrollback_len();
    const std::uint64_t taken = std::min<std::uint64_t>(seen_ > dropped_ ? seen_ - dropped_ : 0, len);
    for (std::size_t i = 0; i < taken; ++i)
        if (!terminal.scrollback_wrapped(i)) ++mark.lines_taken;
    if (len > 0 && !terminal.alt_screen()) {
        std::size_t end = 0;
        std::vector<emulator::Cell> cells;
        mark.first_line = logical_line_text(terminal, 0, end, cells);
    }
    return mark;
}

void CompletedLineCollector::after_reflow(const emulator::Terminal& terminal, const ReflowMark& mark) {
    anchor_revision_.reset();
    const std::size_t len = terminal.scrollback_len();
    bool front_trimmed = false;
    if (mark.first_line && len > 0 && !terminal.alt_screen()) {
        std::size_t end = 0;
        front_trimmed = logical_line_text(terminal, 0, end, cells_) != *mark.first_line;
    }
    std::size_t rel = 0;
    if (front_trimmed) {
        // Lines were dropped at the front: count everything complete as taken rather than repeat it.
        for (std::size_t i = 0; i < len; ++i)
            if (!terminal.scrollback_wrapped(i)) rel = i + 1;
    } else {
        std::size_t lines = 0;
        rel = len;
        for (std::size_t i = 0; i < len && lines < mark.lines_taken; ++i) {
            if (!terminal.scrollback_wrapped(i) && ++lines == mark.lines_taken) rel = i + 1;
        }
        if (mark.lines_taken == 0) rel = 0;
    }
    seen_ = dropped_ + rel;
}

// ---- session operations ---------------------------------------------------------------------------

std::vector<core::protocol::Message> Session::attach_messages() const {
    const std::string snapshot = terminal.screen_snapshot();
    std::vector<core::protocol::Message> messages;
    messages.reserve(2);
    messages.emplace_back(core::protocol::HistorySnapshot{
        id, raw_history.end_offset(), std::vector<std::uint8_t>(snapshot.begin(), snapshot.end())});
    messages.emplace_back(
        core::protocol::SessionBufferInfo{id, raw_history.start_offset(), raw_history.end_offset()});
    return messages;
}

std::optional<std::uint64_t> Session::defer_resize(std::uint16_t rows, std::uint16_t cols) {
    const TerminalSize wanted{rows, cols};
    if (wanted == size && !pending_resize) return std::nullopt;
    pending_resize = wanted;
    return ++resize_generation;
}

void Session::update_viewer_size(const Viewer& viewer, std::uint16_t rows, std::uint16_t cols) {
    auto it = std::find_if(viewer_sizes.begin(), viewer_sizes.end(),
                           [&](const auto& entry) { return same_viewer(entry.first, viewer); });
    if (it == viewer_sizes.end()) return;
    auto entry = std::move(*it);
    viewer_sizes.erase(it);
    entry.second = TerminalSize{rows, cols};
    viewer_sizes.push_back(std::move(entry));
}

void Session::record_recent_file(const std::string& path) {
    std::erase(recent_files, path);
    recent_files.insert(recent_files.begin(), path);
    if (recent_files.size() > kRecentFileLimit) recent_files.resize(kRecentFileLimit);
}

std::optional<std::string> Session::git_working_path() const {
    if (viewing_path && !common::trim_ascii_whitespace(*viewing_path).empty()) return viewing_path;
    if (current_working_path && !common::trim_ascii_whitespace(*current_working_path).empty())
        return current_working_path;
    return std::nullopt;
}

std::optional<std::string> Session::git_mutation_working_path() const {
    if (git_repo_root) return git_repo_root;
    return git_working_path();
}

bool Session::refresh_current_working_path() {
    std::optional<std::string> candidate;
    if (const auto& reported = terminal.cwd()) candidate = normalize_working_path(*reported, terminal_os);
    if (!candidate) candidate = prompt_path.read(terminal, terminal_os);
    const bool reported_change = terminal.take_cwd_changed();
    if (candidate == current_working_path || (!candidate && !reported_change)) return false;
    spdlog::info("Session {} current working path changed: {} -> {}", id.short_string(),
                 current_working_path.value_or("<none>"), candidate.value_or("<none>"));
    if (!viewing_path || viewing_path == current_working_path) viewing_path = candidate;
    current_working_path = std::move(candidate);
    return true;
}

void Session::remember_output_lines(const CompletedLines& lines) {
    const std::size_t skip =
        lines.size() > kRecentOutputLineLimit ? lines.size() - kRecentOutputLineLimit : 0;
    for (std::size_t i = skip; i < lines.size(); ++i) {
        if (recent_output_lines.size() < kRecentOutputLineLimit) {
            recent_output_lines.emplace_back(lines.line(i));
            continue;
        }
        // Once full, the oldest line's buffer takes the new one.
        std::string reused = std::move(recent_output_lines.front());
        recent_output_lines.pop_front();
        reused.assign(lines.line(i));
        recent_output_lines.push_back(std::move(reused));
    }
}

emulator::Terminal Session::fresh_terminal(std::optional<std::string_view> encoding_override) const {
    std::optional<std::string_view> type;
    if (terminal_type) type = *terminal_type;
    std::optional<std::string_view> enc = encoding_override;
    if (!enc && encoding) enc = *encoding;
    auto fresh = emulator::Terminal::new_with_type_and_encoding(size.rows, size.cols, type, enc);
    fresh.set_dirty(true);
    return fresh;
}

bool same_viewer(const Viewer& a, const Viewer& b) {
    return a.same_channel(b);
}

}  // namespace quarn::server::session
