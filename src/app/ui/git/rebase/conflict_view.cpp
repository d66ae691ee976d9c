/*
 * Shows the conflicts of the commit being applied: a banner with batch buttons on top, two file
 * lists on the left, and the editor or a summary of the AI run on the right. All parts read the
 * same flow. Clicks send actions through flow_.act and then invalidate, and the next paint picks
 * up the result. Each paint runs layout first, which settles visibility and frames from the flow;
 * the banner, the summary and the hit tests then rely on those frames. Mouse moves also drive a
 * commit tip for the editor's side buttons.
 */
#include "app/ui/git/rebase/conflict_view.hpp"

#include <algorithm>

#include "app/i18n/i18n.hpp"
#include "app/ui/git/rebase/commit_queue.hpp"
#include "app/ui/git/rebase/file_list_shared.hpp"
#include "app/ui/git/rebase/merge_toolbar.hpp"

namespace quarn::app::ui::git::rebase {

using commit_queue::blend;
namespace fls = file_list_shared;

namespace {

constexpr std::string_view kWarning =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 14 14"><path d="M7 1.5L13 12.5H1z" fill="none" stroke="#000" stroke-width="1.3" stroke-linejoin="round"/><path d="M7 5.5v3.2" stroke="#000" stroke-width="1.3" stroke-linecap="round"/><circle cx="7" cy="10.6" r=".8" fill="#000"/></svg>)";

// Text after the last slash: "src/a/b.cpp" gives "b.cpp", and a path without a slash comes back
// whole.
std::string name_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

void style_batch(CompactButton& b, const ThemeColors& c) {
    b.set_colors(c.bg_sunken, c.hover, c.active, c.text_secondary, c.text, c.text, c.border_subtle);
}

}  // namespace

// Returns the text to draw together with its measured width, so the caller can place the next
// piece right after it. Without room both are empty and nothing should be drawn.
std::pair<std::string, std::int32_t> fit_text(std::string_view text, std::int32_t room, float size,
                                              bool bold) {
    if (room <= 0) return {};
    const std::int32_t whole = widgets::measure_text_width(text, size, bold);
    if (whole <= room) return {std::string(text), whole};
    std::string cut = truncate_with_ellipsis(text, room, size, bold);
    if (cut.empty()) cut = "…";
    return {cut, widgets::measure_text_width(cut, size, bold)};
}

std::string shorten_note(std::string_view note, std::int32_t room, float size) {
    if (widgets::measure_text_width(note, size) <= room) return std::string(note);
    std::string cut(note);
    // Counts characters, not bytes: a UTF-8 continuation byte has the form 10xxxxxx and is
    // skipped, so a two-byte "é" counts once.
    const auto chars = [](const std::string& s) {
        std::size_t n = 0;
        for (unsigned char ch : s)
            n += (ch & 0xC0) != 0x80;
        return n;
    };
    // The ellipsis is measured along with the text. Cutting stops at four characters even if they
    // are still too wide, so a narrow or negative room yields a short stub instead of nothing.
    while (chars(cut) > 4 && widgets::measure_text_width(cut + "…", size) > room) {
        cut.pop_back();
        while (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0xC0) == 0x80)
            cut.pop_back();
    }
    // Trailing blanks go first so the ellipsis touches the last word: "fix the " becomes "fix
    // the…".
    while (!cut.empty() && (cut.back() == ' ' || cut.back() == '\t'))
        cut.pop_back();
    return cut + "…";
}

// ---- file lists ----

Size ConflictFileListActive::measure(const Constraints& c) {
    const std::size_t n = flow_ ? flow_->manual_files.size() : 0;
    // A 20 high heading plus 28 for each file, so three files ask for 104; without a flow only the
    // heading is left.
    return c.clamp(230, 20 + 28 * static_cast<std::int32_t>(n));
}

std::optional<std::string> ConflictFileListActive::file_row_at(std::int32_t x, std::int32_t y) const {
    const Rect f = frame();
    // Points on the heading are rejected here, which also keeps the subtraction below from going
    // negative before the cast to an unsigned index.
    if (!flow_ || x < f.x || x >= f.x + f.w || y < f.y + 20) return std::nullopt;
    // A point 75 below the top gives (75 - 20) / 28 = 1, the second row. The 20 and 28 must stay
    // equal to those in measure and paint, or clicks hit another row than the one drawn.
    const auto i = static_cast<std::size_t>((y - f.y - 20) / 28);
    if (i >= flow_->manual_files.size()) return std::nullopt;
    return flow_->manual_files[i];
}

void ConflictFileListActive::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (!visible() || f.is_empty() || !flow_) {
        widgets::finish_paint(*this);
        return;
    }
    fls::paint_group_head(ctx, f.x, f.y, i18n::t("rebase.group.manual"), colors().error,
                          flow_->manual_files.size(), colors().text_muted);
    std::int32_t y = f.y + 20;
    for (const std::string& path : flow_->manual_files) {
        fls::paint_file_row(ctx, colors(), Rect{f.x, y, f.w, 28}, path, flow_->resolved_files.contains(path),
                            flow_->selected_file == path, hovered_ == path, true);
        y += 28;
    }
    widgets::finish_paint(*this);
}

EventResult ConflictFileListActive::on_mouse_down(const MouseEvent& e) {
    if (!usable() || !flow_) return EventResult::Bubble;
    const auto path = file_row_at(e.x, e.y);
    if (!path) return EventResult::Bubble;
    flow_.act(app_state::rebase::SelectFile{*path});
    invalidate();
    // The parent has to repaint as well: the selection decides whether it shows the editor or the
    // summary, and neither is drawn by this list.
    if (UIComponent* p = parent_ptr()) {
        p->force_invalidate();
        p->invalidate();
    }
    return EventResult::Consume;
}

EventResult ConflictFileListActive::on_mouse_move(const MouseEvent& e) {
    if (!usable()) return EventResult::Bubble;
    // The hover is kept as a path, not a row number, so it stays with its file if the list
    // changes. Only a changed path causes a repaint, and the move still bubbles.
    auto path = file_row_at(e.x, e.y);
    if (path != hovered_) {
        hovered_ = std::move(path);
        invalidate();
    }
    return EventResult::Bubble;
}

void ConflictFileListActive::on_mouse_leave() {
    if (hovered_) {
        hovered_.reset();
        invalidate();
    }
}

Size ConflictFileListAuto::measure(const Constraints& c) {
    const std::size_t n = flow_ ? flow_->auto_files.size() : 0;
    // Same heading and row heights as the manual list, so the two columns line up and the view can
    // stack them by measured height.
    return c.clamp(230, 20 + 28 * static_cast<std::int32_t>(n));
}

void ConflictFileListAuto::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (!visible() || f.is_empty() || !flow_) {
        widgets::finish_paint(*this);
        return;
    }
    fls::paint_group_head(ctx, f.x, f.y, i18n::t("rebase.group.auto"), colors().text_muted,
                          flow_->auto_files.size(), colors().text_muted);
    std::int32_t y = f.y + 20;
    for (const std::string& path : flow_->auto_files) {
        // Only the resolved state varies between these rows; selection and hover, which the manual
        // list passes here, are fixed to false.
        fls::paint_file_row(ctx, colors(), Rect{f.x, y, f.w, 28}, path, flow_->resolved_files.contains(path),
                            false, false, false);
        y += 28;
    }
    widgets::finish_paint(*this);
}

// ---- the view ----

ConflictView::ConflictView()
    : editor_(FlowRef()),
      all_ours_(std::string(i18n::t("rebase.banner.all_ours"))),
      all_theirs_(std::string(i18n::t("rebase.banner.all_theirs"))),
      ai_all_(std::string(i18n::t("rebase.banner.ai_resolve_all"))),
      ai_cancel_(std::string(i18n::t("rebase.banner.cancel"))) {
    // The callbacks look at flow_ when clicked, not when set up, so set_flow can swap the flow
    // without wiring the buttons again. A click without a flow does nothing.
    all_ours_.set_click_callback([this] {
        if (!flow_) return;
        // The flag picks the side for the batch: false from the ours button, true from the theirs
        // button.
        flow_.act(app_state::rebase::ResolveAuto{false});
        invalidate_tree();
    });
    all_theirs_.set_click_callback([this] {
        if (!flow_) return;
        flow_.act(app_state::rebase::ResolveAuto{true});
        invalidate_tree();
    });
    ai_all_.set_click_callback([this] {
        if (!flow_) return;
        // Sent for the whole run, with no single file named. The button sends this same action
        // when layout has given it the summary label.
        flow_.act(app_state::rebase::AiResolve{{}, AiRunScope::All, 0, {}});
        invalidate_tree();
    });
    ai_cancel_.set_click_callback([this] {
        if (!flow_) return;
        flow_.act(app_state::rebase::CancelAiResolve{});
        invalidate_tree();
    });
}

void ConflictView::set_flow(FlowRef flow) {
    // The editor and both lists get the same flow as the view, so they cannot show different
    // states. The last hand-over moves the parameter, so any new use of it must come earlier.
    flow_ = flow;
    editor_.set_flow(flow);
    active_.set_flow(flow);
    auto_.set_flow(std::move(flow));
    // An open tip may describe a commit of the previous flow.
    tip_.hide();
    needs_relayout_ = true;
    invalidate_tree();
}

void ConflictView::set_colors(const ThemeColors& c) {
    editor_.set_colors(c);
    style_batch(all_ours_, c);
    style_batch(all_theirs_, c);
    style_batch(ai_cancel_, c);
    // blend moves from the accent towards the background, so a smaller factor is a stronger tint.
    // For a channel with accent 0 and background 200, hover gives 164, pressed 150 and the border
    // 120.
    ai_all_.set_colors(c.accent_subtle, blend(c.accent, c.bg_elevated, 0.82f),
                       blend(c.accent, c.bg_elevated, 0.75f), c.accent_strong, c.accent_strong,
                       c.accent_strong, blend(c.accent, c.bg_elevated, 0.60f));
    invalidate();
}

void ConflictView::register_children() {
    for (UIComponent* c : std::initializer_list<UIComponent*>{&all_ours_, &all_theirs_, &ai_all_, &ai_cancel_,
                                                              &active_, &auto_, &editor_})
        register_child(c);
    // The editor is registered with the view first and then adds its own children.
    editor_.register_children();
}

// Used after a change of the flow, which can show, hide or move any part of the view, so a repaint
// of one child would not be enough.
void ConflictView::invalidate_tree() {
    force_invalidate();
    invalidate();
    if (UIComponent* p = parent_ptr()) p->invalidate();
}

Rect ConflictView::cols_rect() const {
    const Rect f = frame();
    // The banner spans 16 to 48 below the top, and 12 more give the 60. The height takes off that
    // 60 and a 16 margin below, and stops at zero in a very low window.
    return Rect{f.x + 20, f.y + 60, f.w - 40, std::max(0, f.h - 76)};
}

bool ConflictView::batch_visible() const {
    if (!flow_) return false;
    // True while at least one generated file is unresolved; an empty list gives false, so the
    // batch buttons stay hidden.
    return std::any_of(flow_->auto_files.begin(), flow_->auto_files.end(),
                       [&](const std::string& p) { return !flow_->resolved_files.contains(p); });
}

// Sets visibility before placing anything, because the banner buttons are packed from the right
// and a hidden one must take no space.
void ConflictView::layout() {
    const Rect f = frame();
    const Constraints loose{0, 0, 10000, 100};
    const bool batch = batch_visible();
    const bool running = flow_ && flow_->ai_all.running;
    const bool manual_open =
        flow_ && std::any_of(flow_->manual_files.begin(), flow_->manual_files.end(),
                             [&](const std::string& p) { return !flow_->resolved_files.contains(p); });
    // Never true during a run, so Cancel and the AI button are not shown together. Otherwise it
    // needs finished summaries to look at or a manual file still open.
    const bool ai_visible = !running && flow_ && (flow_->ai_all.summaries || manual_open);
    ai_all_.set_label(std::string(i18n::t(
        flow_ && flow_->ai_all.summaries ? "rebase.banner.ai_summary" : "rebase.banner.ai_resolve_all")));
    ai_cancel_.set_visible(running);
    ai_all_.set_visible(ai_visible);
    all_ours_.set_visible(batch);
    all_theirs_.set_visible(batch);
    // Right edge still free for the next button: 20 of view margin and 12 inside the banner. In a
    // view 800 wide at x 0 it starts at 768; a button 100 wide takes 668 to 768 and moves it to
    // 660.
    std::int32_t right = f.x + f.w - 32;
    for (CompactButton* b : {&ai_cancel_, &ai_all_}) {
        if (!b->visible()) {
            // An empty frame keeps a hidden button from holding on to its old place for hit tests.
            b->arrange(Rect{});
            continue;
        }
        const std::int32_t w = b->measure(loose).w;
        b->arrange(Rect{right - w, f.y + 22, w, 20});
        right -= w + 8;
    }
    // Theirs is placed first so that ours ends up to its left; paint_banner takes the left edge of
    // ours as the start of the pair.
    for (CompactButton* b : {&all_theirs_, &all_ours_}) {
        if (!batch) {
            b->arrange(Rect{});
            continue;
        }
        const std::int32_t w = b->measure(loose).w;
        b->arrange(Rect{right - w, f.y + 22, w, 20});
        right -= w + 8;
    }
    const Rect cols = cols_rect();
    const Size a = active_.measure(Constraints{0, 0, 230, 100000});
    active_.arrange(Rect{cols.x, cols.y, 230, a.h});
    const Size b = auto_.measure(Constraints{0, 0, 230, 100000});
    // The second list follows the real height of the first, with a gap of 12.
    auto_.arrange(Rect{cols.x, cols.y + a.h + 12, 230, b.h});
    // The summary takes the editor's place only while no file is selected. Selecting one, from the
    // list or a summary link, brings the editor back at the next paint.
    const bool summary = flow_ && flow_->ai_all.summaries && !flow_->selected_file;
    editor_.set_visible(!summary);
    // 242 is the list column of 230 plus a gap of 12.
    editor_.arrange(summary ? Rect{} : Rect{cols.x + 242, cols.y, std::max(0, cols.w - 242), cols.h});
    needs_relayout_ = false;
}

void ConflictView::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (!visible() || f.is_empty()) {
        widgets::finish_paint(*this);
        return;
    }
    // The buttons take the window's colours again once its style changed.
    if (styled_ != widgets::style_generation()) {
        styled_ = widgets::style_generation();
        set_colors(colors());
    }
    // Must come before the painting below, which reads the frames and visibility set here.
    layout();
    ctx.push_clip(f);
    paint_banner(ctx);
    active_.paint(ctx);
    auto_.paint(ctx);
    // The editor's visibility, set by layout, is the single switch between editor and summary.
    if (editor_.visible())
        editor_.paint(ctx);
    else
        paint_summary(ctx);
    ctx.pop_clip();
    widgets::finish_paint(*this);
}

void ConflictView::paint_banner(DrawContext& ctx) {
    const Rect f = frame();
    const ThemeColors& c = colors();
    const Rect banner{f.x + 20, f.y + 16, f.w - 40, 32};
    ctx.fill_rounded_rect(banner, widgets::metrics().radius, blend(c.warning, c.bg_elevated, 0.9f));
    ctx.stroke_rounded_rect(banner, widgets::metrics().radius, blend(c.warning, c.bg_elevated, 0.7f));
    ctx.draw_svg_tint(kWarning, Rect{f.x + 32, f.y + 25, 14, 14}, c.warning);
    // Without a flow the banner keeps its background and icon but has no text or buttons.
    if (!flow_) return;
    const bool running = flow_->ai_all.running;
    std::string run_text;
    if (running) {
        // The file in work is counted after the finished ones, so two done files show as number 3.
        // The call fills two markers; the total goes into {2} separately.
        run_text = i18n::t_fmt2("rebase.banner.resolving", name_of(flow_->ai_all.current_file.value_or("")),
                                std::to_string(flow_->ai_all.done_files.size() + 1));
        run_text = i18n::replace_marker(run_text, "{2}", std::to_string(flow_->ai_all.total_files));
    }
    // Limit for the text that grows from the left; the checks below pull it in for what stands on
    // the right.
    std::int32_t end = f.x + f.w - 32;
    if (running)
        end =
            std::min(end, ai_cancel_.frame().x -
                              widgets::measure_text_width(run_text, widgets::metrics().small_font_size) - 29);
    else if (ai_all_.visible())
        end = std::min(end, ai_all_.frame().x - 8);
    if (batch_visible())
        end = std::min(end, all_ours_.frame().x -
                                widgets::measure_text_width(i18n::t("rebase.banner.generated_files"),
                                                            widgets::metrics().small_font_size) -
                                16);
    // The icon starts at 32 and is 14 wide; 8 more give 54.
    std::int32_t x = f.x + 54;
    // Draws one piece cut to the room left and moves x past it. Once the limit is reached, later
    // pieces come back empty and are dropped, so the order of the calls is their priority.
    const auto piece = [&](std::string_view text, float size, bool bold, Color color) {
        const auto [shown, w] = fit_text(text, end - x, size, bold);
        if (shown.empty()) return;
        ctx.set_font(std::nullopt, size, bold);
        ctx.set_text_color(color);
        ctx.draw_text_ex(shown, Rect{x, banner.y, w, banner.h}, 0);
        x += w;
    };
    piece(i18n::t(flow_->empty ? "rebase.banner.no_changes_in" : "rebase.banner.conflict_applying"), 12.0f,
          true, c.text);
    piece(flow_->incoming_message, 12.0f, false, c.warning);
    x += 8;
    if (flow_->empty) {
        piece(i18n::t("rebase.banner.empty_hint"), 11.0f, false, c.text_muted);
    } else {
        // Counts unresolved files over both lists: with five files and two resolved, the text gets
        // 3 and 5.
        std::size_t open = 0;
        for (const auto* list : {&flow_->manual_files, &flow_->auto_files})
            for (const std::string& p : *list)
                open += !flow_->resolved_files.contains(p);
        piece(i18n::t_fmt2("rebase.banner.progress", std::to_string(open),
                           std::to_string(flow_->manual_files.size() + flow_->auto_files.size())),
              11.0f, false, c.text_muted);
    }
    if (batch_visible()) {
        const std::string label(i18n::t("rebase.banner.generated_files"));
        const std::int32_t w = widgets::measure_text_width(label, widgets::metrics().small_font_size);
        ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
        ctx.set_text_color(c.text_muted);
        ctx.draw_text_ex(label, Rect{all_ours_.frame().x - 8 - w, banner.y, w, banner.h}, 0);
        all_ours_.paint(ctx);
        all_theirs_.paint(ctx);
    }
    if (running) {
        const std::int32_t w = widgets::measure_text_width(run_text, widgets::metrics().small_font_size);
        const std::int32_t tx = ai_cancel_.frame().x - 8 - w;
        mode_merge::paint_ai_spinner(ctx, static_cast<float>(tx - 19), static_cast<float>(banner.y + 10),
                                     c.accent);
        ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
        ctx.set_text_color(c.accent);
        ctx.draw_text_ex(run_text, Rect{tx, banner.y, w, banner.h}, 0);
        ai_cancel_.paint(ctx);
    } else if (ai_all_.visible()) {
        ai_all_.paint(ctx);
    }
}

void ConflictView::paint_summary(DrawContext& ctx) {
    links_.clear();
    if (!flow_ || !flow_->ai_all.summaries) return;
    const Rect f = frame(), cols = cols_rect();
    const ThemeColors& c = colors();
    // Same area as the editor's: 282 is the 40 of side margins plus 242. A view 1000 wide gives
    // 718 either way.
    const Rect panel{cols.x + 242, cols.y, std::max(0, f.w - 282), cols.h};
    // Stays in force until pop_clip at the end, so an early return in between would leave the clip
    // on the context. Rows beyond the panel are cut off.
    ctx.push_clip_round_rect(panel, 8);
    ctx.fill_rounded_rect(panel, widgets::metrics().card_radius, c.bg_elevated);
    ctx.stroke_rounded_rect(panel, widgets::metrics().card_radius, c.border_subtle);
    const auto& summaries = *flow_->ai_all.summaries;
    std::uint64_t hunks = 0;
    for (const AiFileSummary& s : summaries)
        hunks += s.hunk_count;
    const std::string title(i18n::t("rebase.ai.summary.title"));
    const std::int32_t tw = widgets::measure_text_width(title, widgets::metrics().font_size, true);
    ctx.set_font(std::nullopt, widgets::metrics().font_size, true);
    ctx.set_text_color(c.text);
    ctx.draw_text_ex(title, Rect{panel.x + 16, panel.y + 16, tw, 18}, 0);
    ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
    ctx.set_text_color(c.text_muted);
    // Starts 12 after the title, and the 44 taken off the width is that start offset of 28 plus a
    // right margin of 16.
    ctx.draw_text_ex(
        i18n::t_fmt2("rebase.ai.summary.sub", std::to_string(summaries.size()), std::to_string(hunks)),
        Rect{panel.x + 28 + tw, panel.y + 16, std::max(0, panel.w - tw - 44), 18}, 0);
    std::int32_t y = panel.y + 40;
    const std::int32_t right = panel.x + panel.w;
    for (const AiFileSummary& s : summaries) {
        const std::string name = name_of(s.path);
        // What precedes the name, slash included: "src/a/" for "src/a/b.cpp", and empty for a file
        // at the top level.
        const std::string dir =
            s.path.size() > name.size() ? s.path.substr(0, s.path.size() - name.size()) : "";
        std::int32_t x = panel.x + 16;
        const auto text = [&](std::string_view t, bool bold, Color color) {
            const std::int32_t w = widgets::measure_text_width(t, widgets::metrics().small_font_size, bold);
            ctx.set_font(std::nullopt, widgets::metrics().small_font_size, bold);
            ctx.set_text_color(color);
            ctx.draw_text_ex(t, Rect{x, y, w, 24}, 0);
            x += w;
        };
        text(name, true, c.text);
        if (!dir.empty()) {
            x += 6;
            text(dir, false, c.text_muted);
        }
        x += 8;
        text(i18n::t_fmt1("rebase.ai.summary.hunks", std::to_string(s.hunk_count)), false, c.text_muted);
        x += 8;
        // The badge call returns the width it used, which moves x on to the note.
        x += fls::paint_confidence_badge(ctx, c, x, y + 4, s.avg_confidence) + 8;
        text(shorten_note(s.note, right - 66 - x, 11.0f), false, c.text_secondary);
        const std::string review(i18n::t("rebase.ai.summary.review"));
        const std::int32_t rw = widgets::measure_text_width(review, widgets::metrics().small_font_size);
        const Rect link{right - 16 - rw, y, rw, 24};
        ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
        ctx.set_text_color(c.accent_strong);
        ctx.draw_text_ex(review, link, 0);
        // Remembered for on_mouse_down, which selects the file whose rectangle was hit. The list
        // is cleared at the start of this method so entries do not pile up over repaints.
        links_.emplace_back(link, s.path);
        std::int32_t hy = y + 24;
        for (std::size_t i = 0; i < s.hunks.size(); ++i) {
            x = panel.x + 28;
            const std::string label = i18n::t_fmt1("rebase.ai.hunk", std::to_string(i + 1));
            const std::int32_t lw =
                widgets::measure_text_width(label, widgets::metrics().small_font_size, true);
            ctx.set_font(std::nullopt, widgets::metrics().small_font_size, true);
            ctx.set_text_color(c.text_secondary);
            ctx.draw_text_ex(label, Rect{x, hy, lw, 18}, 0);
            x += lw + 8;
            x += fls::paint_confidence_badge(ctx, c, x, hy + 1, s.hunks[i].confidence) + 8;
            ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
            ctx.set_text_color(c.text_muted);
            ctx.draw_text_ex(shorten_note(s.hunks[i].note, right - 16 - x, 11.0f),
                             Rect{x, hy, std::max(0, right - 16 - x), 18}, 0);
            hy += 18;
        }
        // A file with two hunks takes 24 + 2 * 18 + 8 = 68 before the next one starts.
        y = hy + 8;
    }
    ctx.pop_clip();
}

void ConflictView::update_tip(const MouseEvent& e) {
    if (!flow_) return;
    const auto side = editor_.hovered_side_button();
    if (!side) {
        // The tip stays open while the pointer is within its safe area, so it can be reached from
        // the button. Leaving the button also ends the suppression a click started.
        if (!tip_.contains_safe_screen_point(e.screen_x, e.screen_y)) tip_.hide();
        tip_suppressed_ = false;
        return;
    }
    if (tip_suppressed_) return;
    GitTipData data;
    if (side->first) {
        if (!flow_->incoming_hash) return;
        data.hash = *flow_->incoming_hash;
        data.message = flow_->incoming_message;
        data.author = flow_->incoming_author;
        data.date = flow_->incoming_date;
        if (const CommitItem* item = flow_->side_tip_data(data.hash)) {
            // The flow's own values win; the looked-up commit only fills fields that are blank.
            if (data.message.empty()) data.message = item->message;
            if (data.author.empty()) data.author = item->author;
            if (data.date.empty()) data.date = item->date;
        }
    } else {
        if (flow_->target_hash.empty()) return;
        data.hash = flow_->target_hash;
        data.message = flow_->target_message;
        data.author = flow_->target_author;
        data.date = flow_->target_date;
    }
    // Mouse moves over the same button arrive here again and again; without this check each would
    // show the tip anew.
    if (tip_.is_showing_hash(data.hash)) return;
    data.text = data.message;
    const Rect r = side->second;
    // The difference between the event's screen and local position is the window's offset. With
    // local x 50 at screen x 350, a button at 40 lands at 340.
    tip_.show(state().window_id, 0, std::move(data),
              Rect{r.x + e.screen_x - e.x, r.y + e.screen_y - e.y, r.w, r.h});
}

EventResult ConflictView::on_mouse_down(const MouseEvent& e) {
    if (!usable()) return EventResult::Bubble;
    if (!tip_.contains_safe_screen_point(e.screen_x, e.screen_y)) {
        tip_.hide();
        // Keeps the tip from popping up again on the next move over the button just clicked.
        tip_suppressed_ = true;
    }
    // Children get the press first; the summary links are tried only if none of them consumed it.
    if (UIComponent::on_mouse_down(e) == EventResult::Consume) {
        invalidate();
        return EventResult::Consume;
    }
    for (const auto& [rect, path] : links_)
        if (rect.contains(e.x, e.y) && flow_) {
            flow_.act(app_state::rebase::SelectFile{path});
            invalidate_tree();
            return EventResult::Consume;
        }
    return EventResult::Bubble;
}

EventResult ConflictView::on_mouse_up(const MouseEvent& e) {
    if (!usable()) return EventResult::Bubble;
    const EventResult r = UIComponent::on_mouse_up(e);
    // The release may have run a button's callback, so the view repaints whatever the result.
    invalidate();
    return r;
}

EventResult ConflictView::on_mouse_move(const MouseEvent& e) {
    if (!usable()) return EventResult::Bubble;
    const EventResult r = UIComponent::on_mouse_move(e);
    // No tip opens while a press is held, for instance during a drag.
    if (pressed())
        tip_.hide();
    else
        update_tip(e);
    return r;
}

void ConflictView::on_mouse_leave() {
    UIComponent::on_mouse_leave();
    // Suppression ends with the visit, so tips work again when the pointer returns.
    tip_suppressed_ = false;
    tip_.hide();
    invalidate();
}

}  // namespace quarn::app::ui::git::rebase
