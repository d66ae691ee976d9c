/*
 * Brings clipboard text into a terminal session by one of three routes. Text up to the typing
 * limit is normalized and sent as input; longer text is written to a private temporary file whose
 * quoted path is typed when the session is local, or uploaded by a coroutine when it belongs to
 * another server. The two input routes share the function that adds bracketed-paste markers, and
 * failures of the long routes end as an error in the status bar.
 */
#include "app/app_state/paste.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/i18n/i18n.hpp"
#include "common/atomic_write.hpp"
#include "common/shell_quote.hpp"
#include "core/protocol/messages.hpp"
#include "transport/limits.hpp"

namespace quarn::app::app_state {

namespace fs = std::filesystem;
namespace protocol = core::protocol;

namespace {

// The sequences a terminal puts around pasted text once the program has turned bracketed paste on,
// so the program can tell a paste from typing.
constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

std::string upload_error(std::string_view error) {
    return i18n::t_fmt2("status.error", std::string("TempFileUpload"), std::string(error));
}

// A folder of ours: created 0700, or an existing one that is ours and not a link.
expected<void, std::string> private_folder(const fs::path& path) {
    if (::mkdir(path.c_str(), 0700) == 0) return {};
    if (errno != EEXIST)
        return unexpected<std::string>("cannot create " + path.string() + ": " + std::strerror(errno));
    // lstat looks at the link itself, so a symbolic link fails the directory test even when it
    // points to a folder of ours.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return unexpected<std::string>(path.string() + " is not a private folder");
    return {};
}

// Uploads a long text for a session of another server, which stores it and types its path.
boost::asio::awaitable<void> paste_large_clipboard_text(std::shared_ptr<ClientConnection> client,
                                                        ui::Sender<AppMessage> sender, WindowId window,
                                                        std::string text, SessionId id, bool bracketed) {
    // Starts as the error for a missing client, so that case and a failed request share the report
    // below.
    expected<void, std::string> sent = unexpected<std::string>("Not connected");
    if (client) {
        protocol::TempFileUploadStart start;
        start.task_id = common::random_uuid_v4();
        start.session_id = id;
        start.file_name = "clipboard-" + start.task_id + ".txt";
        start.content_type = "text/plain; charset=utf-8";
        start.usage = core::TempFileUsage{core::TempFileInsertIntoTerminal{bracketed}};
        sent = co_await client->send_request_with_body(std::move(start),
                                                       std::vector<std::uint8_t>(text.begin(), text.end()));
    }
    // The coroutine holds no AppState, so it posts the failure as a message through the sender.
    if (!sent)
        (void)sender.send(AppMessage::Ui{
            UiMessage::ShowStatus{StatusMessage{upload_error(sent.error()), window, StatusLevel::Error}}});
}

}  // namespace

// Works line by line: trailing blanks go, lines left empty are dropped, and each kept line retains
// its own ending. For example "a  \r\n\r\nb\t" becomes "a\r\nb": the second line is empty once its
// ending is set aside, and the last has no ending to restore. Leading blanks stay, so indentation
// survives.
std::string normalize_pasted_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf == std::string_view::npos ? text.size() : lf + 1);
        text.remove_prefix(line.size());
        std::string_view end;
        if (line.ends_with("\r\n")) {
            end = "\r\n";
        } else if (line.ends_with('\n')) {
            end = "\n";
        }
        line.remove_suffix(end.size());
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' ||
                                 line.back() == '\v' || line.back() == '\f'))
            line.remove_suffix(1);
        if (line.empty()) continue;
        out.append(line);
        out.append(end);
    }
    return out;
}

void paste_text_to_session(AppState& state, const SessionId& id, std::string_view text) {
    bool bracketed = false;
    if (auto terminal = state.session_terminal(id)) bracketed = terminal->read_blocking()->bracketed_paste();
    std::string bytes;
    if (bracketed) {
        // The end marker inside pasted text would end the paste early and run the rest as typed keys.
        std::string body(text);
        // Searches from the start after each removal, because erasing can join the text on both
        // sides into a new marker: "\x1b[20", a whole marker, then "1~" leaves "\x1b[201~", which
        // the next round removes.
        for (std::size_t at; (at = body.find(kPasteEnd)) != std::string::npos;)
            body.erase(at, kPasteEnd.size());
        bytes = std::string(kPasteStart) + body + std::string(kPasteEnd);
    } else {
        bytes = std::string(text);
    }
    state.send_input_to_session(id, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

expected<fs::path, std::string> write_paste_file(const fs::path& temp_root, std::string_view text) {
    const fs::path base = temp_root / "quarn-paste";
    std::error_code ignored;
    // Creates only the parents; temp_root itself goes through private_folder, which checks its
    // owner. An error ignored here shows up again when mkdir fails below.
    fs::create_directories(temp_root.parent_path(), ignored);
    if (auto ok = private_folder(temp_root); !ok) return unexpected(ok.error());
    if (auto ok = private_folder(base); !ok) return unexpected(ok.error());
    const fs::path folder = base / common::random_uuid_v4();
    if (auto ok = private_folder(folder); !ok) return unexpected(ok.error());
    const fs::path file = folder / ("clipboard-" + common::random_uuid_v4() + ".txt");
    // O_EXCL refuses a name that already exists and O_NOFOLLOW a link, so the text goes only into
    // a file created by this call, readable by its owner alone.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return unexpected<std::string>("cannot create " + file.string() + ": " + std::strerror(errno));
    std::string_view left = text;
    while (!left.empty()) {
        // A write may take only part of the text, so the rest is offered again; an interrupted
        // call is simply repeated.
        const ssize_t n = ::write(fd, left.data(), left.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Read before the close, which may change errno.
            const std::string error = std::strerror(errno);
            ::close(fd);
            return unexpected<std::string>("cannot write " + file.string() + ": " + error);
        }
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    // Some file systems report a failed write only on close, so the path is returned only after
    // that succeeds.
    if (::close(fd) != 0)
        return unexpected<std::string>("cannot write " + file.string() + ": " + std::strerror(errno));
    return file;
}

void paste_clipboard(AppState& state, const SessionId& id, const std::optional<std::string>& clipboard) {
    if (!clipboard) return;
    const std::string& text = *clipboard;
    // The limit is inclusive and measured on the raw text, before normalizing shortens it. Text
    // above it goes into the file or upload unchanged, blank lines included.
    if (text.size() <= kPasteTypedLimit) {
        paste_text_to_session(state, id, normalize_pasted_text(text));
        return;
    }
    bool bracketed = false;
    if (auto terminal = state.session_terminal(id)) bracketed = terminal->read_blocking()->bracketed_paste();
    if (state.session_is_local(id)) {
        auto file = write_paste_file(transport::per_user_temp_dir(), text);
        // A failed write and a failed quoting end in the same error value, so one check covers
        // both.
        expected<std::string, std::string> quoted =
            file ? common::shell_quoted_path(file->string()) : unexpected(file.error());
        if (!quoted) {
            state.show_focused_status_message(StatusLevel::Error, upload_error(quoted.error()));
            return;
        }
        paste_text_to_session(state, id, *quoted);
        return;
    }
    // Chosen now, on the model's side, so a later upload error reaches the window that held the
    // session at the time of the paste; the focused window stands in when none shows it.
    const WindowId window = state.window_id_for_session(id).value_or(state.focused_window_id);
    if (!state.runtime) return;
    // The coroutine takes its arguments by value, so the text and client outlive this call while
    // the upload runs.
    state.runtime->spawn(
        paste_large_clipboard_text(state.client, state.ui_sender.clone(), window, text, id, bracketed));
}

}  // namespace quarn::app::app_state
