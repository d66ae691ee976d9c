#pragma once
// Where a screenshot is saved: a path field, the format (PNG, JPEG or BMP, which sets the file's
// extension), Save and Cancel; an existing file is replaced only after asking.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

// Widget headers first: inside quarn::app they say `ui::` for the framework, which the namespace
// quarn::app::ui hides once declared (so the include sorter must leave them here).
// clang-format off
#include "app/widgets/dialogs/card_dialog.hpp"
#include "app/widgets/dialogs/confirm_dialog.hpp"
#include "app/widgets/dropdown/select_dropdown.hpp"
#include "app/widgets/text_input/text_input.hpp"
// clang-format on

#include "core/expected.hpp"

namespace quarn::app::ui::screenshot {

// "quarn-screenshot-<seconds since the epoch>.png" (0 before the epoch).
std::string proposed_screenshot_name(std::chrono::system_clock::time_point now);
// <home>/Pictures when it is a folder, else home.
std::filesystem::path default_screenshot_folder(const std::filesystem::path& home);
// The typed path (relative ones under `folder`) with its extension replaced by the format's:
// 1 "jpg", 2 "bmp", else "png".
expected<std::filesystem::path, std::string> screenshot_target(std::string_view typed,
                                                               const std::filesystem::path& folder,
                                                               std::size_t format);

// The dialog's outcome: a file, nothing (cancelled), or an error.
using SaveOutcome = std::optional<expected<std::filesystem::path, std::string>>;

class SaveDialog : public widgets::CardDialog {
public:
    static constexpr std::int32_t kHeight = 191;

    SaveDialog();

    // Centred over the owner rectangle (screen points), proposing `folder`/`name`.
    void show(quarn::ui::WindowId owner, const quarn::ui::Rect& over, const std::filesystem::path& folder,
              const std::string& name);
    // Cancels.
    void hide();
    // Save pressed: the outcome, or the question when the file exists.
    void perform_save();

    // Runs once for each show.
    std::function<void(SaveOutcome)> on_result;

    widgets::TextInput& path_input() { return path_; }
    widgets::SelectDropdown& format() { return format_; }
    widgets::ConfirmDialog& replace_question() { return replace_; }

    void register_children() override;
    void paint(quarn::ui::DrawContext& ctx) override;
    void arrange(const quarn::ui::Rect& rect) override;
    quarn::ui::EventResult on_key_down(const quarn::ui::KeyEvent& e) override;
    quarn::ui::EventResult on_mouse_up(const quarn::ui::MouseEvent& e) override;

private:
    void finish(SaveOutcome outcome);

    widgets::TextInput path_;
    widgets::SelectDropdown format_;
    widgets::ConfirmDialog replace_;
    std::filesystem::path folder_;
    quarn::ui::WindowId owner_{};
    quarn::ui::Rect over_{};
    bool pending_ = false;  // shown and no outcome given yet
};

}  // namespace quarn::app::ui::screenshot
