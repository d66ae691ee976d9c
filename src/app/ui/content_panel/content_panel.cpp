/*
 * Lays out and paints one window's content: side panel, terminal, editor, diff, conflict and
 * rebase views, chat, status bar and the connection overlay. The views' visibility flags and the
 * tab's split settings, read from the model, decide which panes share the area; arranging and
 * painting both read them and must agree. User actions arrive through the handlers of
 * install_callbacks, which change the views directly and post messages to the model. A running
 * rebase covered by another view is remembered in rebase_aside_ and returns when that view closes.
 */
#include "app/ui/content_panel/content_panel.hpp"

#include <spdlog/spdlog.h>

#include "app/i18n/i18n.hpp"
#include "app/ui/content_panel/panel_state.hpp"
#include "app/widgets/paint_util.hpp"
#include "core/records/records.hpp"
#include "ui/platform/window.hpp"
#include "ui/utf8.hpp"

namespace quarn::app::ui::content_panel {

using widgets::PaneDivider;

// The clock is moved into connection_overlay_, while status_bar_ gets it before that. Members are
// initialised in the order of their declaration, so status_bar_ has to stay declared ahead of the
// overlay.
ContentPanel::ContentPanel(WindowId window, std::unique_ptr<TerminalArea> terminal, Clock clock)
    : window_(window),
      left_panel_(window),
      terminal_(std::move(terminal)),
      file_editor_(),
      conflict_view_(),
      status_bar_(clock),
      left_divider_(PaneDivider::Orientation::SideBySide),
      chat_divider_(PaneDivider::Orientation::SideBySide),
      content_split_divider_(PaneDivider::Orientation::SideBySide),
      tab_empty_state_(),
      connection_overlay_(std::move(clock)) {
    // The views that share the terminal's area start hidden, which makes the terminal the pane
    // shown by default once the tab has a session.
    git_diff_view_.set_visible(false);
    file_editor_.set_visible(false);
    rebase_view_.set_visible(false);
    conflict_view_.set_visible(false);
    chat_panel_.set_visible(false);
    tab_empty_state_.set_visible(false);
    connection_overlay_.retry_button().set_label(std::string(i18n::t("connection.retry")));
}

ContentPanel::~ContentPanel() = default;

// Gives each animated part its turn and returns the earliest time at which one of them wants the
// next. The editor and the diff view are ticked too, but add no due time here.
std::optional<TimePoint> ContentPanel::tick(TimePoint now) {
    std::optional<TimePoint> due = status_bar_.tick(now);
    due = earliest(due, connection_overlay_.tick(now));
    file_editor_.tick(now);
    git_diff_view_.tick(now);
    due = earliest(due, left_panel_.tick(now));
    due = earliest(due, rebase_view_.tick(now));
    return earliest(due, terminal_->poll_selection_autoscroll(now));
}

void ContentPanel::register_children() {
    for (UIComponent* child : std::initializer_list<UIComponent*>{
             &left_panel_, terminal_.get(), &git_diff_view_, &file_editor_, &rebase_view_, &conflict_view_,
             &status_bar_, &left_divider_, &chat_divider_, &content_split_divider_, &chat_panel_,
             &tab_empty_state_})
        register_child(child);
    install_callbacks();
    // A second pass for the panes that register children of their own; the dividers, the status
    // bar and the empty state are not asked.
    for (UIComponent* child :
         std::initializer_list<UIComponent*>{&left_panel_, terminal_.get(), &git_diff_view_, &file_editor_,
                                             &rebase_view_, &conflict_view_, &chat_panel_})
        child->register_children();
}

// ---- geometry ----------------------------------------------------------------------------------------

PanelGeometry ContentPanel::geometry() const {
    // Collected afresh on each call, so a changed width, visibility flag or split share shows in
    // the next rectangle asked for, with no cached copy to update.
    PanelGeometry g;
    g.frame = frame();
    g.left_panel_width = left_panel_width_;
    g.chat_panel_width = chat_panel_width_;
    g.left_panel_visible = left_panel_.visible();
    g.chat_panel_visible = chat_panel_.visible();
    g.split_percent = tab_content_split_percent();
    g.primary_right = tab_content_split_primary_right();
    return g;
}

Rect ContentPanel::primary_pane_rect() const {
    // Without a split the pane has the whole terminal area to itself.
    if (!content_split_active()) return terminal_rect();
    return geometry().split_primary_rect();
}

Rect ContentPanel::secondary_terminal_rect() const {
    // Also empty while only the conflict view is split, because content_split_active looks at the
    // editor and the diff alone; that case has conflict_terminal_rect.
    if (!content_split_active()) return Rect{};
    return geometry().split_secondary_rect();
}

Rect ContentPanel::content_split_divider_rect() const {
    if (!content_split_divider_active()) return Rect{};
    // The conflict view may widen its share, so its divider can lie elsewhere than the tab's own
    // percentage would put it.
    return conflict_view_.visible() ? conflict_geometry().split_divider_rect()
                                    : geometry().split_divider_rect();
}

PanelGeometry ContentPanel::conflict_geometry() const {
    // The merge editor's hunk buttons and Save need room: beside the terminal the conflict view keeps
    // at least this width (at most 85 % of the area), whatever share the tab gives the split.
    constexpr std::int32_t kMinConflictWidth = 680;
    PanelGeometry g = geometry();
    const std::int32_t w = g.terminal_rect().w;
    // Turns the minimum width, with half the divider counted in, into a percentage and takes the
    // larger share. In an area 1000 wide that is 68 % plus the divider's part: a tab at 50 % is
    // raised to it, one at 80 % stays. An area of no width is left alone, since the division needs
    // a positive one.
    if (w > 0)
        g.split_percent = clamp_split_percent(std::max(
            g.split_percent,
            static_cast<float>(kMinConflictWidth + kDividerWidth / 2) * 100.0f / static_cast<float>(w)));
    return g;
}

Rect ContentPanel::conflict_primary_rect() const {
    if (!tab_content_split()) return terminal_rect();
    return conflict_geometry().split_primary_rect();
}

Rect ContentPanel::conflict_terminal_rect() const {
    if (!tab_content_split()) return Rect{};
    return conflict_geometry().split_secondary_rect();
}

// Leaves the conflict view out on purpose of its callers: they use the tab's plain geometry, while
// the conflict view has rectangles of its own.
bool ContentPanel::content_split_active() const {
    return (file_editor_.visible() || git_diff_view_.visible()) && tab_content_split();
}

// The counterpart of content_split_active: the editor or the diff covers the terminal completely.
bool ContentPanel::primary_pane_fullscreen() const {
    return (file_editor_.visible() || git_diff_view_.visible()) && !tab_content_split();
}

bool ContentPanel::content_split_divider_active() const {
    // One divider serves both kinds of split, so either of them makes it active.
    return content_split_active() || (conflict_view_.visible() && tab_content_split());
}

bool ContentPanel::tab_content_split() const {
    // Without a tab the answer is true, the same default that lets a newly opened pane stand
    // beside the terminal.
    return model::read_tab(window_, [](const model::TabInfo* t) { return t ? t->content_split : true; });
}

void ContentPanel::set_tab_content_split(bool split) {
    // Only posts the wish. The split is read back from the model, so a caller that needs the new
    // value at once has to hold on to it, as toggle_content_split does.
    post_ui(model::um::SetContentSplit{window_, split});
}

float ContentPanel::tab_content_split_percent() const {
    // The stored share is clamped on reading, so the geometry does not depend on what range the
    // model holds; without a tab both halves are equal.
    return model::read_tab(
        window_, [](const model::TabInfo* t) { return t ? clamp_split_percent(t->split_ratio) : 50.0f; });
}

bool ContentPanel::tab_content_split_primary_right() const {
    return model::read_tab(
        window_, [](const model::TabInfo* t) { return t ? t->content_split_primary_right : false; });
}

bool ContentPanel::connected() const {
    return ui::model().connection_state == app_state::ConnectionState::Connected;
}

// ---- layout --------------------------------------------------------------------------------------------

void ContentPanel::arrange(const Rect& rect) {
    // The frame comes first, because geometry reads it for each rectangle below.
    set_frame(rect);
    arrange_children();
    connection_overlay_.arrange(rect);
    // The retry rectangle is derived from the overlay's frame, so the overlay must have been
    // arranged before this line.
    connection_overlay_.retry_button().arrange(connection_overlay_.retry_btn_rect());
}

// Panes that are not shown get an empty rectangle instead of being skipped. Otherwise they would
// keep the frame of an earlier layout, and paint, which takes an empty terminal frame to mean that
// the terminal is not on screen, would be misled.
void ContentPanel::arrange_children() {
    const PanelGeometry g = geometry();
    const Rect area = g.content_area();
    // Brought up to date before the flag is read, since tabs may have come or gone since the last
    // layout.
    sync_tab_empty_state();
    const Rect none{};
    if (tab_empty_state_.visible()) {
        left_panel_.arrange(none);
        tab_empty_state_.arrange(area);
        for (UIComponent* c : std::initializer_list<UIComponent*>{
                 terminal_.get(), &git_diff_view_, &conflict_view_, &file_editor_, &rebase_view_,
                 &left_divider_, &chat_divider_, &content_split_divider_, &chat_panel_})
            c->arrange(none);
        // The status bar gets the whole content area in both branches and places what it shows
        // within it.
        status_bar_.arrange(area);
        return;
    }
    tab_empty_state_.arrange(none);
    left_panel_.arrange(g.left_panel_rect());
    left_divider_.arrange(g.left_panel_divider_rect());
    const Rect t = g.terminal_rect();
    const bool split = tab_content_split();
    // The order settles which view wins when several are visible: conflict first, then the editor,
    // then the diff. The terminal gets the other half of a split, or nothing.
    if (conflict_view_.visible()) {
        conflict_view_.arrange(conflict_primary_rect());
        terminal_->arrange(conflict_terminal_rect());
        content_split_divider_.arrange(split ? conflict_geometry().split_divider_rect() : none);
        git_diff_view_.arrange(none);
        file_editor_.arrange(none);
    } else if (file_editor_.visible() || git_diff_view_.visible()) {
        UIComponent& primary =
            file_editor_.visible() ? static_cast<UIComponent&>(file_editor_) : git_diff_view_;
        // At most one of the two is laid out; the one not chosen as primary is emptied below, even
        // if its flag is set.
        UIComponent& other =
            file_editor_.visible() ? static_cast<UIComponent&>(git_diff_view_) : file_editor_;
        if (split) {
            primary.arrange(g.split_primary_rect());
            terminal_->arrange(g.split_secondary_rect());
            content_split_divider_.arrange(g.split_divider_rect());
        } else {
            primary.arrange(t);
            terminal_->arrange(none);
            content_split_divider_.arrange(none);
        }
        other.arrange(none);
        conflict_view_.arrange(none);
    } else {
        // Here only the rebase view can compete with the terminal, and it takes the whole area
        // without a split.
        terminal_->arrange(rebase_view_.visible() ? none : t);
        git_diff_view_.arrange(none);
        file_editor_.arrange(none);
        conflict_view_.arrange(none);
        content_split_divider_.arrange(none);
    }
    // Placed whatever branch ran above. Code that opens another pane therefore hides this view
    // first, as show_file_editor_loading does through set_rebase_aside, or the two would overlap.
    rebase_view_.arrange(rebase_view_.visible() ? t : none);
    chat_divider_.arrange(g.chat_divider_rect());
    chat_panel_.arrange(g.chat_rect());
    status_bar_.arrange(area);
}

void ContentPanel::request_relayout() {
    raise_model_event(*this, model_event::ContentRelayout{});
}

void ContentPanel::sync_tab_empty_state() {
    const bool has_terminal = [&] {
        const auto* w = ui::model().find_window(window_);
        if (!w) return false;
        return std::any_of(w->tabs.begin(), w->tabs.end(), [](const model::TabInfo& t) {
            // A tab counts only with an id and at least one session, so one that is still being
            // set up leaves the empty state showing. A window the model does not know counts as
            // having none.
            return t.tab_id.has_value() && !t.sessions.empty();
        });
    }();
    const bool show = !has_terminal;
    // paint calls this method as well; acting only on a change keeps it from asking for another
    // repaint each time.
    if (tab_empty_state_.visible() != show) {
        tab_empty_state_.set_visible(show);
        tab_empty_state_.invalidate();
    }
}

void ContentPanel::sync_content_split_state() {
    const bool split = tab_content_split();
    file_editor_.set_split_icon(split);
    git_diff_view_.set_split_icon(split);
}

void ContentPanel::sync_connection_overlay() {
    std::uint8_t status = 0;
    std::optional<std::string> message;
    {
        const auto& s = ui::model();
        // The enum's numeric value is handed on as it is, so ConnectionState has to keep the
        // numbering that set_status expects: 0 connected, 1 connecting, 2 failed.
        status = static_cast<std::uint8_t>(s.connection_state);
        // Only a failure carries a message: the refusal if there is one, else a general text with
        // the server's address. In the other states the overlay keeps its last reason.
        if (status == 2)
            message = s.connection_refusal
                          ? *s.connection_refusal
                          : i18n::t_fmt1("connection.error_message", s.current_server_address());
    }
    connection_overlay_.set_status(status, std::move(message));
}

// ---- painting ------------------------------------------------------------------------------------------

void ContentPanel::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (f.is_empty()) {
        widgets::finish_paint(*this);
        return;
    }
    ctx.push_clip(f);
    ctx.fill_rect(Rect{f.x, f.y, f.w, 1}, colors().border);
    if (!connected()) {
        // The overlay may still hold status 0 when the model has already lost the connection.
        // Without this call it would draw nothing, and the pane would be a bare background.
        if (connection_overlay_.status() == 0) sync_connection_overlay();
        ctx.fill_rect(f, colors().bg);
    } else {
        // The model may have changed since the last layout, so the flag is refreshed here and the
        // empty state placed directly below, without waiting for arrange.
        sync_tab_empty_state();
        if (tab_empty_state_.visible()) {
            tab_empty_state_.arrange(content_area());
            tab_empty_state_.paint(ctx);
        } else {
            const Rect t = terminal_rect();
            const auto paint_primary = [&] {
                if (file_editor_.visible()) {
                    file_editor_.paint(ctx);
                } else {
                    git_diff_view_.paint(ctx);
                }
            };
            // Tested before all other views, as the rebase view needs the whole area and the
            // terminal is not painted beside it.
            if (rebase_view_.visible()) {
                ctx.fill_rect(t, colors().bg_sunken);
                rebase_view_.paint(ctx);
            } else if (conflict_view_.visible()) {
                ctx.fill_rect(conflict_primary_rect(), colors().bg_sunken);
                conflict_view_.paint(ctx);
                if (tab_content_split()) {
                    terminal_->paint(ctx);
                    content_split_divider_.paint(ctx);
                }
            } else if (content_split_active()) {
                ctx.fill_rect(primary_pane_rect(), colors().bg_sunken);
                paint_primary();
                if (ctx.is_recording())
                    ctx.fill_rect(secondary_terminal_rect(), terminal_->default_background());
                terminal_->paint(ctx);
                content_split_divider_.paint(ctx);
            } else if (primary_pane_fullscreen()) {
                ctx.fill_rect(t, colors().bg_sunken);
                paint_primary();
            } else {
                if (ctx.is_recording()) ctx.fill_rect(t, terminal_->default_background());
                terminal_->paint(ctx);
            }
            // The side panels follow the central panes, so that their dividers are drawn over the
            // edges of those.
            if (left_panel_.visible()) {
                ctx.fill_rect(left_panel_rect(), colors().bg_secondary);
                left_panel_.paint(ctx);
                left_divider_.paint(ctx);
            }
            if (chat_panel_.visible()) {
                chat_divider_.paint(ctx);
                chat_panel_.paint(ctx);
            }
        }
        // Drawn above the panes it refers to, but below the status bar and the overlay.
        paint_drag_feedback(ctx);
        // The toast leaves the prompt lines painted above visible.
        status_bar_.set_keep_clear(terminal_->frame().is_empty() ? std::vector<Rect>{}
                                                                 : terminal_->cursor_rows());
        status_bar_.paint(ctx);
    }
    // Called in each state, since the overlay itself draws nothing at status 0; it comes last to
    // cover everything else.
    connection_overlay_.paint(ctx);
    ctx.pop_clip();
    widgets::finish_paint(*this);
}

// Paints up to three independent things: the preview of a tab's dock target, the highlight of the
// terminal half under a dragged header, and the badge that follows dragged files or text.
void ContentPanel::paint_drag_feedback(DrawContext& ctx) {
    const auto accent = [&](std::uint8_t alpha) { return widgets::with_alpha(colors().accent, alpha); };
    if (tab_dock_target_.placement && !tab_dock_target_.rect.is_empty()) {
        const Rect r = tab_dock_target_.rect;
        // The maximum with 17 keeps the preview at least one pixel in size: a pane 100 wide gives
        // 84, one 10 wide gives 1 instead of a negative width.
        const Rect inset{r.x + 8, r.y + 8, std::max(r.w, 17) - 16, std::max(r.h, 17) - 16};
        // The dock preview's corner, inset 8 points into the pane it previews.
        ctx.fill_rounded_rect(inset, 5, accent(colors().is_dark ? 0x30 : 0x26));
        ctx.stroke_rounded_rect(inset, 5, accent(0xdc));
    }
    if (header_drag_ && header_drag_->state == HeaderDragState::Dragging && header_drag_over_secondary_) {
        const Rect r = secondary_terminal_rect();
        ctx.fill_rounded_rect(r, widgets::metrics().radius, accent(colors().is_dark ? 0x2c : 0x22));
        ctx.stroke_rounded_rect(r, widgets::metrics().radius, accent(0xdc));
    }
    if (!drag_) return;
    ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
    std::string label;
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool is_file = false;
    bool folder = false;
    if (const auto* fd = std::get_if<FileDrag>(&*drag_)) {
        label = fd->name;
        // The count leaves out the item already named: three files read as the first name followed
        // by +2.
        if (fd->items.size() >= 2) label += " +" + std::to_string(fd->items.size() - 1);
        x = fd->x;
        y = fd->y;
        is_file = true;
        folder = fd->first_is_dir;
    } else {
        const auto& td = std::get<TextDrag>(*drag_);
        std::size_t pos = 0;
        std::size_t chars = 0;
        // Steps by code points while pos counts bytes, so the cut cannot fall inside a UTF-8
        // sequence. A text of exactly 40 characters ends with pos at its size and gets no
        // ellipsis; one of 41 loses its last character and gets it.
        while (pos < td.badge_text.size() && chars < 40) {
            fw::next_code_point(td.badge_text, pos);
            ++chars;
        }
        label = td.badge_text.substr(0, pos);
        if (pos < td.badge_text.size()) label += "…";
        x = td.x;
        y = td.y;
    }
    // Rounded up, so that the text's rectangle is never narrower than the text.
    const std::int32_t lw = widgets::ceil_i32(ctx.measure_text(label).width);
    // 40 is a margin of 10, the 14 pixel icon, a gap of 6 and a margin of 10; text alone needs
    // just the two margins. A label 60 wide gives a file badge of 100.
    const std::int32_t w = lw + (is_file ? 40 : 20);
    // Centred on the pointer, with its bottom edge at y + 1, so the badge stands above the spot
    // where the drop would land.
    const Rect badge{x - w / 2, y - 25, w, 26};
    ctx.fill_rounded_rect(badge, widgets::metrics().field_radius, colors().bg_sunken);
    ctx.stroke_rounded_rect(badge, widgets::metrics().field_radius, colors().border_strong);
    if (is_file) {
        static constexpr std::string_view kFolder =
            R"(<svg xmlns="http://www.w3.org/2000/svg" width="14" height="14" viewBox="0 0 14 14" fill="none" stroke="currentColor" stroke-width="1.2" stroke-linejoin="round"><path d="M1.5 3.5h4l1.2 1.5h5.8v6.5h-11z"/></svg>)";
        static constexpr std::string_view kFile =
            R"(<svg xmlns="http://www.w3.org/2000/svg" width="14" height="14" viewBox="0 0 14 14" fill="none" stroke="currentColor" stroke-width="1.2" stroke-linejoin="round"><path d="M3 1.5h5l3 3v8H3z"/><path d="M8 1.5v3h3"/></svg>)";
        // An offset of 6 centres the 14 pixel icon in the 26 pixel badge.
        ctx.draw_svg_tint(folder ? kFolder : kFile, Rect{badge.x + 10, badge.y + 6, 14, 14},
                          folder ? colors().accent : colors().text_muted);
    }
    ctx.set_text_color(colors().text);
    ctx.draw_text_ex(label, Rect{badge.x + (is_file ? 30 : 10), badge.y, lw, badge.h}, 0);
}

// ---- callbacks -----------------------------------------------------------------------------------------

void ContentPanel::install_callbacks() {
    // The handlers below capture this, so the panel must stay at its address as long as they can
    // be called. Those that need a session look it up at the time of the call and do nothing
    // without one.
    tab_empty_state_.set_on_click([this] { post_ui(model::um::NewDefaultSessionInWindow{window_}); });
    file_editor_.on_split_toggle = [this] { toggle_content_split(); };
    git_diff_view_.on_split_toggle = [this] { toggle_content_split(); };
    file_editor_.on_close = [this] { close_file_editor(); };
    // The tab remembers the choice, so that it shows the file the same way when it comes back.
    file_editor_.on_preview_toggled = [this](bool preview) {
        const auto session = model::active_session(window_);
        const auto path = file_editor_.file_path();
        if (!session || !path) return;
        // Read once, so that the flag and the text agree: the unsaved text goes along only when
        // there are edits to keep.
        const bool modified = file_editor_.is_modified();
        post_ui(model::um::KeepEditorInTab{window_, *session, *path, preview, modified,
                                           modified ? std::optional(file_editor_.text()) : std::nullopt});
    };
    file_editor_.save_file = [this](const std::string& path, const std::string& text) {
        const auto session = model::active_session(window_);
        // False means that there is no session to save for. True means only that the request was
        // posted, not that the file has been written; a conflict with the disk comes back later
        // through ask_disk_change.
        if (!session) return false;
        post_ui(model::um::SaveEditorFile{window_, *session, path, text, app_state::SaveOrigin::Editor});
        return true;
    };
    // The model follows a clean view's file and keeps a modified one's edits (disk_check.hpp).
    file_editor_.on_modified_changed = [this](bool modified) {
        // A path marks the view as holding edits, and no path marks it as clean again.
        post_ui(model::um::SetViewDirty{window_, app_state::SaveOrigin::Editor,
                                        modified ? file_editor_.file_path() : std::nullopt});
    };
    git_diff_view_.on_modified_changed = [this](bool modified) {
        // The label can be absent, in which case even a modified diff is reported without a path.
        const auto& raw = git_diff_view_.raw_diff_path_label();
        post_ui(model::um::SetViewDirty{window_, app_state::SaveOrigin::Diff,
                                        modified && raw ? std::optional(raw->first) : std::nullopt});
    };
    file_editor_.open_file = [this](const std::string& path) { open_file(path); };
    file_editor_.translate = [this](const std::string& key, const std::string& text,
                                    const std::string& path) {
        // The request carries the id of the code editor inside the view, whereas the diff view's
        // handler below sends the view's own id.
        if (const auto session = model::active_session(window_))
            post_ui(model::um::TranslateEditorText{window_, file_editor_.code_editor().state().id, *session,
                                                   key, text, path});
    };
    file_editor_.show_status = [this](const std::string& text) {
        status_bar_.enqueue(text, StatusKind::Error);
    };
    git_diff_view_.save_file = [this](const std::string& path, const std::string& text) {
        const auto session = model::active_session(window_);
        if (!session) return false;
        post_ui(model::um::SaveEditorFile{window_, *session, path, text, app_state::SaveOrigin::Diff});
        return true;
    };
    git_diff_view_.on_close = [this] {
        // Hidden before the rebase is brought back: bring_back_rebase hides a diff that is still
        // visible, and DiffViewClosed would otherwise be posted twice.
        hide_diff_view();
        if (!bring_back_rebase()) show_terminal_and_relayout();
    };
    git_diff_view_.translate = [this](const std::string& key, const std::string& text,
                                      const std::string& path) {
        if (const auto session = model::active_session(window_))
            post_ui(model::um::TranslateEditorText{window_, git_diff_view_.state().id, *session, key, text,
                                                   path});
    };
    git_diff_view_.on_analyse = [this] {
        if (const auto session = model::active_session(window_))
            post_ui(model::um::AnalyseDiff{window_, *session});
    };
    conflict_view_.on_hide = [this] {
        hide_conflict_view();
        if (!bring_back_rebase()) show_terminal_and_relayout();
    };
    // Takes the returned value instead of reading the tab again, since the model may not have
    // handled the change yet.
    conflict_view_.on_toggle_split = [this] { conflict_view_.set_split(toggle_content_split()); };
    rebase_view_.on_close = [this] {
        // Forgotten first, so that closing some other view later does not bring this rebase back.
        rebase_aside_.reset();
        rebase_view_.set_visible(false);
        post_ui(model::um::CloseRebaseView{window_});
        post_ui(model::um::RebaseIntent{window_, app_state::rebase::Close{}});
        // The chat is shown again only if the flag recorded it as visible; otherwise it stays as
        // it is.
        if (chat_visible_before_rebase_) chat_panel_.set_visible(true);
        show_terminal_and_relayout();
    };
    left_panel_.on_open_file = [this](const std::string& path) { open_file(path); };
    left_panel_.on_open_search_result = [this](const std::string& path, std::uint32_t line,
                                               const std::string& match) {
        open_search_result(path, line, match);
    };
    // The model answers with the connection's new state, which the overlay then shows.
    connection_overlay_.set_on_retry([this] { post_ui(model::um::RetryConnection{window_}); });
}

// Flips the tab's split and returns the new value, for callers that must show it before the model
// has answered.
bool ContentPanel::toggle_content_split() {
    const bool split = !tab_content_split();
    // The model's answer lays the panes out again.
    set_tab_content_split(split);
    // Without a split the pane covers the terminal, so the terminal's visibility follows the new
    // value.
    terminal_->set_visible(split);
    file_editor_.set_split_icon(split);
    git_diff_view_.set_split_icon(split);
    invalidate();
    return split;
}

void ContentPanel::show_terminal_and_relayout() {
    terminal_->set_visible(true);
    request_relayout();
    invalidate();
}

void ContentPanel::close_file_editor() {
    post_ui(model::um::CloseFileEditor{window_});
    // A jump still waiting for this file's text must not be applied to a file loaded later.
    pending_search_goto_.reset();
    file_editor_.clear();
    file_editor_.set_visible(false);
    // When the rebase comes back it requests the layout itself and keeps the terminal hidden, so
    // the terminal is shown only when it does not.
    if (!bring_back_rebase()) show_terminal_and_relayout();
}

// Hides the rebase view to make room for another pane. The session says whom the rebase belongs
// to; without one it is the window's active session.
void ContentPanel::set_rebase_aside(std::optional<core::SessionId> session) {
    // When the view is already hidden, rebase_aside_ stays untouched, so opening a second file
    // over the first does not lose the waiting rebase.
    if (!rebase_view_.visible()) return;
    rebase_view_.set_visible(false);
    // Only the user's Abort (or its tab's question) ends a rebase: one still going waits behind the pane.
    const auto& flow = rebase_view_.flow();
    // A flow that is absent or done has nothing to return to, so it is closed at once instead of
    // being remembered.
    if (flow && flow->phase != git::rebase::Phase::Done)
        rebase_aside_ = session ? session : model::active_session(window_);
    else
        post_ui(model::um::RebaseIntent{window_, app_state::rebase::Close{}});
}

void ContentPanel::hide_conflict_view() {
    // Posted only if the view was showing, because callers run this without checking; a plain file
    // opening must not close a rebase.
    if (conflict_view_.visible()) post_ui(model::um::RebaseIntent{window_, app_state::rebase::Close{}});
    conflict_view_.set_visible(false);
}

// Shows the waiting rebase again and returns true, or returns false to let the caller show the
// terminal.
bool ContentPanel::bring_back_rebase() {
    // In another session the rebase keeps waiting: rebase_aside_ is left set for the time its own
    // session is active again.
    if (!rebase_aside_ || model::active_session(window_) != rebase_aside_) return false;
    // Cleared even if the flow turns out to be finished, since there is then nothing left to bring
    // back.
    rebase_aside_.reset();
    const auto& flow = rebase_view_.flow();
    if (!flow || flow->phase == git::rebase::Phase::Done) return false;
    if (git_diff_view_.visible()) hide_diff_view();
    post_ui(model::um::HideFileEditor{window_});
    file_editor_.set_visible(false);
    hide_conflict_view();
    rebase_view_.set_visible(true);
    // The rebase view takes the terminal's whole area.
    terminal_->set_visible(false);
    rebase_view_.invalidate_tree();
    request_relayout();
    invalidate();
    return true;
}

// DiffViewClosed goes out on each call, so callers that may find the view already hidden test its
// visibility first.
void ContentPanel::hide_diff_view() {
    git_diff_view_.clear_analysis();
    git_diff_view_.set_visible(false);
    post_ui(model::um::DiffViewClosed{window_});
}

void ContentPanel::ask_disk_change(const model_event::FileChangedOnDisk& changed) {
    // One question at a time: an earlier one still open keeps its file as it is.
    if (disk_question_) answer_disk_change(app_state::DiskChangeChoice::Keep);
    // Holds which view asked until the answer arrives; answer_disk_change needs it to know whose
    // edits are meant.
    disk_question_ = changed.origin;
    const std::string name = std::filesystem::path(changed.path).filename().string();
    const std::string message =
        changed.error
            ? "\"" + name + "\" could not be read to check it before saving (" + *changed.error +
                  "). Write your version anyway?"
            : "\"" + name +
                  "\" changed on disk since it was opened. Overwrite it with your version, or reload "
                  "it and drop your edits?";
    const auto window = fw::platform::Window::by_id(window_);
    // Without a window there is nowhere to put the question, so it is answered in the way that
    // changes neither the file nor the edits.
    if (!window) {
        answer_disk_change(app_state::DiskChangeChoice::Keep);
        return;
    }
    // Overwrite, Reload (the dialog's cancel button, an answer of its own) and Cancel, which takes the
    // question back as Escape does: the file and the edits stay as they are.
    disk_dialog_.on_result = [this](bool overwrite) {
        answer_disk_change(overwrite ? app_state::DiskChangeChoice::Overwrite
                                     : app_state::DiskChangeChoice::Keep);
    };
    disk_dialog_.on_cancel_button = [this] { answer_disk_change(app_state::DiskChangeChoice::Reload); };
    const auto [x, y] = window->position();
    const fw::Size size = window->size();
    disk_dialog_.show(window_, x, y, size.w, size.h, "File changed on disk", message, "Overwrite", "Reload",
                      true, "Cancel");
}

void ContentPanel::answer_disk_change(app_state::DiskChangeChoice choice) {
    // Emptied before anything else happens, so that a second answer to the same question finds
    // none and posts nothing.
    const auto origin = std::exchange(disk_question_, std::nullopt);
    if (!origin) return;
    // A reload lets the edits go first, so that the copy read next replaces them.
    if (choice == app_state::DiskChangeChoice::Reload) {
        if (*origin == app_state::SaveOrigin::Editor) {
            file_editor_.set_modified(false);
        } else {
            git_diff_view_.discard_edits();
        }
    }
    post_ui(model::um::AnswerDiskChange{window_, *origin, choice});
}

void ContentPanel::open_file(const std::string& path) {
    const auto session = model::active_session(window_);
    if (!session) return;
    // The loading state is shown before the request is posted, so the editor already names this
    // path when the content arrives.
    show_file_editor_loading(path);
    post_ui(model::um::OpenFileInEditor{window_, *session, path, std::nullopt});
}

// Jumps directly if the file is already on screen; otherwise opens it and leaves the jump to
// apply_pending_search_goto.
void ContentPanel::open_search_result(const std::string& path, std::uint32_t line, const std::string& match) {
    const bool loaded = model::read_tab(window_, [&](const model::TabInfo* t) {
        return t && t->file_editor_content && t->file_editor_content->path == path;
    });
    // The path alone is not enough: while the file is still loading, the editor already carries
    // its path but not its text, and the line could not be found.
    if (file_editor_.visible() && file_editor_.file_path() == path && loaded) {
        file_editor_.goto_search_result(line, match, path);
        file_editor_.invalidate();
        return;
    }
    const auto session = model::active_session(window_);
    if (!session) return;
    // Kept here and also sent with the request, so the jump can be taken from either the panel or
    // the tab once the text is there.
    pending_search_goto_ = editor::SearchGoto{path, line, match};
    show_file_editor_loading(path);
    post_ui(model::um::OpenFileInEditor{window_, *session, path, std::tuple{path, line, match}});
}

void ContentPanel::show_file_editor_loading(const std::string& path) {
    const bool preview = model::read_tab(window_, [&](const model::TabInfo* t) {
        // The tab's stored choice applies only to the file it was made for; a different file
        // starts with the default for its path.
        if (t && t->file_editor_current_file && paths_match(*t->file_editor_current_file, path))
            return t->file_editor_preview;
        return model::TabInfo::file_editor_preview_by_default(path);
    });
    file_editor_.set_loading_file(path, preview);
    file_editor_.set_visible(true);
    // The editor shares its area with these views, so they make way before the new layout is
    // requested. A rebase still going is set aside, not ended.
    if (git_diff_view_.visible()) hide_diff_view();
    hide_conflict_view();
    set_rebase_aside();
    terminal_->set_visible(tab_content_split());
    sync_content_split_state();
    request_relayout();
    invalidate();
}

// Carries out a waiting jump once the editor's text is loaded, and returns true only if it did. It
// can be called repeatedly: until then it returns false and the jump keeps waiting.
bool ContentPanel::apply_pending_search_goto() {
    const auto editor_path = file_editor_.file_path();
    std::optional<editor::SearchGoto> from_tab;
    std::optional<std::string> loaded;
    // The values are copied out, so that the tab is used only inside the callback that receives
    // it.
    model::read_tab(window_, [&](const model::TabInfo* t) {
        if (!t) return;
        if (t->file_editor_content) loaded = t->file_editor_content->path;
        if (t->file_editor_search_goto) {
            const auto& [p, l, m] = *t->file_editor_search_goto;
            from_tab = editor::SearchGoto{p, l, m};
        }
    });
    // The editor may already show the path of the next file while the tab still holds the previous
    // content; a jump now would land in the wrong text.
    if (!loaded || !editor_path || !paths_match(*editor_path, *loaded)) return false;
    std::optional<editor::SearchGoto> jump;
    // The panel's own jump goes before the tab's. One meant for another file is passed over, so a
    // jump stored in the tab still gets its chance.
    if (pending_search_goto_ && paths_match(pending_search_goto_->path, *loaded)) {
        jump = pending_search_goto_;
    } else if (from_tab && paths_match(from_tab->path, *loaded)) {
        jump = from_tab;
    }
    if (!jump) return false;
    pending_search_goto_.reset();
    file_editor_.goto_search_result(jump->line, jump->match, jump->path);
    // Cleared in the model too, or the next call would find the tab's copy and move the caret
    // again.
    post_ui(model::um::ClearSearchGoto{window_});
    return true;
}

// The diff view and the editor are kept on the same font, whichever of them is visible, so
// switching between them shows no difference.
void ContentPanel::set_editor_font(const std::string& family) {
    git_diff_view_.set_font(family);
    file_editor_.set_font(family);
    git_diff_view_.invalidate();
    file_editor_.invalidate();
}

void ContentPanel::set_editor_font_size(std::uint16_t size) {
    git_diff_view_.set_font_size(size);
    file_editor_.set_font_size(size);
    git_diff_view_.invalidate();
    file_editor_.invalidate();
}

void ContentPanel::set_editor_tab_width(std::uint16_t width) {
    // Limited to 1 to 8 columns: 0 becomes 1 and 12 becomes 8. The comparison uses the clamped
    // value, so repeating an out-of-range setting changes nothing.
    const auto clamped = std::clamp<std::uint16_t>(width, 1, 8);
    if (git_diff_view_.tab_width != clamped) git_diff_view_.set_tab_width(clamped);
    if (file_editor_.tab_width != clamped) file_editor_.set_tab_width(clamped);
}

}  // namespace quarn::app::ui::content_panel
