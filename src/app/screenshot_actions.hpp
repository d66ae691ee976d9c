#pragma once
// The screenshot hot key's actions: the messages the hot key, the overlay and the worker threads post,
// and their handling on the main loop's turn (capture, overlay, copy to the clipboard, save through
// the save dialog).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// Widget headers first: inside quarn::app they say `ui::` for the framework, which the namespace
// quarn::app::ui hides once declared (so the include sorter must leave them here).
// clang-format off
#include "app/widgets/dialogs/card_dialog.hpp"
#include "app/widgets/dialogs/confirm_dialog.hpp"
#include "app/widgets/dropdown/select_dropdown.hpp"
#include "app/widgets/text_input/text_input.hpp"
#include "app/widgets/theme/theme.hpp"
// clang-format on

#include "app/app_state/messages.hpp"
#include "app/ui/screenshot/overlay.hpp"
#include "app/ui/screenshot/save_dialog.hpp"
#include "core/expected.hpp"
#include "ui/app.hpp"
#include "ui/platform/screenshot.hpp"

namespace quarn::app {

namespace screenshot_message {
struct Start {};
struct Captured {
    expected<std::vector<quarn::ui::platform::DisplaySnapshot>, std::string> result;
};
struct CopyRequested {};
// The rendered selection as PNG, or why there is none.
struct CopyReady {
    expected<std::vector<std::uint8_t>, std::string> png;
};
struct SaveRequested {};
struct SaveTargetChosen {
    app::ui::screenshot::SaveOutcome outcome;
};
struct Saved {
    expected<std::filesystem::path, std::string> result;
};
struct Close {};
}  // namespace screenshot_message

using ScreenshotMessage =
    std::variant<screenshot_message::Start, screenshot_message::Captured, screenshot_message::CopyRequested,
                 screenshot_message::CopyReady, screenshot_message::SaveRequested,
                 screenshot_message::SaveTargetChosen, screenshot_message::Saved, screenshot_message::Close>;

// A rendered selection checked and encoded for the clipboard.
expected<std::vector<std::uint8_t>, std::string> clipboard_png(const app::ui::screenshot::RgbaImage& image);

class ScreenshotActions {
public:
    using Status = std::function<void(app_state::StatusLevel, std::string)>;

    ScreenshotActions(std::shared_ptr<const quarn::ui::WakeFunction> wake,
                      std::function<widgets::ThemeColors()> colors, Status status);
    ~ScreenshotActions();

    quarn::ui::Sender<ScreenshotMessage> sender() const { return sender_; }
    // The hot key posting Start; false (logged) when another client holds the chord.
    bool register_hotkey();
    // Handles every waiting message, in order.
    void drain();

    // What the capture thread runs (tests give the displays).
    std::function<expected<std::vector<quarn::ui::platform::DisplaySnapshot>, std::string>()> capture;
    // The save dialog's owner window and folder.
    std::function<quarn::ui::WindowId()> owner_window = [] { return quarn::ui::WindowId::none(); };
    std::filesystem::path save_folder;

    bool capturing() const { return capturing_; }
    std::optional<std::uint64_t> session_id() const { return session_; }
    app::ui::screenshot::ScreenshotManager& manager() { return manager_; }
    app::ui::screenshot::SaveDialog& save_dialog() { return save_dialog_; }

private:
    void handle(ScreenshotMessage message);
    app::ui::screenshot::Session* open_session();
    // Busy again undone: the overlay comes back, with an error when one is given.
    void resume(const std::optional<std::string>& error);
    void close();

    std::optional<quarn::ui::Receiver<ScreenshotMessage>> receiver_;  // before the sender, which fills it
    quarn::ui::Sender<ScreenshotMessage> sender_;
    Status status_;
    std::function<widgets::ThemeColors()> colors_;
    app::ui::screenshot::ScreenshotManager manager_;
    app::ui::screenshot::SaveDialog save_dialog_;
    std::optional<quarn::ui::platform::ScreenshotHotkey> hotkey_;
    bool capturing_ = false;
    std::uint64_t generation_ = 0;
    std::optional<std::uint64_t> session_;
    bool busy_ = false;
};

}  // namespace quarn::app
