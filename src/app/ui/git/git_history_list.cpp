#include "app/ui/git/git_history_list.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "app/i18n/i18n.hpp"
#include "app/platform/desktop.hpp"
#include "app/ui/git/git_icons.hpp"
#include "app/ui/git/git_row_list.hpp"
#include "app/ui/git/git_status_list.hpp"
#include "app/widgets/clipboard.hpp"
#include "ui/platform/app.hpp"

namespace quarn::app::ui::git {

namespace {

constexpr std::int32_t kRow = kHistoryRowHeight;
constexpr std::int32_t kFileRow = kHistoryFileRowHeight;

widgets::MenuItem menu_item(std::string id, std::string_view key, std::string_view icon) {
    widgets::MenuItem m(std::move(id), std::string(i18n::t(key)));
    m.icon = std::string(icon);
    return m;
}

bool blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

std::string_view first_line(std::string_view text) {
    return text.substr(0, text.find('\n'));
}

}  // namespace

GitHistoryList::GitHistoryList() = default;

// ---- data --------------------------------------------------------------------------------------------

void GitHistoryList::replace_items(std::vector<GitHistoryItem> items) {
    items_ = std::move(items);
    hovered_row_.reset();
    hovered_file_.reset();
    graph_.clear();
    invalidate_height_cache();
    pending_tip_.reset();
    tip_hide_requested_ = true;
    invalidate();
}

void GitHistoryList::append_items(std::vector<GitHistoryItem> more) {
    if (more.empty()) return;
    items_.insert(items_.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    invalidate();
}

void GitHistoryList::set_commit_files(const std::string& hash, std::vector<GitHistoryFile> files) {
    for (auto& item : items_)
        if (item.hash == hash) item.files = std::move(files);
    invalidate_height_cache();
    clamp_scroll_offset();
    invalidate();
}

void GitHistoryList::set_file_history(std::optional<std::string> path) {
    file_history_path_ = std::move(path);
    invalidate();
}

void GitHistoryList::set_remote_tracking_hash(std::optional<std::string> hash) {
    if (hash == remote_tracking_hash_) return;
    remote_tracking_hash_ = std::move(hash);
    invalidate();
}

// ---- geometry ----------------------------------------------------------------------------------------

void GitHistoryList::ensure_height_cache() {
    if (row_tops_.size() != items_.size() + 1) extend_history_row_tops(row_tops_, items_, expanded_hash_);
}

std::int32_t GitHistoryList::item_top_y(std::size_t index) {
    ensure_height_cache();
    return index < items_.size() ? row_tops_[index] : 0;
}

std::int32_t GitHistoryList::content_height() {
    ensure_height_cache();
    return row_tops_.back();
}

std::int32_t GitHistoryList::max_scroll_offset() {
    return std::max(content_height() - frame().h, 0);
}

void GitHistoryList::clamp_scroll_offset() {
    scroll_offset_ = std::clamp(scroll_offset_, 0, max_scroll_offset());
}

bool GitHistoryList::is_scrollbar_visible() {
    return frame().h < content_height();
}

bool GitHistoryList::scrollbar_hit_test(std::int32_t x, std::int32_t y) const {
    const Rect f = frame();
    return x >= f.x + f.w - 14 && x < f.x + f.w && y >= f.y + 4 && y <= f.y + f.h - 4;
}

std::optional<std::pair<std::size_t, std::int32_t>> GitHistoryList::hit_test_pos(std::int32_t x,
                                                                                 std::int32_t y) {
    const Rect f = frame();
    if (x < f.x || x >= f.x + f.w || y < f.y || y >= f.y + f.h) return std::nullopt;
    if (is_scrollbar_visible() && scrollbar_hit_test(x, y)) return std::nullopt;
    ensure_height_cache();
    const std::int32_t content_y = scroll_offset_ + (y - f.y);
    const auto row = history_row_at(row_tops_, content_y);
    if (!row) return std::nullopt;
    return std::pair{*row, content_y - row_tops_[*row]};
}

std::optional<std::pair<std::size_t, std::size_t>> GitHistoryList::file_at(std::int32_t x, std::int32_t y) {
    const auto hit = hit_test_pos(x, y);
    if (!hit) return std::nullopt;
    const auto& item = items_[hit->first];
    if (!expanded_hash_ || item.hash != *expanded_hash_ || hit->second < kRow) return std::nullopt;
    const auto file = static_cast<std::size_t>((hit->second - kRow) / kFileRow);
    if (file >= item.files.size()) return std::nullopt;
    return std::pair{hit->first, file};
}

void GitHistoryList::ensure_graph_meta() {
    if (graph_.meta().size() != items_.size()) graph_.extend(items_);
}

Rect GitHistoryList::thumb_rect() {
    const Rect f = frame();
    const std::int32_t content = content_height();
    const std::int32_t l = history_thumb_length(f.h, content);
    const std::int32_t max = max_scroll_offset();
    const std::int32_t top =
        f.y + 4 +
        (max == 0 ? 0
                  : static_cast<std::int32_t>(std::int64_t{std::max(f.h - 8 - l, 0)} * scroll_offset_ / max));
    return Rect{f.x + f.w - 7, top, 3, l};
}

void GitHistoryList::set_scroll_offset_from_y(std::int32_t y) {
    const Rect f = frame();
    const std::int32_t content = content_height();
    if (content <= std::max(f.h, 1)) {
        scroll_offset_ = 0;
        return;
    }
    const std::int64_t track = std::max(f.h - 8, 1);
    std::int64_t l = std::max<std::int64_t>(18, std::int64_t{std::max(f.h, 1)} * track / content);
    if (l < 19) l = 18;
    const std::int64_t max = max_scroll_offset();
    const std::int64_t offset = max * (y - l / 2 - f.y - 4) / std::max<std::int64_t>(track - l, 1);
    scroll_offset_ = static_cast<std::int32_t>(std::clamp<std::int64_t>(offset, 0, max));
}

void GitHistoryList::request_load_more_if_at_end() {
    if (items_.empty() || scroll_offset_ < max_scroll_offset()) return;
    if (on_load_more) on_load_more(items_.back().hash);
}

void GitHistoryList::arrange(const Rect& rect) {
    set_frame(rect);
    clamp_scroll_offset();
}

// ---- the commit card ---------------------------------------------------------------------------------

void GitHistoryList::schedule_tip_show(std::size_t index) {
    if (index >= items_.size()) return;
    const auto& item = items_[index];
    if (tip_.is_showing_hash(item.hash)) {
        pending_tip_.reset();
        tip_hide_requested_ = false;
        return;
    }
    const WindowId window = state().window_id;
    const auto native =
        window == WindowId::none() ? std::nullopt : ::quarn::ui::platform::Window::by_id(window);
    if (!native) return;
    const auto [wx, wy] = native->position();
    const Rect f = frame();
    GitTipData data{item.hash, item.shown_text(), item.message,     item.author,
                    item.date, item.exact_time,   item.translation, item.showing_translation};
    pending_tip_ = PendingTipShow{std::move(data),
                                  Rect{wx + f.x, wy + f.y + item_top_y(index) - scroll_offset_, f.w, kRow}};
    tip_hide_requested_ = false;
}

void GitHistoryList::schedule_tip_hide() {
    pending_tip_.reset();
    tip_hide_requested_ = true;
}

// ---- menus -------------------------------------------------------------------------------------------

std::string GitHistoryList::resolve_full_path(std::string_view path) const {
    const WindowId window = state().window_id;
    return git::resolve_full_path(path, GitListContext::base_folder(window, repo_root_),
                                  GitListContext::windows_paths(window));
}

void GitHistoryList::show_commit_menu(const std::string& hash, std::int32_t x, std::int32_t y) {
    context_commit_ = hash;
    context_file_.reset();
    context_menu_.clear_items();
    context_menu_.add_item(menu_item("checkout_commit", "git_menu.checkout_commit", icons::kCheckout));
    context_menu_.add_item(menu_item("new_branch", "git_menu.new_branch", icons::kBranch));
    context_menu_.add_separator();
    context_menu_.add_item(menu_item("copy_hash", "git_menu.copy_hash", icons::kCopy));
    context_menu_.set_selection_callback([this](const std::string& id) { run_menu_action(id); });
    context_menu_.show(state().window_id, x, y);
}

void GitHistoryList::show_file_menu(const std::string& path, const std::string& hash, std::int32_t x,
                                    std::int32_t y) {
    context_file_ = std::pair{path, hash};
    context_commit_.reset();
    context_menu_.clear_items();
    if (!file_history_path_) {
        context_menu_.add_item(menu_item("view_file_history", "git_menu.view_file_history", icons::kHistory));
        context_menu_.add_separator();
    }
    context_menu_.add_item(menu_item("diff_working_tree", "git.diff_with_working_tree", icons::kDiff));
    context_menu_.add_item(
        menu_item("diff_parent_with_working_tree", "git.diff_parent_with_working_tree", icons::kDiff));
    context_menu_.add_separator();
    context_menu_.add_item(menu_item("revert_to_this_revision", "git.revert_to_this_revision", icons::kUndo));
    context_menu_.add_item(
        menu_item("revert_to_parent_revision", "git.revert_to_parent_revision", icons::kUndo));
    context_menu_.add_separator();
    context_menu_.add_item(menu_item("copy_full_path", "file_menu.copy_full_path", icons::kCopy));
    context_menu_.add_item(menu_item("copy_relative_path", "file_menu.copy_relative_path", icons::kCopy));
    context_menu_.add_item(menu_item("reveal_in_file_explorer", "file_menu.reveal", icons::kFolder));
    context_menu_.add_separator();
    const WindowId window = state().window_id;
    const auto folder =
        git::cd_target_for_file(resolve_full_path(path), GitListContext::windows_paths(window));
    const auto name = folder ? utils::last_path_component(*folder) : std::nullopt;
    widgets::MenuItem cd("cd_here",
                         name ? "cd \"" + *name + "\"" : std::string(i18n::t("file_menu.cd_here")));
    cd.icon = std::string(icons::kTerminal);
    cd.enabled = GitListContext::cd_enabled(window);
    context_menu_.add_item(std::move(cd));
    context_menu_.set_selection_callback([this](const std::string& id) { run_menu_action(id); });
    context_menu_.show(window, x, y);
}

void GitHistoryList::run_menu_action(const std::string& id) {
    if (context_commit_) {
        const std::string hash = *context_commit_;
        if (id == "checkout_commit") {
            if (on_checkout_commit) on_checkout_commit(hash);
        } else if (id == "new_branch") {
            if (on_new_branch) on_new_branch(hash);
        } else if (id == "copy_hash") {
            widgets::set_clipboard_text(hash);
        }
        return;
    }
    if (!context_file_) return;
    const auto [path, hash] = *context_file_;
    const WindowId window = state().window_id;
    if (id == "view_file_history") {
        if (on_view_file_history) on_view_file_history(path);
    } else if (id == "copy_full_path") {
        widgets::set_clipboard_text(resolve_full_path(path));
    } else if (id == "copy_relative_path") {
        widgets::set_clipboard_text(path);
    } else if (id == "reveal_in_file_explorer") {
        utils::reveal_in_file_explorer(resolve_full_path(path), false);
    } else if (id == "cd_here") {
        if (!GitListContext::cd_enabled(window)) return;
        if (const auto folder =
                git::cd_target_for_file(resolve_full_path(path), GitListContext::windows_paths(window)))
            GitListContext::type_cd(window, *folder);
    } else if (on_file_action) {
        using Kind = HistoryFileAction::Kind;
        static constexpr std::pair<std::string_view, Kind> kKinds[] = {
            {"diff_working_tree", Kind::DiffWithWorkingTree},
            {"diff_parent_with_working_tree", Kind::DiffParentWithWorkingTree},
            {"revert_to_this_revision", Kind::RevertToThisRevision},
            {"revert_to_parent_revision", Kind::RevertToParentRevision}};
        for (const auto& [name, kind] : kKinds)
            if (id == name) on_file_action(HistoryFileAction{kind, path, hash});
    }
}

void GitHistoryList::register_children() {
    context_menu_.set_selection_callback([this](const std::string& id) { run_menu_action(id); });
}

// ---- painting ----------------------------------------------------------------------------------------

void GitHistoryList::paint_graph(DrawContext& ctx, std::size_t i, std::int32_t y, std::int32_t h) {
    const Rect f = frame();
    const ThemeColors& c = colors();
    const GraphMeta& m = graph_.meta()[i];
    const std::int32_t b = y + h;
    const std::int32_t main_x = f.x + 12;
    const std::int32_t side_x = f.x + 22;
    const bool thick = expanded_hash_ && items_[i].hash == *expanded_hash_;
    const auto segment = [&](std::int32_t lane, std::int32_t y1, std::int32_t y2, Color color) {
        if (y1 >= y2) return;
        if (thick)
            ctx.fill_rect(Rect{lane - 1, y1, 2, y2 - y1}, color);
        else
            ctx.draw_line(lane, y1, lane, y2, color);
    };
    if (m.is_first)
        segment(main_x, y + 14, b, c.accent);
    else
        segment(main_x, y, m.is_last ? y + 14 : b, c.accent);
    if (m.off_main_line || m.side_line_passes) segment(side_x, y, b, c.text_muted);
    if (m.merges_side_line) {
        ctx.stroke_arc(f.x + 16, y + 20, 6, 0.0f, 90.0f, c.text_muted);
        segment(side_x, y + 20, b, c.text_muted);
    }
    if (m.side_line_starts) {
        segment(side_x, y, y + 8, c.text_muted);
        ctx.stroke_arc(f.x + 16, y + 8, 6, 270.0f, 360.0f, c.text_muted);
    }
    const bool big = hovered_row_ == i || (selected_hash_ && *selected_hash_ == items_[i].hash);
    ctx.fill_circle(m.off_main_line ? side_x : main_x, y + 14, big ? 5 : 4,
                    m.off_main_line ? c.text_muted : c.accent);
    ctx.fill_circle(m.off_main_line ? side_x : main_x, y + 14, 1, c.bg);
}

void GitHistoryList::paint_row(DrawContext& ctx, std::size_t i, std::int32_t y, std::int32_t right) {
    const Rect f = frame();
    const ThemeColors& c = colors();
    const auto& item = items_[i];
    const bool history_mode = file_history_path_.has_value();
    if (selected_hash_ && *selected_hash_ == item.hash)
        ctx.fill_rounded_rect(Rect{f.x + 2, y, f.w - 4, kRow - 1}, widgets::metrics().field_radius,
                              c.accent_subtle);
    else if (hovered_row_ == i)
        ctx.fill_rounded_rect(Rect{f.x + 2, y, f.w - 4, kRow - 1}, widgets::metrics().field_radius, c.hover);
    const std::int32_t text_x = history_mode                        ? f.x + 12
                                : graph_.meta()[i].uses_side_lane() ? f.x + 32
                                                                    : f.x + 22;
    const bool tracking = remote_tracking_hash_ && *remote_tracking_hash_ == item.hash;
    const std::int32_t end = tracking ? right - 26 : right;
    const std::int32_t text_w = std::max(std::max(end, f.x) - text_x, 0);
    ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
    ctx.set_text_color(c.text);
    ctx.push_clip(Rect{text_x, y, text_w, kRow});
    ctx.draw_text_ex(first_line(item.shown_text()), Rect{text_x, y, text_w, kRow}, 0);
    ctx.pop_clip();
    if (tracking) {
        ctx.fill_circle(right - 10, y + 14, 10, c.accent);
        ctx.draw_svg_tint(icons::kCloud, Rect{right - 17, y + 7, 14, 14}, c.text_on_accent);
    }
    if (!expanded_hash_ || *expanded_hash_ != item.hash) return;
    const std::int32_t file_x = history_mode ? f.x + 28 : text_x;
    for (std::size_t k = 0; k < item.files.size(); ++k) {
        const std::int32_t fy = y + kRow + static_cast<std::int32_t>(k) * kFileRow;
        const auto& file = item.files[k];
        const bool hovered = hovered_file_ == std::pair{i, k};
        if (hovered)
            ctx.fill_rounded_rect(Rect{f.x + 2, fy, f.w - 4, kFileRow}, widgets::metrics().box_radius,
                                  c.hover);
        ctx.set_font(std::nullopt, widgets::metrics().caption_font_size, true);
        ctx.set_text_color(status_color(file.status, c));
        ctx.draw_text_ex(badge_char(file.status), Rect{file_x, fy, 14, kFileRow}, 0);
        const auto [name, dir] = split_row_path(file.path);
        ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
        Color name_color = hovered ? c.text : c.text_secondary;
        if (history_mode)
            name_color = history_path_matches(*file_history_path_, file.path) ? c.accent
                         : hovered                                            ? c.text
                                                                              : c.text_muted;
        ctx.set_text_color(name_color);
        const std::int32_t name_x = file_x + 17;
        const std::int32_t name_w = text_width(ctx, name);
        ctx.push_clip(Rect{name_x, fy, std::max(right - name_x, 0), kFileRow});
        ctx.draw_text_ex(name, Rect{name_x, fy, name_w + 1, kFileRow}, 0);
        ctx.pop_clip();
        const std::int32_t dir_x = name_x + name_w + 6;
        if (!dir.empty() && dir_x < right) {
            ctx.set_font(std::nullopt, widgets::metrics().caption_font_size, false);
            ctx.set_text_color(c.text_muted);
            ctx.push_clip(Rect{dir_x, fy, right - dir_x, kFileRow});
            ctx.draw_text_ex(dir, Rect{dir_x, fy, text_width(ctx, dir) + 1, kFileRow}, 0);
            ctx.pop_clip();
        }
    }
}

void GitHistoryList::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (f.w <= 0 || f.h <= 0) {
        (void)take_damage();
        return;
    }
    const ThemeColors& c = colors();
    ctx.push_clip(f);
    if (items_.empty()) {
        ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
        ctx.set_text_color(c.text_muted);
        ctx.draw_text(i18n::t(file_history_path_ ? "git.no_file_history" : "git.no_history"), f.x + 12,
                      f.y + 28);
        ctx.pop_clip();
        (void)take_damage();
        return;
    }
    ensure_graph_meta();
    ensure_height_cache();
    const bool scrollbar = is_scrollbar_visible();
    const std::int32_t right = std::max(f.x + f.w - (scrollbar ? 26 : 12), f.x);
    const std::size_t first = history_row_at(row_tops_, scroll_offset_).value_or(0);
    const std::int32_t bottom = scroll_offset_ + f.h;
    for (std::size_t i = first; i < items_.size() && row_tops_[i] <= bottom; ++i) {
        const std::int32_t y = f.y + row_tops_[i] - scroll_offset_;
        const std::int32_t h = row_tops_[i + 1] - row_tops_[i];
        paint_row(ctx, i, y, right);
        if (!file_history_path_) paint_graph(ctx, i, y, h);
    }
    if (scrollbar) {
        ctx.fill_rounded_rect(Rect{f.x + f.w - 7, f.y + 4, 3, f.h - 8}, widgets::metrics().thumb_radius,
                              c.hover);
        ctx.fill_rounded_rect(thumb_rect(), widgets::metrics().thumb_radius, c.border_strong);
    }
    ctx.pop_clip();
    (void)take_damage();
}

// ---- events ------------------------------------------------------------------------------------------

void GitHistoryList::handle_event(UIEvent& e) {
    if (const auto* answer = get_if<model_event::TranslationResult>(e)) {
        if (answer->component_id != state().id) return;
        e.consumed = true;
        if (answer->error) return;
        const std::optional<std::string> text =
            blank(answer->translation) ? std::nullopt : std::optional<std::string>(answer->translation);
        for (auto& item : items_) {
            if (item.hash != answer->message_id) continue;
            item.translation = text;
            item.showing_translation = true;
        }
        if (tip_.is_showing_hash(answer->message_id)) {
            auto& data = *tip_.data();
            data.translation = text;
            data.showing_translation = text.has_value();
            data.text = text ? *text : data.message;
            tip_.recompute_size_and_repaint();
        }
        invalidate();
        return;
    }
    context_menu_.handle_event(e);
}

EventResult GitHistoryList::on_mouse_down(const MouseEvent& e) {
    if (is_scrollbar_visible() && scrollbar_hit_test(e.x, e.y)) {
        scrollbar_dragging_ = true;
        set_dragged(true);
        schedule_tip_hide();
        set_scroll_offset_from_y(e.y);
        invalidate();
        return EventResult::Consume;
    }
    if (e.button == MouseButton::left() && file_at(e.x, e.y)) press_ = std::pair{e.x, e.y};
    return EventResult::Consume;
}

EventResult GitHistoryList::on_mouse_move(const MouseEvent& e) {
    if (scrollbar_dragging_) {
        set_scroll_offset_from_y(e.y);
        request_load_more_if_at_end();
        invalidate();
        return EventResult::Handled;
    }
    const auto file = file_at(e.x, e.y);
    if (press_ && std::abs(e.x - press_->first) + std::abs(e.y - press_->second) > 4) {
        if (file) {
            const std::string& path = items_[file->first].files[file->second].path;
            const auto slash = path.rfind('/');
            pending_file_drag_ =
                sidebar::FileDragInfo{{{resolve_full_path(path),
                                        slash == std::string::npos ? path : path.substr(slash + 1), false}},
                                      std::nullopt};
        }
        press_.reset();
    }
    if (file) {
        const bool row_changed = hovered_row_ != file->first;
        if (hovered_file_ != file || row_changed) invalidate();
        hovered_file_ = file;
        hovered_row_ = file->first;
        if (row_changed) schedule_tip_show(file->first);
        return EventResult::Handled;
    }
    if (const auto hit = hit_test_pos(e.x, e.y)) {
        if (hovered_file_) {
            hovered_file_.reset();
            invalidate();
        }
        if (hovered_row_ != hit->first) {
            hovered_row_ = hit->first;
            invalidate();
            schedule_tip_show(hit->first);
        }
        return EventResult::Handled;
    }
    if (tip_.contains_safe_screen_point(e.screen_x, e.screen_y)) return EventResult::Handled;
    if (hovered_file_ || hovered_row_) invalidate();
    hovered_file_.reset();
    hovered_row_.reset();
    return EventResult::Handled;
}

void GitHistoryList::on_mouse_leave() {
    if (hovered_row_ || hovered_file_) invalidate();
    hovered_row_.reset();
    hovered_file_.reset();
    // On the way to the card it stays open; anywhere else it closes. The pointer is where it is now:
    // the last point inside the list always lies on the card's row.
    const auto [x, y] = ::quarn::ui::platform::cursor_pos();
    if (tip_.contains_safe_screen_point(x, y) || tip_.near_left_edge(x, y)) return;
    schedule_tip_hide();
}

EventResult GitHistoryList::on_mouse_wheel(const WheelEvent& e) {
    if (!is_scrollbar_visible()) return EventResult::Bubble;
    scroll_offset_ =
        std::clamp(scroll_offset_ - e.wheel_pixels(static_cast<float>(kRow)), 0, max_scroll_offset());
    request_load_more_if_at_end();
    invalidate();
    return EventResult::Handled;
}

void GitHistoryList::click_commit(std::size_t row) {
    const std::string hash = items_[row].hash;
    if (expanded_hash_ == hash) {
        expanded_hash_.reset();
    } else {
        expanded_hash_ = hash;
        if (items_[row].files.empty() && on_load_commit_files) on_load_commit_files(hash);
    }
    invalidate_height_cache();
    if (selected_hash_ == hash)
        selected_hash_.reset();
    else
        selected_hash_ = hash;
    selected_commit_ = selected_hash_ ? std::optional<GitHistoryItem>(items_[row]) : std::nullopt;
    if (on_selection_changed) on_selection_changed(selected_hash_);
    clamp_scroll_offset();
    invalidate();
}

EventResult GitHistoryList::on_mouse_up(const MouseEvent& e) {
    press_.reset();
    if (scrollbar_dragging_) {
        scrollbar_dragging_ = false;
        set_dragged(false);
        invalidate();
        return EventResult::Consume;
    }
    if (pending_file_drag_) {
        // The host did not start the drag: the release ends it without a click.
        pending_file_drag_.reset();
        return EventResult::Consume;
    }
    if (const auto file = file_at(e.x, e.y)) {
        const auto& item = items_[file->first];
        const std::string path = item.files[file->second].path;
        if (e.button == MouseButton::right()) {
            // The menu takes the pointer: the card would stay over whatever the menu leads to.
            schedule_tip_hide();
            show_file_menu(path, item.hash, e.x, e.y);
        } else if (e.button == MouseButton::left()) {
            spdlog::info("[git_history_list] on_file_click path={}", path);
            if (on_file_click) {
                spdlog::info("[git_history_list] firing on_file_click callback");
                on_file_click(path);
            } else {
                spdlog::warn("[git_history_list] on_file_click callback is NOT set");
            }
        }
        return EventResult::Consume;
    }
    const auto hit = hit_test_pos(e.x, e.y);
    if (!hit || hit->second >= kRow) return EventResult::Consume;
    if (e.button == MouseButton::left())
        click_commit(hit->first);
    else if (e.button == MouseButton::right()) {
        schedule_tip_hide();
        show_commit_menu(items_[hit->first].hash, e.x, e.y);
    }
    return EventResult::Consume;
}

}  // namespace quarn::app::ui::git
