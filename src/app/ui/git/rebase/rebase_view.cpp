/*
 * Shows a window's rebase and lets the user steer it through the phases Edit, Applying, Conflict
 * and Done. bind_flow() ties the view and its two sub-views to the window's flow; the start, skip,
 * continue and abort actions go into that flow, and server answers come back through
 * handle_event() and show_answer(). The flow's phase decides which buttons and which body appear:
 * relayout() places them, and paint() runs it again before it draws. Without a flow the phase
 * counts as Edit. While something is animating, paint() and tick() keep the repaints going between
 * them.
 */
#include "app/ui/git/rebase/rebase_view.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "app/i18n/i18n.hpp"
#include "app/ui/post.hpp"

namespace quarn::app::ui::git::rebase {

namespace um = app_state::ui_message;
using commit_queue::blend;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Height of the button row at the top. The 26 high buttons sit 7 below its upper edge, which
// leaves 7 under them as well.
constexpr std::int32_t kHeader = 40;
// Height of the progress band under the header, present in each phase but Edit. Both heights
// together put the body at 83.
constexpr std::int32_t kBand = 43;
// The spinner and the AI's progress move at about 60 frames a second.
constexpr std::chrono::milliseconds kSpinStep{16};
// The header's branch chips: 22 high, a little rounder than a button.
constexpr std::int32_t kChipRadius = 9;

// Text that fits comes back unchanged. Otherwise it is cut from the end until it fits, but never
// below one byte, so under a tiny limit the result can still be wider than asked.
std::string elide_end(std::string_view text, std::int32_t limit, float size) {
    if (widgets::measure_text_width(text, size) <= limit) return std::string(text);
    std::string cut(text);
    while (cut.size() > 1) {
        cut.pop_back();
        while (cut.size() > 1 && (static_cast<unsigned char>(cut.back()) & 0xC0) == 0x80)
            cut.pop_back();
        // The ellipsis is measured along with the text, so the limit holds for what is actually
        // drawn.
        if (widgets::measure_text_width(cut + "…", size) <= limit) break;
    }
    return cut + "…";
}

}  // namespace

// ---- styles ----

void style_primary(widgets::Button& b, const ThemeColors& c) {
    b.set_bg(c.accent);
    b.set_bg_hover(c.accent_hover);
    b.set_bg_pressed(c.accent_hover);
    b.set_text_color(c.text_on_accent);
    b.set_text_color_hover(c.text_on_accent);
    b.set_text_color_pressed(c.text_on_accent);
}

// The resting fill is the colour the header is painted with, so on the header only the border and
// the text set the button apart until it is hovered.
void style_ghost(widgets::Button& b, const ThemeColors& c) {
    b.set_bg(c.bg_elevated);
    b.set_bg_hover(c.hover);
    b.set_bg_pressed(c.active);
    b.set_text_color(c.text_secondary);
    b.set_text_color_hover(c.text);
    b.set_text_color_pressed(c.text);
    b.set_border_color(c.border);
}

// Starts one step further along than style_ghost: its resting fill is that style's hover colour,
// which keeps the button visible on an elevated background.
void style_ghost_soft(widgets::Button& b, const ThemeColors& c) {
    b.set_bg(c.hover);
    b.set_bg_hover(c.active);
    b.set_bg_pressed(c.active);
    b.set_text_color(c.text_secondary);
    b.set_text_color_hover(c.text);
    b.set_text_color_pressed(c.text);
    b.set_border_color(c.border);
}

// Sets no border colour, unlike the ghost styles. On the finished page's card, which has the same
// fill, the button shows up mainly by its text until it is hovered.
void style_plain(widgets::Button& b, const ThemeColors& c) {
    b.set_bg(c.bg_elevated);
    b.set_bg_hover(c.hover);
    b.set_bg_pressed(c.active);
    b.set_text_color(c.text);
    b.set_text_color_hover(c.text);
    b.set_text_color_pressed(c.text);
}

// All fills are mixed from the error colour and the elevated background. The third blend argument
// falls from 0.90 through 0.82 to 0.76 as the button goes from rest to hover to pressed, while the
// text keeps the plain error colour.
void style_danger(widgets::Button& b, const ThemeColors& c) {
    const Color d = c.error, p = c.bg_elevated;
    b.set_bg(blend(d, p, 0.90f));
    b.set_bg_hover(blend(d, p, 0.82f));
    b.set_bg_pressed(blend(d, p, 0.76f));
    b.set_text_color(d);
    b.set_text_color_hover(d);
    b.set_text_color_pressed(d);
    b.set_border_color(blend(d, p, 0.60f));
}

void style_recommended(widgets::Button& b, const ThemeColors& c) {
    b.set_bg(c.accent_subtle);
    b.set_bg_hover(blend(c.accent, c.bg_elevated, 0.84f));
    b.set_bg_pressed(blend(c.accent, c.bg_elevated, 0.78f));
    b.set_text_color(c.accent_strong);
    b.set_text_color_hover(c.accent_strong);
    b.set_text_color_pressed(c.accent_strong);
}

// Never returns an empty list: text without words gives one empty line. done_layout() multiplies
// the number of lines by a line height, so even an empty text takes up one row.
std::vector<std::string> wrap_text(std::string_view text, std::int32_t width, float size, bool bold) {
    std::vector<std::string> lines;
    std::string line;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t space = text.find(' ', at);
        const std::string_view word = text.substr(at, space == std::string_view::npos ? space : space - at);
        at = space == std::string_view::npos ? text.size() : space + 1;
        // Runs of spaces and leading spaces produce empty words. Skipping them collapses the run,
        // so "a  b" is laid out as "a b".
        if (word.empty()) continue;
        std::string candidate = line.empty() ? std::string(word) : line + " " + std::string(word);
        // The check for an empty line lets a word that is too wide start a line anyway; without it
        // an empty line would be pushed ahead of that word.
        if (!line.empty() && widgets::measure_text_width(candidate, size, bold) > width) {
            lines.push_back(std::move(line));
            line = std::string(word);
        } else {
            line = std::move(candidate);
        }
    }
    if (!line.empty() || lines.empty()) lines.push_back(std::move(line));
    return lines;
}

// ---- the view ----

RebaseView::RebaseView()
    : cancel_button_(std::string(i18n::t("rebase.btn.cancel"))),
      abort_button_(std::string(i18n::t("rebase.btn.abort"))),
      skip_button_(std::string(i18n::t("rebase.btn.skip_commit"))),
      primary_button_(std::string(i18n::t("rebase.btn.start_rebase"))),
      push_button_(std::string(i18n::t("rebase.btn.force_push"))),
      not_now_button_(std::string(i18n::t("rebase.btn.not_now"))) {
    for (widgets::Button* b :
         {&cancel_button_, &abort_button_, &skip_button_, &primary_button_, &push_button_, &not_now_button_})
        b->centered = true;
    // Cancel, abort and "not now" all go through close(), which itself works out from the phase
    // whether there is a rebase to abort. The callbacks capture this, so the view has to stay at
    // its address while its buttons live.
    cancel_button_.set_click_callback([this] { close(); });
    abort_button_.set_click_callback([this] { close(); });
    skip_button_.set_click_callback([this] { open_skip_dialog(); });
    primary_button_.set_click_callback([this] { on_primary(); });
    push_button_.set_click_callback([this] { on_push(); });
    not_now_button_.set_click_callback([this] { close(); });
}

RebaseView::~RebaseView() = default;

void RebaseView::register_children() {
    for (UIComponent* c : std::initializer_list<UIComponent*>{
             &cancel_button_, &abort_button_, &skip_button_, &primary_button_, &push_button_,
             &not_now_button_, &commit_queue_, &conflict_view_})
        register_child(c);
    // The conflict view holds children of its own, which are registered here once the view itself
    // has been.
    conflict_view_.register_children();
}

void RebaseView::start_flow() {
    bind_flow();
    needs_relayout_ = true;
    invalidate_tree();
}

// Looks the flow up by window id and hands the same reference to both sub-views, so the three
// never show different flows. Call it again when the window's flow is replaced.
FlowRef RebaseView::bind_flow() {
    flow_ = FlowRef(state().window_id);
    commit_queue_.set_flow(flow_);
    conflict_view_.set_flow(flow_);
    return flow_;
}

// False means the answer was not for this view's flow, or that no flow is bound; handle_event()
// then offers the event to the children. An answer that was applied but changed nothing still
// returns true, only without a repaint.
bool RebaseView::show_answer(const model_event::GitRebaseUpdate& update) {
    if (!update.applied || !flow_) return false;
    if (update.changed) {
        needs_relayout_ = true;
        invalidate_tree();
    }
    // Runs last because on_close belongs to the owner. It is called directly and not through
    // close(), so no Abort is sent in reply to a server answer.
    if (update.close && on_close) on_close();
    return true;
}

// Only Applying and Conflict have a rebase under way. In Edit nothing has been started and in Done
// it is over, so the call does nothing there.
void RebaseView::abort_if_in_progress() {
    if (!flow_ || (flow_->phase != Phase::Applying && flow_->phase != Phase::Conflict)) return;
    flow_.act(app_state::rebase::Abort{});
}

// The abort goes out before on_close, while the view still has its flow and the owner has not yet
// reacted to the closing.
void RebaseView::close() {
    abort_if_in_progress();
    if (on_close) on_close();
}

void RebaseView::status_error(const std::string& text) const {
    ui::model().show_status_message(state().window_id, app_state::StatusLevel::Error, text);
}

void RebaseView::invalidate_tree() {
    force_invalidate();
    invalidate();
}

// One button serves two phases. Its action must match the label that relayout() chose: Start in
// Edit, Skip for a conflict step that turned out empty, Continue for any other conflict.
void RebaseView::on_primary() {
    if (!flow_) return;
    if (flow_->phase == Phase::Edit) {
        flow_.act(app_state::rebase::Start{});
    } else if (flow_->phase == Phase::Conflict) {
        if (flow_->empty)
            flow_.act(app_state::rebase::Skip{});
        else
            flow_.act(app_state::rebase::Continue{});
    }
    needs_relayout_ = true;
    // Laid out at once so that the labels, visibility and enabled state follow whatever phase the
    // flow holds after the action.
    relayout();
    invalidate_tree();
}

// Only the Done phase shows this button, so the close() at the end aborts nothing. Without a
// window, a session or a client no push is posted, but the page closes all the same.
void RebaseView::on_push() {
    const WindowId window = state().window_id;
    const auto session = !window.is_none() && ui::model().find_window(window)
                             ? ui::model().active_session_id_for_window(window)
                             : std::nullopt;
    if (session && ui::model().client) {
        um::GitPush push{window, *session};
        // With a lease git refuses to overwrite the remote branch if it no longer stands where the
        // local tracking ref says, so commits pushed by others in the meantime are not silently
        // dropped.
        push.force_with_lease = true;
        post_ui(um::GitPanelIntent{std::move(push)});
    }
    close();
}

void RebaseView::open_skip_dialog() {
    if (!flow_) return;
    // Created on first use and kept for later ones. The callback holds this, which works because
    // the view owns the dialog.
    if (!skip_dialog_) {
        skip_dialog_ = std::make_unique<widgets::ConfirmDialog>();
        skip_dialog_->on_result = [this](bool confirmed) {
            if (confirmed) confirm_skip();
        };
    }
    // The dialog is placed from the window's current position and size, so they are read on each
    // opening. If the window no longer exists, nothing is shown.
    const auto window = fw::platform::Window::by_id(state().window_id);
    if (!window) return;
    const auto [x, y] = window->position();
    const fw::Size size = window->size();
    skip_dialog_->show(state().window_id, x, y, size.w, size.h, std::string(i18n::t("rebase.skip.title")),
                       i18n::t_fmt2("rebase.skip.body", flow_->incoming_message, flow_->onto),
                       std::string(i18n::t("rebase.btn.skip_commit")),
                       std::string(i18n::t("rebase.btn.cancel")), true);
}

// Checks the flow again because the answer arrives some time after the dialog was opened, and the
// flow may be gone by then.
void RebaseView::confirm_skip() {
    if (!flow_) return;
    flow_.act(app_state::rebase::Skip{});
    needs_relayout_ = true;
    relayout();
    invalidate_tree();
}

// Runs on every paint, so a change of theme reaches the buttons without any notification.
void RebaseView::apply_styles() {
    const ThemeColors& c = colors();
    style_ghost_soft(cancel_button_, c);
    style_danger(abort_button_, c);
    style_ghost(skip_button_, c);
    style_primary(primary_button_, c);
    style_recommended(push_button_, c);
    style_plain(not_now_button_, c);
}

// The area below the header, and below the band when there is one. In a frame 600 high that is 560
// in Edit and 517 in the other phases. The height stops at zero when the frame is shorter than the
// header.
Rect RebaseView::body_rect() const {
    const Rect f = frame();
    const std::int32_t header = !flow_ || flow_->phase == Phase::Edit ? kHeader : kHeader + kBand;
    return Rect{f.x, f.y + header, f.w, std::max(0, f.h - header)};
}

void RebaseView::arrange(const Rect& rect) {
    set_frame(rect);
    needs_relayout_ = true;
    relayout();
    needs_relayout_ = false;
}

// Derives everything about the buttons and sub-views from the current phase and frame, and keeps
// nothing from an earlier call. That is why it can run on each paint as well as after an action.
void RebaseView::relayout() {
    const Rect f = frame();
    const Phase phase = flow_ ? flow_->phase : Phase::Edit;
    cancel_button_.set_visible(phase == Phase::Edit);
    abort_button_.set_visible(phase == Phase::Applying || phase == Phase::Conflict);
    skip_button_.set_visible(phase == Phase::Conflict);
    primary_button_.set_visible(phase == Phase::Edit || phase == Phase::Conflict);
    // A branch without an upstream has nowhere to be force-pushed to: the push is not offered.
    push_button_.set_visible(phase == Phase::Done && flow_ && flow_->upstream);
    not_now_button_.set_visible(phase == Phase::Done);
    // These three cases mirror the branches in on_primary(); change them together, or the button
    // will do something other than it says.
    primary_button_.set_label(std::string(i18n::t(phase == Phase::Edit    ? "rebase.btn.start_rebase"
                                                  : flow_ && flow_->empty ? "rebase.btn.skip_empty"
                                                                          : "rebase.btn.continue")));
    // A conflict can be continued once every conflict is resolved. An empty step has nothing to
    // resolve, so its skip is available at once.
    primary_button_.set_enabled(phase == Phase::Edit || (phase == Phase::Conflict && flow_ &&
                                                         (flow_->empty || flow_->all_conflicts_resolved())));
    // The very large maximum width lets measure() return the button's natural width, which the
    // lambda then raises to the minimum.
    const Constraints loose{0, 0, 10000, 26};
    const auto width = [&](widgets::Button& b, std::int32_t min) {
        return std::max(min, b.measure(loose).w);
    };
    std::int32_t left = f.x + 12;
    // Packs visible buttons from the left edge. A hidden one gets an empty rect and does not move
    // the cursor, so abort takes exactly the place where cancel stood.
    for (widgets::Button* b : {&cancel_button_, &abort_button_}) {
        if (!b->visible()) {
            b->arrange(Rect{});
            continue;
        }
        const std::int32_t w = width(*b, 64);
        b->arrange(Rect{left, f.y + 7, w, 26});
        left += w + 8;
    }
    // Packs from the right edge inwards, so the primary button is always outermost. In a frame 800
    // wide at x 0, a primary button 100 wide covers 688 to 788, and skip then ends at 680.
    std::int32_t right = f.x + f.w - 12;
    for (widgets::Button* b : {&primary_button_, &skip_button_}) {
        if (!b->visible()) {
            b->arrange(Rect{});
            continue;
        }
        const std::int32_t w = width(*b, 88);
        b->arrange(Rect{right - w, f.y + 7, w, 26});
        right -= w + 8;
    }
    const Rect body = body_rect();
    commit_queue_.set_visible(phase == Phase::Edit);
    // The sub-view that does not belong to the phase is collapsed to an empty rect as well as
    // hidden.
    commit_queue_.arrange(phase == Phase::Edit ? body : Rect{});
    conflict_view_.set_visible(phase == Phase::Conflict);
    conflict_view_.arrange(phase == Phase::Conflict ? body : Rect{});
    if (phase == Phase::Done) {
        // The same done_layout() call is made in paint_done(), so the buttons lie exactly in the
        // card that is drawn around them.
        const DoneLayout d = done_layout(body);
        push_button_.arrange(d.push);
        not_now_button_.arrange(d.not_now);
    } else {
        push_button_.arrange(Rect{});
        not_now_button_.arrange(Rect{});
    }
}

// Computes the finished page from the top down, with wrapped line counts driving the heights. Its
// offsets are tied to the ones paint_done() draws with, so a spacing changed in one place must be
// changed in the other.
DoneLayout RebaseView::done_layout(Rect body) {
    DoneLayout d;
    // Leaves 32 on each side for the text, as paint_done() does, but never wraps narrower than 80.
    const std::int32_t text_w = std::max(80, body.w - 64);
    const std::string branch = flow_ ? flow_->branch : std::string();
    const std::string onto = flow_ ? flow_->onto : std::string();
    d.title = wrap_text(i18n::t_fmt2("rebase.done.title", branch, onto), text_w, 14.0f, true);
    d.subtitle = wrap_text(i18n::t("rebase.done.sub"), text_w, 12.0f, false);
    // The card is at most 440 wide and otherwise keeps 16 on each side. A body 800 wide gets the
    // full 440, starting 180 from its left edge.
    const std::int32_t cw = std::min(body.w - 32, 440);
    d.force_hint = wrap_text(i18n::t("rebase.done.force_hint"), cw - 24, 11.0f, false);
    d.not_now_hint = wrap_text(i18n::t("rebase.done.notnow_hint"), cw - 24, 11.0f, false);
    const auto n = [](const std::vector<std::string>& v) { return static_cast<std::int32_t>(v.size()); };
    // Painted text starts 74 below the top and has a gap of 12 between title and subtitle, so it
    // ends at 86 plus its lines; 110 leaves 24 above the card. With one line of each, the card
    // starts at 20 + 18 + 110 = 148.
    const std::int32_t card_y = body.y + 20 * n(d.title) + 18 * n(d.subtitle) + 110;
    d.card =
        Rect{body.x + (body.w - cw) / 2, card_y, cw, 16 * n(d.force_hint) + 16 * n(d.not_now_hint) + 144};
    const Constraints loose{0, 0, 10000, 26};
    // The push button begins 12 below the card's header line at 32 and ends at 70. Its hints start
    // at 76, the divider follows 12 after them, and "not now" 12 after that, which gives the 100
    // plus hint lines used next.
    d.push = Rect{d.card.x + 12, d.card.y + 44, std::max(160, push_button_.measure(loose).w), 26};
    d.not_now = Rect{d.card.x + 12, d.card.y + 16 * n(d.force_hint) + 100,
                     std::max(160, not_now_button_.measure(loose).w), 26};
    return d;
}

// The flow test comes first, so callers that get true may dereference the flow. A hidden view
// never animates and lets the loop rest.
bool RebaseView::animating() const {
    return flow_ && (flow_->phase == Phase::Applying || flow_->ai_running || flow_->ai_all.running) &&
           visible();
}

// Called from paint(), so each repaint books the following one. last_tick_ moves only when a full
// step has passed: a repaint 10 ms after the last step asks to be woken in another 6 ms.
void RebaseView::sync_animation() {
    if (!animating()) return;
    const auto now = SteadyClock::now();
    if (now - last_tick_ >= kSpinStep) {
        last_tick_ = now;
        if (flow_->ai_running || flow_->ai_all.running) needs_relayout_ = true;
        invalidate();
    }
    // Painted outside a tick: the loop is asked back for the next step.
    wake_loop_at(last_tick_ + kSpinStep);
}

// Never advances last_tick_ itself. If the step is not yet due it returns the due time; otherwise
// it only requests a repaint, and sync_animation() takes the step there.
std::optional<TimePoint> RebaseView::tick(TimePoint now) {
    if (!animating()) return std::nullopt;
    const auto due = last_tick_ + kSpinStep;
    if (now < due) return due;
    // The repaint takes the step and asks for the next one.
    invalidate();
    return std::nullopt;
}

// Styles and layout are refreshed before anything is drawn, so the picture matches the flow even
// when it changed without a call to this view.
void RebaseView::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (!visible() || f.is_empty()) {
        widgets::finish_paint(*this);
        return;
    }
    sync_animation();
    apply_styles();
    relayout();
    const ThemeColors& c = colors();
    ctx.push_clip(f);
    ctx.fill_rect(f, c.bg_secondary);
    paint_header(ctx, f);
    // Only the header's buttons are drawn here. The push and "not now" buttons belong to the card
    // and are drawn by paint_done(), after the card's fill that would otherwise cover them.
    for (widgets::Button* b : {&cancel_button_, &abort_button_, &skip_button_, &primary_button_})
        if (b->visible()) b->paint(ctx);
    const Phase phase = flow_ ? flow_->phase : Phase::Edit;
    // A phase other than Edit can only come from a bound flow, so the painters for those phases
    // read the flow without checking it.
    if (phase != Phase::Edit) paint_progress(ctx, f);
    const Rect body = body_rect();
    switch (phase) {
        case Phase::Edit:
            commit_queue_.paint(ctx);
            break;
        case Phase::Conflict:
            conflict_view_.paint(ctx);
            break;
        case Phase::Applying:
            paint_spinner(ctx, body);
            break;
        case Phase::Done:
            paint_done(ctx, body);
            break;
    }
    ctx.pop_clip();
    widgets::finish_paint(*this);
}

void RebaseView::paint_header(DrawContext& ctx, Rect f) {
    const ThemeColors& c = colors();
    ctx.fill_rect(Rect{f.x, f.y, f.w, kHeader}, c.bg_elevated);
    // The last row of the 40 high header.
    ctx.draw_line(f.x, f.y + 39, f.x + f.w, f.y + 39, c.border_subtle);
    if (!flow_) return;
    const std::int32_t w1 = widgets::measure_text_width(flow_->branch, widgets::metrics().font_size);
    const std::int32_t w2 = widgets::measure_text_width(flow_->onto, widgets::metrics().font_size);
    // Centres the whole group: each chip is its text plus 16 and the gap between them is 32, 64 in
    // all. With texts of 60 and 40 in 800, it starts at 318; the chips cover 318 to 394 and 426 to
    // 482.
    const std::int32_t x0 = f.x + (f.w - w1 - w2 - 64) / 2;
    ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
    const Rect pill1{x0, f.y + 9, w1 + 16, 22};
    ctx.fill_rounded_rect(pill1, kChipRadius, c.bg_sunken);
    ctx.stroke_rounded_rect(pill1, kChipRadius, c.border_subtle);
    ctx.set_text_color(c.text_secondary);
    ctx.draw_text_ex(flow_->branch, pill1, 1);
    // The arrow's box starts 8 into the gap of 32. The shaft runs from 1 to 15 in it, which puts
    // its middle at the middle of the gap.
    const float ax = static_cast<float>(x0 + w1 + 24);
    const float ay = static_cast<float>(f.y + 18);
    const std::array<fw::PointF, 2> shaft = {fw::PointF{ax + 1, ay}, fw::PointF{ax + 15, ay}};
    const std::array<fw::PointF, 3> head = {fw::PointF{ax + 10, ay - 4}, fw::PointF{ax + 15, ay},
                                            fw::PointF{ax + 10, ay + 4}};
    ctx.stroke_polyline(shaft, c.text_muted, 1.4f, std::nullopt);
    ctx.stroke_polyline(head, c.text_muted, 1.4f, std::nullopt);
    const Rect pill2{x0 + w1 + 48, f.y + 9, w2 + 16, 22};
    ctx.fill_rounded_rect(pill2, kChipRadius, c.accent_subtle);
    ctx.stroke_rounded_rect(pill2, kChipRadius, blend(c.accent, c.accent_subtle, 0.65f));
    ctx.set_text_color(c.accent_strong);
    ctx.draw_text_ex(flow_->onto, pill2, 1);
}

void RebaseView::paint_progress(DrawContext& ctx, Rect f) {
    const ThemeColors& c = colors();
    ctx.fill_rect(Rect{f.x, f.y + kHeader, f.w, kBand}, c.bg_elevated);
    ctx.draw_line(f.x, f.y + 82, f.x + f.w, f.y + 82, c.border_subtle);
    // At least 1, so the percentage can be computed before the number of steps is known.
    const std::uint64_t total = std::max<std::uint64_t>(1, flow_->steps_total);
    // Capped at the total, which keeps the percentage within 100.
    const std::uint64_t done = std::min(flow_->steps_done, total);
    const std::uint64_t percent = done * 100 / total;
    // The step being worked on, counted from 1. With 3 of 7 done the label says 4 and the
    // percentage is 42; with all 7 done it stays at 7 instead of reaching 8.
    const std::uint64_t current = std::min(done + 1, total);
    std::string label;
    Color tone = c.accent;
    if (flow_->phase == Phase::Conflict) {
        label = i18n::t_fmt2("rebase.progress.conflict", std::to_string(current), std::to_string(total));
        tone = c.warning;
    } else if (flow_->phase == Phase::Done) {
        label = i18n::t_fmt1("rebase.progress.done", std::to_string(total));
        tone = c.success;
    } else {
        label = i18n::t_fmt2("rebase.progress.applying", std::to_string(current), std::to_string(total));
    }
    const Rect line{f.x + 12, f.y + 48, f.w - 24, 18};
    ctx.set_font(std::nullopt, widgets::metrics().font_size, true);
    ctx.set_text_color(c.text);
    ctx.draw_text_ex(label, line, 0);
    const std::string pct = std::to_string(percent) + "%";
    ctx.set_font(std::nullopt, widgets::metrics().small_font_size, true);
    ctx.set_text_color(tone);
    ctx.draw_text_ex(pct, line, 2);
    if (flow_->phase != Phase::Done) {
        const std::int32_t label_w = widgets::measure_text_width(label, widgets::metrics().font_size, true);
        // What remains between label and percentage, less a gap of 8 on either side. In a narrow
        // frame this can drop to zero or below, and the commit message is then left out.
        const std::int32_t limit =
            f.w - 24 - widgets::measure_text_width(pct, widgets::metrics().small_font_size, true) - label_w -
            16;
        if (limit >= 1 && !flow_->incoming_message.empty()) {
            ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
            ctx.set_text_color(c.text_muted);
            ctx.draw_text_ex(elide_end(flow_->incoming_message, limit, 11.0f),
                             Rect{line.x + label_w + 8, line.y, limit, line.h}, 0);
        }
    }
    const Rect track{f.x + 12, f.y + 71, f.w - 24, 4};
    ctx.fill_rounded_rect(track, widgets::metrics().thumb_radius, c.bg_sunken);
    if (percent > 0) {
        const auto filled = static_cast<std::int32_t>(percent * static_cast<std::uint64_t>(track.w) / 100);
        // At least 4 wide, equal to the bar's height, so the first percents are visible: 1 percent
        // of 300 would be 3. At 0 percent nothing is drawn.
        ctx.fill_rounded_rect(Rect{track.x, track.y, std::max(4, filled), 4}, widgets::metrics().thumb_radius,
                              tone);
    }
}

void RebaseView::paint_spinner(DrawContext& ctx, Rect body) {
    const ThemeColors& c = colors();
    const float cx = static_cast<float>(body.x) + static_cast<float>(body.w) / 2.0f;
    const float cy = static_cast<float>(body.y) + static_cast<float>(body.h) / 2.0f - 30.0f;
    // Turns degrees into a point on a circle of radius 12. Subtracting 90 puts zero at the top,
    // and because y grows downwards, larger angles run clockwise.
    const auto point = [&](float deg) {
        const float a = (deg - 90.0f) * std::numbers::pi_v<float> / 180.0f;
        return fw::PointF{cx + 12.0f * std::cos(a), cy + 12.0f * std::sin(a)};
    };
    std::vector<fw::PointF> track;
    // 49 points for 48 segments: the last lies at 360 degrees, on top of the first, and so closes
    // the ring.
    for (int i = 0; i <= 48; ++i)
        track.push_back(point(static_cast<float>(i) * 360.0f / 48.0f));
    ctx.stroke_polyline(track, blend(c.accent, c.bg_secondary, 0.72f), 2.5f, std::nullopt);
    const float seconds = std::chrono::duration<float>(SteadyClock::now() - spinner_epoch_).count();
    // The angle comes from elapsed time and not from a count of frames, so late or extra repaints
    // do not change the speed. At 450 degrees a second a turn takes 0.8 s; after 0.2 s the arc
    // starts at 90 degrees.
    const float start = std::fmod(seconds * 450.0f, 360.0f);
    std::vector<fw::PointF> arc;
    for (int i = 0; i <= 24; ++i)
        arc.push_back(point(start + static_cast<float>(i) * 100.0f / 24.0f));
    ctx.stroke_polyline(arc, c.accent, 2.5f, std::nullopt);
    ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
    ctx.set_text_color(c.text_secondary);
    const std::string text = flow_->incoming_message.empty()
                                 ? std::string(i18n::t("rebase.progress.preparing"))
                                 : flow_->incoming_message;
    // The line of text is centred 26 below the ring's centre, hence minus 9, half its height.
    ctx.draw_text_ex(text, Rect{body.x, static_cast<std::int32_t>(cy) + 26 - 9, body.w, 18}, 1);
}

void RebaseView::paint_done(DrawContext& ctx, Rect body) {
    const ThemeColors& c = colors();
    const DoneLayout d = done_layout(body);
    const std::int32_t cx = body.x + body.w / 2;
    const std::int32_t cy = body.y + 40;
    ctx.fill_circle(cx, cy, 14, c.success);
    const std::array<fw::PointF, 3> check = {
        fw::PointF{cx - 5.0f, cy + 0.5f}, fw::PointF{cx - 1.5f, cy + 4.0f}, fw::PointF{cx + 6.0f, cy - 4.5f}};
    ctx.stroke_polyline(check, c.text_on_accent, 2.0f, std::nullopt);
    // Starts below the check mark, whose circle ends at 54. The 74 and the gap of 12 further down
    // are part of the 110 in done_layout().
    std::int32_t y = body.y + 74;
    ctx.set_font(std::nullopt, widgets::metrics().heading_font_size, true);
    ctx.set_text_color(c.text);
    for (const auto& line : d.title) {
        ctx.draw_text_ex(line, Rect{body.x + 32, y, body.w - 64, 20}, 1);
        y += 20;
    }
    y += 12;
    ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
    ctx.set_text_color(c.text_muted);
    for (const auto& line : d.subtitle) {
        ctx.draw_text_ex(line, Rect{body.x + 32, y, body.w - 64, 18}, 1);
        y += 18;
    }
    ctx.fill_rounded_rect(d.card, widgets::metrics().card_radius, c.bg_elevated);
    ctx.stroke_rounded_rect(d.card, widgets::metrics().card_radius, c.border_subtle);
    ctx.set_font(std::nullopt, widgets::metrics().font_size, true);
    ctx.set_text_color(c.text);
    ctx.draw_text_ex(i18n::t("rebase.done.push_header"), Rect{d.card.x + 12, d.card.y, d.card.w - 24, 32}, 0);
    const auto f_lines = static_cast<std::int32_t>(d.force_hint.size());
    ctx.draw_line(d.card.x, d.card.y + 32, d.card.x + d.card.w, d.card.y + 32, c.border_subtle);
    // The divider lies 12 below the last force hint: the hints begin at 76 in the card, and 32 +
    // 56 is 88 before their lines are added.
    ctx.draw_line(d.card.x, d.card.y + 32 + 16 * f_lines + 56, d.card.x + d.card.w,
                  d.card.y + 32 + 16 * f_lines + 56, c.border_subtle);
    // Without the push button a note takes its slot and its hints are left out. The layout keeps
    // the room for them, so the lower half of the card does not move.
    if (push_button_.visible()) {
        push_button_.paint(ctx);
    } else {
        ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
        ctx.set_text_color(c.text_muted);
        ctx.draw_text_ex("The branch has no upstream branch to push to.",
                         Rect{d.card.x + 12, d.push.y, d.card.w - 24, d.push.h}, 0);
    }
    not_now_button_.paint(ctx);
    ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
    ctx.set_text_color(c.text_muted);
    const auto hints = [&](const std::vector<std::string>& lines, Rect button) {
        std::int32_t hy = button.y + button.h + 6;
        for (const auto& line : lines) {
            ctx.draw_text_ex(line, Rect{d.card.x + 12, hy, d.card.w - 24, 16}, 0);
            hy += 16;
        }
    };
    if (push_button_.visible()) hints(d.force_hint, d.push);
    hints(d.not_now_hint, d.not_now);
}

// Rebase answers are tried on this view first and stop here if its flow took them. Other events,
// and answers it did not take or got while hidden, go to the children in turn until one consumes
// them.
void RebaseView::handle_event(UIEvent& e) {
    if (const auto* update = app_state::get_if<model_event::GitRebaseUpdate>(e)) {
        if (visible() && show_answer(*update)) {
            e.consumed = true;
            return;
        }
    }
    for (UIComponent* child : children()) {
        if (e.consumed) break;
        child->handle_event(e);
    }
}

// A usable view consumes every press, whether or not a child took it. The repaint shows the
// pressed state of the buttons.
EventResult RebaseView::on_mouse_down(const MouseEvent& e) {
    if (!usable()) return EventResult::Bubble;
    const auto r = UIComponent::on_mouse_down(e);
    invalidate();
    return r == EventResult::Consume ? r : EventResult::Consume;
}

EventResult RebaseView::on_mouse_up(const MouseEvent& e) {
    if (!usable()) return EventResult::Bubble;
    const auto r = UIComponent::on_mouse_up(e);
    invalidate();
    return r == EventResult::Consume ? r : EventResult::Consume;
}

// Unlike presses and releases, a move returns the base class's own result. It repaints each time,
// since the hover state may have changed.
EventResult RebaseView::on_mouse_move(const MouseEvent& e) {
    if (!usable()) return EventResult::Bubble;
    const auto r = UIComponent::on_mouse_move(e);
    invalidate();
    return r;
}

void RebaseView::on_mouse_leave() {
    UIComponent::on_mouse_leave();
    invalidate();
}

}  // namespace quarn::app::ui::git::rebase
