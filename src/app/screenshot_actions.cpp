// The main window's headers first: they order their own includes around the namespace quarn::app::ui,
// which hides the UI framework's `ui::` from headers included after it.
// clang-format off
#include "app/ui/root_panel.hpp"
#include "app/app_state/app_state.hpp"
#include "app/app_state/global.hpp"
#include "app/screenshot_actions.hpp"
// clang-format on

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <limits>
#include <thread>

#include "app/screenshot_hook.hpp"
#include "app/ui/screenshot/capture.hpp"
#include "app/ui/screenshot/export.hpp"
#include "common/home.hpp"
#include "ui/platform/clipboard_image.hpp"
#include "ui/platform/window.hpp"

namespace quarn::app {

namespace sm = screenshot_message;
namespace shot = app::ui::screenshot;
using app_state::StatusLevel;

expected<std::vector<std::uint8_t>, std::string> clipboard_png(const shot::RgbaImage& image) {
    constexpr auto kMax = std::numeric_limits<std::size_t>::max();
    if (image.width != 0 && (image.height > kMax / 4 / image.width))
        return unexpected(std::string("Clipboard image dimensions are too large"));
    if (image.width == 0 || image.height == 0 ||
        image.pixels.size() != std::size_t{image.width} * image.height * 4)
        return unexpected(std::string("Clipboard image has invalid dimensions or pixel data"));
    return shot::encode_png(image);
}

ScreenshotActions::ScreenshotActions(std::shared_ptr<const quarn::ui::WakeFunction> wake,
                                     std::function<widgets::ThemeColors()> colors, Status status)
    : sender_([&] {
          auto [tx, rx] = quarn::ui::make_channel<ScreenshotMessage>(wake);
          receiver_.emplace(std::move(rx));
          return tx;
      }()),
      status_(std::move(status)),
      colors_(colors),
      manager_(colors) {
    capture = [] { return shot::capture_displays(shot::display_bounds()); };
    manager_.on_request = [this](std::uint64_t, shot::Request request) {
        switch (request) {
            case shot::Request::Copy:
                (void)sender_.send(sm::CopyRequested{});
                break;
            case shot::Request::Save:
                (void)sender_.send(sm::SaveRequested{});
                break;
            case shot::Request::Cancel:
                (void)sender_.send(sm::Close{});
                break;
            case shot::Request::None:
                break;
        }
    };
    save_dialog_.on_result = [this](shot::SaveOutcome outcome) {
        (void)sender_.send(sm::SaveTargetChosen{std::move(outcome)});
    };
}

ScreenshotActions::~ScreenshotActions() = default;

bool ScreenshotActions::register_hotkey() {
    auto hotkey =
        quarn::ui::platform::register_capture_hotkey([sender = sender_] { (void)sender.send(sm::Start{}); });
    if (!hotkey) return false;
    hotkey_.emplace(std::move(*hotkey));
    return true;
}

void ScreenshotActions::drain() {
    // A message may post another (the save dialog's outcome): it is handled in the same drain.
    for (;;) {
        auto messages = receiver_->drain();
        if (messages.empty()) return;
        for (auto& message : messages)
            handle(std::move(message));
    }
}

shot::Session* ScreenshotActions::open_session() {
    return session_ ? manager_.session(*session_) : nullptr;
}

void ScreenshotActions::resume(const std::optional<std::string>& error) {
    busy_ = false;
    if (session_) manager_.set_saving(*session_);
    if (error) status_(StatusLevel::Error, *error);
}

void ScreenshotActions::close() {
    if (session_) manager_.close(*session_);
    session_.reset();
    busy_ = false;
}

void ScreenshotActions::handle(ScreenshotMessage message) {
    if (std::holds_alternative<sm::Start>(message)) {
        if (capturing_ || open_session()) return;
        capturing_ = true;
        ++generation_;
        std::thread([sender = sender_, capture = capture] {
            (void)sender.send(sm::Captured{capture()});
        }).detach();
    } else if (auto* captured = std::get_if<sm::Captured>(&message)) {
        if (!capturing_) return;
        capturing_ = false;
        if (!captured->result) {
            status_(StatusLevel::Error, fmt::format("Screenshot failed: {}", captured->result.error()));
            return;
        }
        if (captured->result->empty()) {
            status_(StatusLevel::Error, "Screenshot failed: no displays were captured");
            return;
        }
        auto id = manager_.open(std::move(*captured->result));
        if (!id) {
            status_(StatusLevel::Error, fmt::format("Could not open screenshot overlay: {}", id.error()));
            return;
        }
        session_ = *id;
        busy_ = false;
    } else if (std::holds_alternative<sm::CopyRequested>(message) ||
               std::holds_alternative<sm::SaveRequested>(message)) {
        shot::Session* session = open_session();
        if (!session || busy_ || !session->current_selection()) return;
        busy_ = true;
        session->set_saving(true);
        if (std::holds_alternative<sm::CopyRequested>(message)) {
            std::thread([sender = sender_, displays = session->displays(),
                         selection = *session->current_selection(), annotations = session->annotations()] {
                auto image = shot::render_image(displays, selection, annotations);
                if (!image) {
                    (void)sender.send(sm::CopyReady{unexpected(std::move(image.error()))});
                    return;
                }
                (void)sender.send(sm::CopyReady{clipboard_png(*image)});
            }).detach();
            return;
        }
        manager_.hide_windows(*session_);
        // Over the window it belongs to, in the theme it has now; over the screens without one.
        const auto owner = owner_window();
        quarn::ui::Rect over = session->displays_union();
        if (auto window = quarn::ui::platform::Window::by_id(owner); window && !window->is_destroyed()) {
            const auto [x, y] = window->position();
            const auto size = window->size();
            over = quarn::ui::Rect{x, y, size.w, size.h};
        }
        save_dialog_.show(owner, over, save_folder,
                          shot::proposed_screenshot_name(std::chrono::system_clock::now()));
    } else if (auto* ready = std::get_if<sm::CopyReady>(&message)) {
        if (!ready->png) {
            resume(fmt::format("Could not copy screenshot: {}", ready->png.error()));
            return;
        }
        if (auto offered = quarn::ui::platform::offer_clipboard_png(std::move(*ready->png)); !offered) {
            resume(fmt::format("Could not copy screenshot: {}", offered.error()));
            return;
        }
        close();
        status_(StatusLevel::Success, "Screenshot copied to clipboard");
    } else if (auto* chosen = std::get_if<sm::SaveTargetChosen>(&message)) {
        shot::Session* session = open_session();
        if (!chosen->outcome) {
            resume(std::nullopt);
        } else if (!*chosen->outcome) {
            resume(fmt::format("Could not choose a screenshot file: {}", chosen->outcome->error()));
        } else if (session) {
            std::thread([sender = sender_, displays = session->displays(),
                         selection = *session->current_selection(), annotations = session->annotations(),
                         path = **chosen->outcome] {
                std::error_code error;
                std::filesystem::create_directories(path.parent_path(), error);
                (void)sender.send(sm::Saved{shot::save_screenshot(displays, selection, annotations, path)});
            }).detach();
        }
    } else if (auto* saved = std::get_if<sm::Saved>(&message)) {
        if (!saved->result) {
            resume(fmt::format("Could not save screenshot: {}", saved->result.error()));
            return;
        }
        close();
        status_(StatusLevel::Success, fmt::format("Screenshot saved to {}", saved->result->string()));
    } else if (std::holds_alternative<sm::Close>(message)) {
        close();
    }
}

std::function<void()> install_screenshot_actions(std::shared_ptr<const quarn::ui::WakeFunction> wake) {
    namespace global = app_state::global;
    auto actions = std::make_shared<ScreenshotActions>(
        std::move(wake), [] { return app::ui::theme_colors_of(*global::instance()); },
        [](StatusLevel level, std::string text) {
            global::instance()->show_focused_status_message(level, std::move(text));
        });
    actions->owner_window = [] { return global::instance()->focused_window_id; };
    if (auto home = common::home_folder()) actions->save_folder = shot::default_screenshot_folder(*home);
    (void)actions->register_hotkey();
    return [actions] { actions->drain(); };
}

}  // namespace quarn::app
