/*
 * Carries out the commands of the server's menu. `activate` maps a chosen item to a command
 * method, which either calls a seam directly or queues a `TrayAction` through `send`. The seams
 * are settled in the constructor and read without a lock afterwards; `mutex_` guards the voice
 * cell and the action sender, which arrive later. No seam is called while `mutex_` is held.
 */
#include "server/trayicon/tray_actions.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>

#include <cstdlib>
#include <system_error>
#include <thread>

#include "common/async/thread_name.hpp"
#include "common/forwarding_page.hpp"
#include "common/logging.hpp"
#include "server/session/shell_integration_process.hpp"
#include "server/trayicon/open_client.hpp"
#include "transport/limits.hpp"

namespace quarn::server::trayicon {

namespace {

// Percent-encodes byte by byte and leaves only the unreserved URL characters as they are, so "a+b"
// becomes "a%2Bb" and a multi-byte UTF-8 character becomes one escape per byte.
std::string url_query_value(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // Where plain char is signed, a byte from 0x80 up would be negative and index outside
        // `kHex` after the shift.
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' ||
            c == '_' || c == '.' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 0xF];
        }
    }
    return out;
}

}  // namespace

// `on_failure` runs on the caller's thread when writing the page or starting the child fails, and
// on the waiting thread when xdg-open itself fails, so its captures must remain valid after this
// call returns.
void open_with_xdg_open(const std::string& url, std::function<void(std::string)> on_failure) {
    // The address carries a ticket: the opener gets a private page that forwards to it.
    auto page = common::write_forwarding_page(transport::per_user_temp_dir() / "pages", url);
    if (!page) {
        on_failure(page.error());
        return;
    }
    auto child = session::spawn_detached("xdg-open", {page->string()}, std::nullopt);
    if (!child) {
        on_failure(child.error());
        return;
    }
    // xdg-open may stay until the browser it started ends, so its status is awaited off the caller.
    try {
        // The closure owns the pid and the callback, since this frame is gone by the time the
        // child ends.
        std::thread([pid = *child, on_failure = std::move(on_failure)] {
            common::async::set_current_thread_name("quarn-xdg-open");
            int status = 0;
            // A signal that interrupts the wait only repeats it; with any other error there is no
            // status to judge, so the thread ends without a report.
            while (::waitpid(pid, &status, 0) < 0) {
                if (errno != EINTR) return;
            }
            if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
                on_failure(fmt::format("xdg-open exited with status {}", WEXITSTATUS(status)));
            } else if (WIFSIGNALED(status)) {
                on_failure(fmt::format("xdg-open ended by signal {}", WTERMSIG(status)));
            }
        }).detach();
    } catch (const std::system_error&) {
        // Without the thread the child is left unreaped; the page still opens.
    }
}

// Fills the three seams that are later called without a test. The other three may stay empty and
// are tested where they are used.
TrayController::TrayController(TraySeams seams) : seams_(std::move(seams)) {
    if (!seams_.open_client) seams_.open_client = [] { spawn_open_client(); };
    if (!seams_.exit_process) {
        seams_.exit_process = [](int status) {
            // `_Exit` runs no exit handlers or static destructors, so buffered log lines have to
            // be written out first.
            common::flush_logging();
            std::_Exit(status);
        };
    }
    if (!seams_.open_url) seams_.open_url = open_with_xdg_open;
}

void TrayController::set_voice_state(std::shared_ptr<TrayVoiceCell> voice) {
    std::lock_guard lock(mutex_);
    voice_ = std::move(voice);
}

void TrayController::set_action_sender(common::async::UnboundedSender<TrayAction> sender) {
    std::lock_guard lock(mutex_);
    actions_ = std::move(sender);
}

std::vector<MenuItem> TrayController::menu() const {
    std::optional<TrayVoiceState> voice;
    {
        // The block ends before the hosted-services seam runs, so a seam that calls back into the
        // controller finds the mutex free.
        std::lock_guard lock(mutex_);
        if (voice_) voice = voice_->read();
    }
    const auto hosted = seams_.hosted_services ? seams_.hosted_services() : std::vector<HostedHttpService>{};
    return build_tray_menu(voice, hosted);
}

void TrayController::activate(const MenuItem& item) {
    // Separators and the submenu parent carry no command; the voice item is disabled while its
    // model loads.
    if (!item.command || !item.enabled) return;
    switch (*item.command) {
        case TrayCommand::OpenClient:
            open_client();
            break;
        case TrayCommand::OpenSettings:
            open_settings();
            break;
        case TrayCommand::VoiceInput:
            voice_input();
            break;
        case TrayCommand::StopHttp:
            stop_http(item.represented_object);
            break;
        case TrayCommand::Exit:
            exit();
            break;
    }
}

// The port is looked up before the ticket, so no ticket is issued while there is no address to use
// it on. `fail` captures nothing and can therefore run after this method has returned.
void TrayController::open_settings() {
    auto fail = [](std::string error) { spdlog::warn("Failed to open settings page: {}", error); };
    const auto port = seams_.web_ui_port ? seams_.web_ui_port() : std::nullopt;
    if (!port) return fail("the web UI port is not known yet");
    auto ticket = seams_.issue_settings_ticket ? seams_.issue_settings_ticket("local-tray")
                                               : quarn::expected<std::string, std::string>(quarn::unexpected(
                                                     std::string("no settings ticket issuer")));
    if (!ticket) return fail(ticket.error());
    // Encoding keeps a character such as '&' or '#' in the ticket from ending the query value
    // early.
    seams_.open_url(fmt::format("http://localhost:{}/?ticket={}", *port, url_query_value(*ticket)), fail);
}

void TrayController::open_client() {
    seams_.open_client();
}

void TrayController::exit() {
    spdlog::info("Tray exit requested; shutting down server");
    seams_.exit_process(0);
}

// Start or stop is decided by the endpoint's state at the moment of the click, not by the title,
// which may date from when the menu was built. Without a voice cell the request is a start.
void TrayController::voice_input() {
    std::shared_ptr<TrayVoiceCell> voice;
    {
        // `send` locks the same non-recursive mutex, so this lock must be released first. The
        // copied pointer keeps the cell alive if `set_voice_state` replaces it meanwhile.
        std::lock_guard lock(mutex_);
        if (!actions_) return;
        voice = voice_;
    }
    const bool running = voice && voice->read().endpoint_available;
    send(running ? TrayAction(StopVoice{}) : TrayAction(StartVoice{}));
}

void TrayController::stop_http(std::string_view display_path) {
    send(StopHostedHttp{session::lossy_utf8(display_path)});
}

void TrayController::send(TrayAction action) {
    std::lock_guard lock(mutex_);
    // Tested here too because `stop_http` comes without a check of its own, possibly before
    // start-up has handed over the sender.
    if (!actions_) return;
    (void)actions_->send(std::move(action));  // a closed channel is ignored
}

}  // namespace quarn::server::trayicon
