/*
 * Turns a typed path and a chosen format into a screenshot's target file and reports it through
 * on_result. show fills in the path and sets pending_; Save goes through perform_save, which may
 * first ask replace_ about an existing file, while a closing dialog reports that nothing was
 * chosen. These paths meet in finish, where pending_ lets the first outcome through and drops
 * later ones until the next show.
 */
#include "app/ui/screenshot/save_dialog.hpp"

#include <fmt/format.h>

#include "app/widgets/dialogs/dialog_dropdown.hpp"
#include "ui/draw_context.hpp"

namespace quarn::app::ui::screenshot {

namespace {

// Indexed by format_'s selection, so the order must match the PNG, JPEG, BMP list given to it in
// the constructor.
constexpr const char* kExtensions[] = {"png", "jpg", "bmp"};

}  // namespace

std::string proposed_screenshot_name(std::chrono::system_clock::time_point now) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    return fmt::format("quarn-screenshot-{}.png", seconds < 0 ? 0 : seconds);
}

std::filesystem::path default_screenshot_folder(const std::filesystem::path& home) {
    std::error_code error;
    if (std::filesystem::is_directory(home / "Pictures", error)) return home / "Pictures";
    return home;
}

expected<std::filesystem::path, std::string> screenshot_target(std::string_view typed,
                                                               const std::filesystem::path& folder,
                                                               std::size_t format) {
    std::filesystem::path path(typed);
    // A path ending in a separator, such as "shots/", has no file name and yields the error.
    if (typed.empty() || !path.has_filename())
        return unexpected(std::string("The save panel returned an invalid file path"));
    if (path.is_relative()) path = folder / path;
    // Typed "a.bmp" with format 0 becomes "a.png"; a name without an extension gains one.
    path.replace_extension(kExtensions[format < 3 ? format : 0]);
    return path;
}

SaveDialog::SaveDialog() : CardDialog("Save"), format_("Format", {"PNG", "JPEG", "BMP"}, 0) {
    replace_.on_result = [this](bool replace) {
        if (!replace) {
            path_.take_focus();
            return;
        }
        // Builds the target again from the fields and goes to finish without the exists check, so
        // the question isn't asked twice.
        auto target = screenshot_target(path_.value(), folder_, format_.selected_index());
        finish(std::move(target));
    };
}

void SaveDialog::register_children() {
    path_.register_children();
    format_.register_children();
    cancel_btn_.register_children();
    primary_btn_.register_children();
}

void SaveDialog::show(quarn::ui::WindowId owner, const quarn::ui::Rect& over,
                      const std::filesystem::path& folder, const std::string& name) {
    if (!children_registered_) {
        path_.on_submit = [this] { perform_save(); };
        widgets::attach_dropdown(dialog_, format_);
        // Reports a closing as cancelled. After a delivered outcome pending_ is already false, so
        // finish ignores this call.
        dialog_.on_hide = [this] {
            path_.release_focus();
            open_ = false;
            finish(std::nullopt);
        };
    }
    cancel_btn_.set_click([this](const quarn::ui::MouseEvent&) { hide(); });
    primary_btn_.set_click([this](const quarn::ui::MouseEvent&) { perform_save(); });
    title_ = "Save Screenshot";
    folder_ = folder;
    owner_ = owner;
    over_ = over;
    pending_ = true;
    path_.set_value((folder / name).string());
    prepare(kHeight, {&path_, &format_, &cancel_btn_, &primary_btn_});
    present(owner, over.x, over.y, over.w, over.h);
    path_.take_focus();
}

void SaveDialog::hide() {
    format_.close_popup();
    path_.release_focus();
    open_ = false;
    dialog_.hide();
}

void SaveDialog::perform_save() {
    auto target = screenshot_target(path_.value(), folder_, format_.selected_index());
    std::error_code error;
    // The error_code overload doesn't throw; an invalid path skips the question and reaches finish
    // as an error.
    if (target && std::filesystem::exists(*target, error)) {
        replace_.show(
            owner_, over_.x, over_.y, over_.w, over_.h, "Replace File",
            fmt::format("\"{}\" already exists. Do you want to replace it?", target->filename().string()),
            "Replace", "Cancel", true);
        return;
    }
    finish(std::move(target));
}

// pending_ is cleared before hide, since closing can come back here through on_hide with an empty
// outcome that would otherwise be reported first. Copying on_result lets the callback assign a new
// one while it runs.
void SaveDialog::finish(SaveOutcome outcome) {
    if (!pending_) return;
    pending_ = false;
    if (is_open()) hide();
    if (on_result) {
        auto cb = on_result;
        cb(std::move(outcome));
    }
}

void SaveDialog::arrange(const quarn::ui::Rect& rect) {
    CardDialog::arrange(rect);
    path_.arrange(quarn::ui::Rect{16, 49, 328, 32});
    format_.arrange(quarn::ui::Rect{16, 89, 328, 50});
}

quarn::ui::EventResult SaveDialog::on_key_down(const quarn::ui::KeyEvent& e) {
    if (e.key == quarn::ui::KeyCode::of(quarn::ui::Key::Escape)) {
        // Escape closes an open format list first; a second press closes the dialog.
        if (format_.is_popup_open()) {
            format_.close_popup();
        } else if (is_open()) {
            hide();
        }
        return quarn::ui::EventResult::Consume;
    }
    path_.on_key_down(e);
    return quarn::ui::EventResult::Consume;
}

quarn::ui::EventResult SaveDialog::on_mouse_up(const quarn::ui::MouseEvent& e) {
    release_on_child(e);
    return quarn::ui::EventResult::Consume;
}

void SaveDialog::paint(quarn::ui::DrawContext& ctx) {
    paint_card_and(ctx, {&path_, &format_});
}

}  // namespace quarn::app::ui::screenshot
