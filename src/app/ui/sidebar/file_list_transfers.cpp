// Read before quarn::app::ui exists: inside quarn::app it says `ui::` for the framework.
#include "app/app_state/transfer.hpp"
// clang-format off
#include "app/ui/sidebar/file_list_transfers.hpp"
// clang-format on

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <system_error>

#include "app/i18n/i18n.hpp"
#include "app/platform/desktop.hpp"
#include "app/ui/post.hpp"
#include "app/ui/sidebar/file_list.hpp"
#include "ui/utf8.hpp"

namespace quarn::app::ui::sidebar {

namespace um = app_state::ui_message;
namespace fs = std::filesystem;

namespace {

#define QUARN_XFER_ICON(size, body)                                                                                \
    R"(<svg xmlns="http://www.w3.org/2000/svg" width=")" size R"(" height=")" size                                 \
    R"(" viewBox="0 0 16 16" )"                                                                                    \
    R"(fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round">)" body \
    "</svg>"
constexpr std::string_view kChevronDown = QUARN_XFER_ICON("12", R"(<path d="M4 6l4 4 4-4"/>)");
constexpr std::string_view kChevronRight = QUARN_XFER_ICON("12", R"(<path d="M6 4l4 4-4 4"/>)");
constexpr std::string_view kArrowUp =
    QUARN_XFER_ICON("13", R"(<path d="M8 11V3M4.5 6.5L8 3l3.5 3.5M3 14h10"/>)");
constexpr std::string_view kArrowDown =
    QUARN_XFER_ICON("13", R"(<path d="M8 2v8M4.5 6.5L8 10l3.5-3.5M3 14h10"/>)");
constexpr std::string_view kCross = QUARN_XFER_ICON("11", R"(<path d="M4 4l8 8M12 4l-8 8"/>)");
constexpr std::string_view kReveal = QUARN_XFER_ICON("14", R"(<path d="M1.5 4h4.5l1.5 1.7h7v7.8h-13z"/>)");
#undef QUARN_XFER_ICON

Color with_alpha(Color c, std::uint8_t alpha) {
    return Color::rgba(c.r(), c.g(), c.b(), static_cast<std::uint8_t>(std::uint32_t{c.a()} * alpha / 255));
}

std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return since.count() < 0 ? 0
                             : static_cast<std::uint64_t>(
                                   std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

// ---- without a window --------------------------------------------------------------------------------

TransferTaskInfo transfer_task_info(const app_state::TransferTask& task) {
    TransferTaskInfo info;
    info.id = task.id;
    info.display_name = task.display_name;
    info.path = task.remote_path;
    if (task.is_download && !task.local_path.empty()) info.local_path = task.local_path;
    info.current_item = task.current_file;
    info.total = task.bytes_total;
    info.done = task.bytes_done;
    info.is_download = task.is_download;
    info.state = task.state;
    return info;
}

TransfersSectionInfo transfers_section_info(const app_state::AppState& state, WindowId window) {
    TransfersSectionInfo info;
    info.expanded = state.transfers.expanded;
    const auto session =
        state.find_window(window) ? state.active_session_id_for_window(window) : std::nullopt;
    if (!session) return info;
    for (const auto& task : state.transfers.tasks) {
        if (task.session_id != *session) continue;
        info.tasks.push_back(transfer_task_info(task));
        if (task.state == TransferState::Running) ++info.running;
        if (task.state == TransferState::Done) ++info.done;
    }
    return info;
}

std::optional<Rect> transfers_section_rect(const Rect& list_frame, const TransfersSectionInfo& info) {
    if (list_frame.w <= 0 || list_frame.h < kTransferHeaderHeight || !info.has_tasks()) return std::nullopt;
    const std::int64_t rows = static_cast<std::int64_t>(info.tasks.size()) * kTransferRowHeight;
    const std::int32_t body =
        info.expanded ? static_cast<std::int32_t>(std::min<std::int64_t>(rows, kTransferBodyMax)) : 0;
    const std::int32_t h = body + kTransferHeaderHeight;
    return Rect{list_frame.x, list_frame.y + list_frame.h - h, list_frame.w, h};
}

std::optional<Rect> transfers_body_rect(const Rect& list_frame, const TransfersSectionInfo& info) {
    const auto section = transfers_section_rect(list_frame, info);
    if (!section || !info.expanded) return std::nullopt;
    return Rect{section->x, section->y + kTransferHeaderHeight, section->w,
                section->h - kTransferHeaderHeight};
}

std::string transfer_status_text(const TransferTaskInfo& task) {
    using app_state::format_transfer_bytes;
    const std::string sep = " \xC2\xB7 ";
    const std::string size =
        task.total == 0 ? std::string("\xE2\x80\x94") : format_transfer_bytes(task.total);
    switch (task.state) {
        case TransferState::Done:
            return size + sep + std::string(i18n::t("transfer.state_done"));
        case TransferState::Failed:
            return size + sep + std::string(i18n::t("transfer.state_failed"));
        case TransferState::Cancelled:
            return size + sep + std::string(i18n::t("transfer.state_cancelled"));
        case TransferState::Running:
            break;
    }
    const std::string done = format_transfer_bytes(task.done);
    const std::string speed = format_transfer_bytes(task.speed) + "/s";
    if (task.current_item && !task.current_item->empty()) {
        std::string text = *task.current_item + ": " + done;
        if (task.total > 0) text += " / " + format_transfer_bytes(task.total);
        if (task.speed > 0) text += sep + speed;
        return text;
    }
    if (task.is_download && task.total == 0) return done + sep + std::string(i18n::t("transfer.downloading"));
    return done + " / " + size + sep + speed;
}

std::uint8_t transfer_row_alpha(TransferState state) {
    switch (state) {
        case TransferState::Running:
            return 255;
        case TransferState::Failed:
            return 217;
        case TransferState::Done:
        case TransferState::Cancelled:
            return 153;
    }
    return 255;
}

std::uint8_t transfer_pulse_alpha(std::uint64_t t_ms) {
    const double phase = 2.0 * std::numbers::pi * static_cast<double>(t_ms % 1200) / 1200.0;
    const double a = 255.0 * (0.45 + 0.55 * (0.5 - 0.5 * std::cos(phase)));
    return static_cast<std::uint8_t>(std::min(255.0, std::round(a)));
}

std::optional<fs::path> nearest_existing_folder(const fs::path& path) {
    fs::path p = path;
    while (!p.empty()) {
        std::error_code ec;
        if (fs::exists(p, ec)) return p;
        if (!p.has_parent_path() || p.parent_path() == p) break;
        p = p.parent_path();
    }
    return std::nullopt;
}

void reveal_download_dest(std::string_view local_path) {
    if (const auto found = nearest_existing_folder(fs::path(std::string(local_path))))
        utils::reveal_in_file_explorer(found->string(), true);
}

// ---- the list's section --------------------------------------------------------------------------------

TransfersSectionInfo FileList::transfers_section_info() const {
    const WindowId window = state().window_id;
    if (window == WindowId::none()) return {};
    auto info = sidebar::transfers_section_info(ui::model(), window);
    const auto now = std::chrono::steady_clock::now();
    for (auto& task : info.tasks) {
        const auto origin = speed_origin_.find(task.id);
        if (origin == speed_origin_.end() || task.state != TransferState::Running) continue;
        const double seconds = std::chrono::duration<double>(now - origin->second.first).count();
        if (seconds >= 0.5 && task.done >= origin->second.second)
            task.speed =
                static_cast<std::uint64_t>(static_cast<double>(task.done - origin->second.second) / seconds);
    }
    return info;
}

std::optional<Rect> FileList::transfers_section_rect() const {
    return sidebar::transfers_section_rect(frame(), transfers_section_info());
}

std::optional<Rect> FileList::transfers_body_rect() const {
    return sidebar::transfers_body_rect(frame(), transfers_section_info());
}

void FileList::clamp_transfer_scroll(const TransfersSectionInfo& info) {
    const auto body = sidebar::transfers_body_rect(frame(), info);
    if (!body) {
        transfer_scroll_ = 0;
        return;
    }
    const std::int64_t rows = static_cast<std::int64_t>(info.tasks.size()) * kTransferRowHeight;
    const auto max = static_cast<std::int32_t>(std::clamp<std::int64_t>(rows - body->h, 0, INT32_MAX));
    transfer_scroll_ = std::clamp(transfer_scroll_, 0, max);
}

std::optional<std::string> FileList::openable_download_at(std::int32_t x, std::int32_t y,
                                                          const TransfersSectionInfo& info) const {
    const auto body = sidebar::transfers_body_rect(frame(), info);
    if (!body || !body->contains(x, y)) return std::nullopt;
    const auto row = static_cast<std::size_t>((y + transfer_scroll_ - body->y) / kTransferRowHeight);
    if (row >= info.tasks.size()) return std::nullopt;
    const auto& task = info.tasks[row];
    if (!task.is_download || (task.state != TransferState::Done && task.state != TransferState::Cancelled))
        return std::nullopt;
    return task.id;
}

void FileList::set_transfer_animation(bool on) {
    if (on && !transfers_animating_) wake_loop_at(std::chrono::steady_clock::now());
    transfers_animating_ = on;
}

std::optional<TimePoint> FileList::tick(TimePoint now) {
    if (!transfers_animating_) return std::nullopt;
    // A hidden list keeps its deadline (a running task may show again) but costs no repaint.
    if (visible()) invalidate();
    return now + kTransferFramePeriod;
}

void FileList::set_transfer_hover(TransferHover hover) {
    if (hover == transfer_hover_) return;
    transfer_hover_ = std::move(hover);
    invalidate();
}

void FileList::paint_transfers(DrawContext& ctx) {
    const auto info = transfers_section_info();
    const auto section = sidebar::transfers_section_rect(frame(), info);
    if (!section) {
        set_transfer_animation(false);
        clear_button_rect_.reset();
        transfer_button_rects_.clear();
        speed_origin_.clear();
        return;
    }
    set_transfer_animation(info.running > 0);
    // Speeds are measured from the first time a running task is seen.
    std::erase_if(speed_origin_, [&](const auto& entry) {
        return std::none_of(info.tasks.begin(), info.tasks.end(), [&](const TransferTaskInfo& t) {
            return t.id == entry.first && t.state == TransferState::Running;
        });
    });
    for (const auto& task : info.tasks)
        if (task.state == TransferState::Running && !speed_origin_.contains(task.id))
            speed_origin_.emplace(task.id, std::pair{std::chrono::steady_clock::now(), task.done});
    const std::uint64_t t = now_ms();
    const ThemeColors& c = colors();
    const std::int32_t x = section->x, y = section->y, w = section->w;
    ctx.push_clip(*section);
    ctx.fill_rect(Rect{x, y, w, kTransferHeaderHeight}, c.bg_sunken);
    ctx.fill_rect(Rect{x, y, w, 1}, c.border_subtle);
    if (info.expanded) ctx.fill_rect(Rect{x, y + 23, w, 1}, c.border_subtle);
    ctx.draw_svg_tint(info.expanded ? kChevronDown : kChevronRight, Rect{x + 8, y + 6, 12, 12}, c.text_muted);
    std::string title(i18n::t("transfer.title"));
    std::transform(title.begin(), title.end(), title.begin(),
                   [](char ch) { return static_cast<char>(std::toupper(static_cast<unsigned char>(ch))); });
    ctx.set_font(std::nullopt, widgets::metrics().small_font_size, true);
    ctx.set_text_color(c.text_muted);
    ctx.draw_text(title, x + 26, y + 16);
    const std::int32_t title_right =
        x + 26 + static_cast<std::int32_t>(std::ceil(ctx.measure_text(title).width));
    ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
    std::int32_t summary_right = x + w - 12;
    if (info.tasks.size() > info.running) {
        const std::string_view clear = i18n::t("transfer.clear");
        const auto tw = static_cast<std::int32_t>(std::ceil(ctx.measure_text(clear).width));
        clear_button_rect_ = Rect{x + w - tw - 16, y + 4, tw + 8, 16};
        if (transfer_hover_.kind == TransferHover::Kind::Clear)
            ctx.fill_rounded_rect(*clear_button_rect_, widgets::metrics().field_radius, c.hover);
        ctx.set_text_color(c.text);
        ctx.draw_text(clear, clear_button_rect_->x + 4, y + 16);
        summary_right = clear_button_rect_->x - 8;
    } else {
        clear_button_rect_.reset();
    }
    std::string summary;
    Color summary_color = c.text_muted;
    if (info.running > 0) {
        summary =
            i18n::t_fmt2("transfer.summary_active", std::to_string(info.running), std::to_string(info.done));
        summary_color = with_alpha(c.accent, transfer_pulse_alpha(t));
    } else if (info.done > 0) {
        summary = i18n::t_fmt1("transfer.summary_done", std::to_string(info.done));
    }
    // A narrow sidebar shortens the summary rather than drawing it over the title.
    const std::int32_t room = summary_right - title_right - 8;
    const auto width_of = [&](const std::string& s) {
        return static_cast<std::int32_t>(std::ceil(ctx.measure_text(s).width));
    };
    if (!summary.empty() && width_of(summary) > room) {
        std::size_t keep = 0;
        for (std::size_t pos = 0; pos < summary.size();) {
            (void)::quarn::ui::next_code_point(summary, pos);
            if (width_of(summary.substr(0, pos) + "\u2026") > room) break;
            keep = pos;
        }
        while (keep > 0 && summary[keep - 1] == ' ')
            --keep;
        summary = keep == 0 ? std::string() : summary.substr(0, keep) + "\u2026";
    }
    if (!summary.empty()) {
        ctx.set_text_color(summary_color);
        ctx.draw_text(summary, summary_right - width_of(summary), y + 16);
    }
    transfer_button_rects_.clear();
    if (const auto body = sidebar::transfers_body_rect(frame(), info)) {
        clamp_transfer_scroll(info);
        const std::int32_t text_w = std::max(w - 70, 20);
        for (std::size_t i = 0; i < info.tasks.size(); ++i)
            transfer_button_rects_.emplace_back(
                info.tasks[i].id,
                Rect{x + w - 30,
                     body->y + static_cast<std::int32_t>(i) * kTransferRowHeight - transfer_scroll_ + 7, 18,
                     18});
        ctx.push_clip(*body);
        for (std::size_t i = 0; i < info.tasks.size(); ++i) {
            const auto& task = info.tasks[i];
            const std::int32_t ry =
                body->y + static_cast<std::int32_t>(i) * kTransferRowHeight - transfer_scroll_;
            if (ry + kTransferRowHeight <= body->y || ry >= body->y + body->h) continue;
            const std::uint8_t alpha = transfer_row_alpha(task.state);
            if (transfer_hover_.kind == TransferHover::Kind::Row && transfer_hover_.id == task.id)
                ctx.fill_rounded_rect(Rect{x, ry, w, kTransferRowHeight}, widgets::metrics().field_radius,
                                      c.hover);
            if (i > 0) ctx.fill_rect(Rect{x, ry, w, 1}, c.border_subtle);
            Color icon = task.is_download ? c.text_muted : c.accent;
            if (task.state == TransferState::Done) icon = c.success;
            if (task.state == TransferState::Failed) icon = c.error;
            ctx.draw_svg_tint(task.is_download ? kArrowDown : kArrowUp, Rect{x + 15, ry + 11, 13, 13},
                              with_alpha(icon, alpha));
            ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
            ctx.set_text_color(with_alpha(c.text, alpha));
            ctx.draw_text(truncate_ellipsis(display_name(task.display_name), text_w - 24), x + 40, ry + 17);
            const bool cancel_hovered =
                transfer_hover_.kind == TransferHover::Kind::Cancel && transfer_hover_.id == task.id;
            if (cancel_hovered)
                ctx.fill_rounded_rect(Rect{x + w - 30, ry + 7, 18, 18}, widgets::metrics().field_radius,
                                      c.hover);
            ctx.draw_svg_tint(kCross, Rect{x + w - 26, ry + 11, 11, 11},
                              cancel_hovered ? c.error : with_alpha(c.text_muted, alpha));
            ctx.set_font(std::nullopt, widgets::metrics().caption_font_size, false);
            ctx.set_text_color(with_alpha(c.text_muted, alpha));
            ctx.draw_text(truncate_ellipsis(display_name(task.path), text_w), x + 40, ry + 30);
            ctx.set_text_color(task.state == TransferState::Failed ? with_alpha(c.error, 217)
                                                                   : with_alpha(c.text_muted, alpha));
            ctx.draw_text(display_name(transfer_status_text(task)), x + 40, ry + 43);
            if (task.state != TransferState::Running) continue;
            ctx.fill_rounded_rect(Rect{x + 40, ry + 48, text_w, 3}, widgets::metrics().thumb_radius, c.hover);
            if (task.total > 0) {
                const double part =
                    static_cast<double>(std::min(task.done, task.total)) / static_cast<double>(task.total);
                const auto fill = std::clamp(static_cast<std::int32_t>(std::ceil(part * text_w)), 2, text_w);
                ctx.fill_rounded_rect(Rect{x + 40, ry + 48, fill, 3}, widgets::metrics().thumb_radius,
                                      c.accent);
            } else {
                const auto seg = static_cast<std::int32_t>(0.3 * text_w);
                const double travel = std::max(static_cast<double>(text_w) - 0.3 * text_w, 0.0);
                const double s = std::sin(std::numbers::pi * static_cast<double>(t % 1400) / 1400.0);
                ctx.fill_rounded_rect(Rect{x + 40 + static_cast<std::int32_t>(s * travel), ry + 48, seg, 3},
                                      widgets::metrics().thumb_radius, c.accent);
            }
        }
        ctx.pop_clip();
    }
    ctx.pop_clip();
}

std::optional<EventResult> FileList::transfers_mouse_down(const MouseEvent& e) {
    const auto info = transfers_section_info();
    const auto section = sidebar::transfers_section_rect(frame(), info);
    if (!section || !section->contains(e.x, e.y)) return std::nullopt;
    if (e.button != MouseButton::left()) return EventResult::Consume;
    if (e.y < section->y + kTransferHeaderHeight) {
        if (clear_button_rect_ && clear_button_rect_->contains(e.x, e.y) &&
            info.tasks.size() > info.running) {
            post_ui(um::SidebarIntent{um::SidebarTransfersClear{}});
        } else {
            post_ui(um::SidebarIntent{um::SidebarTransfersToggle{}});
        }
        invalidate();
        return EventResult::Consume;
    }
    for (const auto& [id, rect] : transfer_button_rects_) {
        if (!rect.contains(e.x, e.y)) continue;
        post_ui(um::SidebarIntent{um::SidebarTransferCancel{id}});
        invalidate();
        return EventResult::Consume;
    }
    if (const auto id = openable_download_at(e.x, e.y, info)) {
        for (const auto& task : info.tasks)
            if (task.id == *id && task.local_path) reveal_download_dest(*task.local_path);
    }
    return EventResult::Consume;
}

void FileList::transfers_mouse_move(const MouseEvent& e) {
    const auto info = transfers_section_info();
    const auto section = sidebar::transfers_section_rect(frame(), info);
    if (!section || !section->contains(e.x, e.y)) {
        set_transfer_hover({});
        return;
    }
    if (clear_button_rect_ && clear_button_rect_->contains(e.x, e.y)) {
        set_transfer_hover({TransferHover::Kind::Clear, {}});
        return;
    }
    for (const auto& [id, rect] : transfer_button_rects_) {
        if (rect.contains(e.x, e.y)) {
            set_transfer_hover({TransferHover::Kind::Cancel, id});
            return;
        }
    }
    if (const auto id = openable_download_at(e.x, e.y, info)) {
        set_transfer_hover({TransferHover::Kind::Row, *id});
        return;
    }
    set_transfer_hover({});
}

std::optional<EventResult> FileList::transfers_mouse_up(const MouseEvent& e) {
    const auto info = transfers_section_info();
    const auto section = sidebar::transfers_section_rect(frame(), info);
    if (!section || !section->contains(e.x, e.y)) return std::nullopt;
    if (e.button == MouseButton::right()) {
        if (const auto id = openable_download_at(e.x, e.y, info)) {
            for (const auto& task : info.tasks) {
                if (task.id != *id || !task.local_path) continue;
                widgets::MenuItem reveal("reveal_in_file_explorer", std::string(i18n::t("file_menu.reveal")));
                reveal.icon = std::string(kReveal);
                context_menu_.clear_items();
                context_menu_.add_item(std::move(reveal));
                context_target_.reset();
                reveal_target_ = *task.local_path;
                context_menu_.show(state().window_id, e.x, e.y);
            }
        }
    }
    return EventResult::Consume;
}

std::optional<EventResult> FileList::transfers_mouse_wheel(const WheelEvent& e) {
    const auto info = transfers_section_info();
    const auto body = sidebar::transfers_body_rect(frame(), info);
    if (!body || !body->contains(e.x, e.y)) {
        const auto section = sidebar::transfers_section_rect(frame(), info);
        if (section && section->contains(e.x, e.y)) return EventResult::Handled;
        return std::nullopt;
    }
    transfer_scroll_ -= e.wheel_pixels(2.0f);
    clamp_transfer_scroll(info);
    invalidate();
    return EventResult::Handled;
}

// ---- drops from the desktop ----------------------------------------------------------------------------

bool FileList::session_is_remote_for_uploads() const {
    const WindowId window = state().window_id;
    const auto& model = ui::model();
    if (window == WindowId::none() || !model.find_window(window) ||
        !model.active_session_id_for_window(window))
        return false;
    const auto server = model.active_server_id_for_window(window);
    const auto& primary = model.connected_server_id ? model.connected_server_id : model.local_server_id;
    return server && server != primary;
}

std::optional<std::string> FileList::native_drop_upload_destination() const {
    if (nail_mode_) {
        const auto* tab = active_tab();
        if (tab && !tab->explorer_aux_path.empty()) return tab->explorer_aux_path;
        return std::nullopt;
    }
    if (!current_path_.empty()) return current_path_;
    return std::nullopt;
}

std::optional<FileList::DropTarget> FileList::nail_drop_target(std::int32_t x, std::int32_t y) {
    std::string base = nail_root_;
    if (base.empty()) base = native_drop_upload_destination().value_or(std::string());
    if (base.empty()) return std::nullopt;
    const Rect list = list_rect();
    if (const auto row = hit_item(x, y)) {
        const auto& r = active_rows()[*row];
        if (r.folder()) return DropTarget{DropTarget::Kind::Row, *row, r.path};
        std::string parent = parent_of_path(windows_, r.path);
        return DropTarget{DropTarget::Kind::Line, *row, parent.empty() ? base : std::move(parent)};
    }
    if (list.contains(x, y)) {
        const auto index = static_cast<std::size_t>(std::max(0, y + scroll_offset_ - list.y) / kRowHeight);
        if (index >= item_count()) return DropTarget{DropTarget::Kind::Line, item_count(), base};
    }
    return DropTarget{DropTarget::Kind::Line, 0, base};
}

EventResult FileList::open_native_drop_path(const std::string& path) {
    const auto session = active_session();
    if (!session) return EventResult::Bubble;
    std::error_code ec;
    // Gone since the drag began (or a link to nothing): say so rather than open an empty editor.
    if (!fs::exists(path, ec)) {
        spdlog::info("[explorer] dropped path no longer exists: {}", path);
        post_ui(um::ShowStatus{app_state::StatusMessage{i18n::t_fmt1("transfer.dropped_item_missing", path),
                                                        state().window_id, app_state::StatusLevel::Warning}});
        return EventResult::Consume;
    }
    if (fs::is_directory(path, ec)) {
        post_ui(um::NavigateExplorer{*session, path});
        return EventResult::Consume;
    }
    std::string parent = fs::path(path).parent_path().string();
    if (parent.empty()) parent = parent_of_path(windows_, path);
    if (!parent.empty()) post_ui(um::NavigateExplorer{*session, parent});
    if (on_open_file) {
        on_open_file(path);
    } else {
        post_ui(um::OpenFileInEditor{state().window_id, *session, path, std::nullopt});
    }
    return EventResult::Consume;
}

namespace {

const std::vector<std::string>* dropped_files(const fw::DndInfo& info) {
    if (!info.content.is_files()) return nullptr;
    const auto& files = std::get<fw::DndData::Files>(info.content.content);
    return files.empty() ? nullptr : &files;
}

}  // namespace

EventResult FileList::on_dnd_enter(const fw::DndInfo& info) {
    if (!usable() || !dropped_files(info)) return EventResult::Bubble;
    // The pointer already stands over a row of the pinned tree.
    return on_dnd_move(info);
}

EventResult FileList::on_dnd_move(const fw::DndInfo& info) {
    if (!usable()) return EventResult::Bubble;
    if (!dropped_files(info)) {
        if (drop_highlight_) {
            drop_highlight_.reset();
            invalidate();
        }
        return EventResult::Bubble;
    }
    if (nail_mode_ && session_is_remote_for_uploads()) {
        auto target = nail_drop_target(info.x, info.y);
        const bool changed =
            target.has_value() != drop_highlight_.has_value() ||
            (target && (target->kind != drop_highlight_->kind || target->row != drop_highlight_->row));
        drop_highlight_ = std::move(target);
        if (changed) invalidate();
    }
    return EventResult::Consume;
}

void FileList::on_dnd_leave() {
    if (!drop_highlight_) return;
    drop_highlight_.reset();
    invalidate();
}

EventResult FileList::on_dnd_drop(const fw::DndInfo& info) {
    if (!usable()) return EventResult::Bubble;
    const auto* files = dropped_files(info);
    if (!files) return EventResult::Bubble;
    if (session_is_remote_for_uploads()) {
        std::optional<std::string> destination;
        if (nail_mode_) {
            if (const auto target = nail_drop_target(info.x, info.y)) destination = target->folder;
        } else {
            destination = native_drop_upload_destination();
        }
        if (drop_highlight_) {
            drop_highlight_.reset();
            invalidate();
        }
        const auto session = active_session();
        if (!session) return EventResult::Consume;
        // The model shows "Nothing to upload" without a destination, and leaves out paths gone since.
        post_ui(um::SidebarIntent{
            um::SidebarUpload{state().window_id, *session, destination.value_or(std::string()), *files}});
        return EventResult::Consume;
    }
    const std::string first = files->front();
    if (nail_mode_) {
        exit_nail_mode();
        if (on_nail_exited) on_nail_exited();
    }
    return open_native_drop_path(first);
}

}  // namespace quarn::app::ui::sidebar
