/*
 * Shows the selected file as one scrolling merge, with plain text for settled chunks and a card
 * for each conflict, and turns clicks and keys into actions sent through the flow. Painting is
 * also the layout pass: it rebuilds the lists of links, card headers and selectable lines and
 * places the buttons and the inline editor, and the mouse handlers then read those results.
 * Handlers therefore work on the geometry of the last paint. Resolutions are read from the
 * session, while scroll position, selection and drag state live in the view.
 */
#include "app/ui/git/rebase/mode_merge.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "app/i18n/i18n.hpp"
#include "app/ui/git/rebase/commit_queue.hpp"
#include "app/widgets/clipboard.hpp"

namespace quarn::app::ui::git::rebase {

using commit_queue::blend;
namespace fls = file_list_shared;

namespace {

// Left unscoped so that a value converts implicitly to the int parameter of paint_line().
enum RowKind { kPlain = 0, kChanged = 1, kResolved = 2 };

// Moves a byte offset back to the start of a UTF-8 character, because substr() at a continuation
// byte (10xxxxxx) would cut the character in half. In a text holding just the two-byte "é", column
// 1 becomes 0, while column 2 equals the size and is kept as the end position. Offsets past the
// end are first reduced to the size.
std::size_t clamp_byte_column(const std::string& text, std::size_t column) {
    column = std::min(column, text.size());
    while (column > 0 && column < text.size() && (static_cast<unsigned char>(text[column]) & 0xC0) == 0x80)
        --column;
    return column;
}

}  // namespace

namespace mode_merge {

// Fits a ring of radius 5 into a 13 by 13 box whose top left corner is (x, y). Nothing here
// depends on time, so equal arguments give an equal picture.
void paint_ai_spinner(DrawContext& ctx, float x, float y, Color color) {
    const float cx = x + 6.5f, cy = y + 6.5f;
    std::vector<fw::PointF> ring;
    // Thirteen points at 30 degree steps start at -90 degrees, the top of the ring. The last one,
    // at 270 degrees, falls on the first again and so closes the open polyline.
    for (int i = 0; i <= 12; ++i) {
        const float a = (static_cast<float>(i) * 30.0f - 90.0f) * std::numbers::pi_v<float> / 180.0f;
        ring.push_back(fw::PointF{cx + 5.0f * std::cos(a), cy + 5.0f * std::sin(a)});
    }
    ctx.stroke_polyline(ring, blend(color, Color{0xffffffff}, 0.55f), 1.6f, std::nullopt);
    // The dot sits at (cx, cy - 5), the same place as the ring's first point.
    ctx.fill_circle(static_cast<std::int32_t>(std::lround(cx)),
                    static_cast<std::int32_t>(std::lround(cy - 5.0f)), 2, color);
}

}  // namespace mode_merge

// Derives all the shades from one side colour mixed with the elevated background, so a button
// follows the theme and still matches its side's label in the card.
void style_side_button(CompactButton& b, const ThemeColors& c, Color side) {
    b.set_colors(c.bg_elevated, blend(c.bg_elevated, side, 0.12f), blend(side, c.bg_elevated, 0.8f), side,
                 side, side, blend(side, c.bg_elevated, 0.55f));
}

void style_neutral_button(CompactButton& b, const ThemeColors& c) {
    b.set_colors(c.bg_elevated, c.hover, c.active, c.text_secondary, c.text, c.text, c.border_subtle);
}

// Ours and Theirs take their names from the caller's labels, first and second in that order; the
// other sources have translated names. A value outside the enum gives an empty string.
std::string source_name(const std::pair<std::string, std::string>& labels, ResolutionSource source) {
    switch (source) {
        case ResolutionSource::Ours:
            return labels.first;
        case ResolutionSource::Theirs:
            return labels.second;
        case ResolutionSource::Both:
            return std::string(i18n::t("rebase.src.both"));
        case ResolutionSource::Manual:
            return std::string(i18n::t("rebase.src.manual"));
        case ResolutionSource::Raw:
            return std::string(i18n::t("rebase.src.raw"));
        case ResolutionSource::Ai:
            return std::string(i18n::t("rebase.src.ai"));
    }
    return {};
}

// Builds the resolution for side 0 (ours), 1 (theirs) or any other value (both). Returns nullopt
// when the index is past the end or the chunk is not a conflict, so a stale hunk index does no
// harm to the session.
std::optional<Resolution> take_side(const MergeSession& s, std::size_t hunk, int side) {
    if (hunk >= s.chunks.size()) return std::nullopt;
    const auto* c = std::get_if<diff3::Conflict>(&s.chunks[hunk]);
    if (!c) return std::nullopt;
    Resolution r;
    r.source = side == 0   ? ResolutionSource::Ours
               : side == 1 ? ResolutionSource::Theirs
                           : ResolutionSource::Both;
    // For both sides the lines start as ours and theirs are appended. With ours {a, b} and theirs
    // {c} the result is {a, b, c}; nothing is merged or deduplicated.
    r.lines = side == 1 ? c->theirs : c->ours;
    if (side == 2) r.lines.insert(r.lines.end(), c->theirs.begin(), c->theirs.end());
    return r;
}

Lines split_text_lines(std::string_view text) {
    return diff3::split_lines(text);
}

// Positions are pairs of line index and byte column. They may come in either order, since a drag
// can run upwards, and line indexes beyond the list are pulled back to the last line. For lines
// "abc" and "def", the positions (0, 1) and (1, 2) give "bc", a newline and "de".
std::string selection_text(const std::vector<SelectableLine>& lines, std::pair<std::size_t, std::size_t> a,
                           std::pair<std::size_t, std::size_t> b) {
    if (lines.empty()) return {};
    if (b < a) std::swap(a, b);
    a.first = std::min(a.first, lines.size() - 1);
    b.first = std::min(b.first, lines.size() - 1);
    const auto col = [&](std::size_t line, std::size_t c) { return clamp_byte_column(lines[line].text, c); };
    if (a.first == b.first) {
        const std::size_t from = col(a.first, a.second), to = col(b.first, b.second);
        // The length is guarded because both values are unsigned: without the check, a start
        // beyond the end would wrap to a huge count and copy the rest of the line.
        return lines[a.first].text.substr(from, to > from ? to - from : 0);
    }
    std::string out = lines[a.first].text.substr(col(a.first, a.second));
    for (std::size_t i = a.first + 1; i < b.first; ++i)
        out += "\n" + lines[i].text;
    out += "\n" + lines[b.first].text.substr(0, col(b.first, b.second));
    return out;
}

// The editor starts hidden; it becomes visible when paint_card() meets the hunk being edited.
MergeModeView::MergeModeView(FlowRef flow, std::shared_ptr<EditorTypography> typography)
    : flow_(std::move(flow)), typo_(std::move(typography)) {
    result_editor_.set_multiline();
    result_editor_.set_visible(false);
}

// The view itself takes focus, which on_key_down() needs for copy and undo when the editor is not
// the focused child.
void MergeModeView::register_children() {
    register_child(&result_editor_);
    result_editor_.register_children();
    set_focusable(true);
}

// Also drops the selection, since its line indexes refer to the list built by the last paint and
// would point at other text once different content is shown.
void MergeModeView::reset_scroll() {
    scroll_y_ = 0;
    result_editor_.set_visible(false);
    result_editor_.invalidate();
    editor_placed_ = false;
    selection.reset();
}

// Forces a repaint of the parent too, because an action sent from here can change state that is
// drawn outside this view.
void MergeModeView::invalidate_tree() {
    force_invalidate();
    invalidate();
    if (UIComponent* p = parent_ptr()) {
        p->force_invalidate();
        p->invalidate();
    }
}

// An empty frame means the last paint gave the button no place, so such buttons are left out. The
// returned pointers stay valid only until sync_action_buttons() next rebuilds the list.
std::vector<std::pair<const CompactButton*, std::pair<std::size_t, CardAction>>> MergeModeView::buttons()
    const {
    std::vector<std::pair<const CompactButton*, std::pair<std::size_t, CardAction>>> out;
    for (std::size_t i = 0; i < buttons_.size(); ++i)
        if (!buttons_[i]->frame().is_empty()) out.emplace_back(buttons_[i].get(), actions_[i]);
    return out;
}

// Finds a button by hunk and action, and returns null both when there is none and when it exists
// but was not placed by the last paint.
CompactButton* MergeModeView::button_for(std::size_t hunk, CardAction action) {
    for (std::size_t i = 0; i < buttons_.size(); ++i)
        if (actions_[i] == std::pair{hunk, action} && !buttons_[i]->frame().is_empty())
            return buttons_[i].get();
    return nullptr;
}

// Sends the chosen side as the hunk's resolution and then leaves edit mode for the file, whichever
// hunk was being edited. If take_side() finds no conflict at that index, nothing is sent and the
// editor stays as it was.
void MergeModeView::take(std::size_t hunk, int side) {
    if (!flow_ || !flow_->selected_file) return;
    const std::string path = *flow_->selected_file;
    const MergeSession& s = flow_->session(path);
    auto r = take_side(s, hunk, side);
    if (!r) return;
    flow_.act(app_state::rebase::ResolveHunk{path, hunk, std::move(*r)});
    hunk_views_->of(s, path).editing_hunk.reset();
    result_editor_.set_visible(false);
    editor_placed_ = false;
}

// Runs one card button's action on the selected file. The buttons' click callbacks land here, so
// this must not rebuild buttons_ itself: that would destroy the button whose callback is still
// running. The rebuild is left to the next paint, which the final invalidate_tree() asks for.
void MergeModeView::act(std::size_t hunk, CardAction action) {
    if (!flow_ || !flow_->selected_file) return;
    const std::string path = *flow_->selected_file;
    switch (action) {
        case CardAction::TakeOurs:
            take(hunk, 0);
            break;
        case CardAction::TakeTheirs:
            take(hunk, 1);
            break;
        case CardAction::TakeBoth:
            take(hunk, 2);
            break;
        case CardAction::Edit: {
            const MergeSession& s = flow_->session(path);
            if (hunk >= s.chunks.size()) break;
            const auto* c = std::get_if<diff3::Conflict>(&s.chunks[hunk]);
            if (!c) break;
            hunk_views_->of(s, path).editing_hunk = hunk;
            std::string text;
            // Editing starts from our side, joined by newlines without a trailing one, so {a, b}
            // becomes "a\nb". The editor is not shown yet; the next paint places it inside the
            // card.
            for (std::size_t i = 0; i < c->ours.size(); ++i)
                text += (i ? "\n" : "") + c->ours[i];
            result_editor_.set_value(text);
            break;
        }
        case CardAction::Ai: {
            // Start and stop send the same action. The button's label changes with the session's
            // ai_single_hunk, but its action does not.
            flow_.act(app_state::rebase::AiResolve{path, AiRunScope::Single, hunk, {}});
            break;
        }
        case CardAction::Done: {
            // The text is read and sent before edit mode is cleared. The session is then fetched
            // again for the lookup instead of reusing a reference from before the action.
            flow_.act(app_state::rebase::EditHunk{path, hunk, split_text_lines(result_editor_.text())});
            hunk_views_->of(flow_->session(path), path).editing_hunk.reset();
            result_editor_.set_visible(false);
            editor_placed_ = false;
            break;
        }
        case CardAction::Cancel:
            hunk_views_->of(flow_->session(path), path).editing_hunk.reset();
            result_editor_.set_visible(false);
            editor_placed_ = false;
            break;
    }
    invalidate_tree();
}

// Keeps one button per action open on each conflict: Done and Cancel for the hunk being edited,
// the choices for an unresolved one, none for a resolved one that is not being edited. The paint
// code must call this before any card, because cards only position existing buttons. During a
// single-hunk AI run the other buttons of that hunk are disabled, while those of other hunks stay
// enabled.
void MergeModeView::sync_action_buttons(const std::string& path, const MergeSession& s) {
    const auto [ours, theirs] = flow_->side_labels();
    std::vector<Spec> specs;
    for (std::size_t k = 0; k < s.chunks.size(); ++k) {
        if (!std::holds_alternative<diff3::Conflict>(s.chunks[k])) continue;
        if (hunk_views_->of(s, path).editing_hunk == k) {
            specs.push_back({std::string(i18n::t("rebase.btn.done")), k, CardAction::Done});
            specs.push_back({std::string(i18n::t("rebase.btn.cancel")), k, CardAction::Cancel});
        } else if (!s.resolutions.contains(k) && !s.whole_file) {
            specs.push_back({i18n::t_fmt1("rebase.btn.use_side", ours), k, CardAction::TakeOurs});
            specs.push_back({i18n::t_fmt1("rebase.btn.use_side", theirs), k, CardAction::TakeTheirs});
            specs.push_back({std::string(i18n::t("rebase.btn.both")), k, CardAction::TakeBoth});
            specs.push_back({std::string(i18n::t("rebase.btn.edit")), k, CardAction::Edit});
            specs.push_back(
                {std::string(i18n::t(s.ai_single_hunk == k ? "rebase.btn.ai_stop" : "rebase.btn.ai")), k,
                 CardAction::Ai});
        }
    }
    // The signature joins the path with each button's hunk, action and label. Labels are part of
    // it so that a changed branch name, language or AI state also causes a rebuild.
    std::string sig = path;
    for (const Spec& sp : specs)
        sig += "\x1f" + std::to_string(sp.hunk) + ":" + std::to_string(static_cast<int>(sp.action)) + ":" +
               sp.label;
    // With an equal signature the button objects are kept, so whatever state they hold survives
    // repaints.
    if (sig != signature_) {
        signature_ = std::move(sig);
        // The children are unregistered before the vector is cleared, since the parent holds raw
        // pointers that would otherwise dangle.
        for (auto& b : buttons_)
            state().remove_child_ptr(b.get());
        buttons_.clear();
        actions_.clear();
        for (const Spec& sp : specs) {
            auto b = std::make_unique<CompactButton>(sp.label);
            const std::size_t hunk = sp.hunk;
            const CardAction action = sp.action;
            b->set_click_callback([this, hunk, action] { act(hunk, action); });
            register_child(b.get());
            buttons_.push_back(std::move(b));
            // actions_ runs parallel to buttons_: entry i describes button i, and other methods
            // index both with the same number, so the two must grow and shrink together.
            actions_.emplace_back(sp.hunk, sp.action);
        }
    }
    const ThemeColors& c = colors();
    // Colours are set again on each call, even without a rebuild, so a theme change reaches
    // buttons that were kept.
    for (std::size_t i = 0; i < buttons_.size(); ++i) {
        CompactButton& b = *buttons_[i];
        switch (actions_[i].second) {
            case CardAction::TakeOurs:
                style_side_button(b, c, c.success);
                break;
            case CardAction::TakeTheirs:
                style_side_button(b, c, c.info);
                break;
            case CardAction::Ai:
                b.set_colors(c.accent_subtle, blend(c.bg_elevated, c.accent, 0.18f),
                             blend(c.accent, c.bg_elevated, 0.75f), c.accent_strong, c.accent_strong,
                             c.accent_strong, blend(c.accent, c.bg_elevated, 0.65f));
                break;
            case CardAction::Done:
                b.set_colors(c.accent, c.accent_hover, c.accent_hover, c.text_on_accent, c.text_on_accent,
                             c.text_on_accent, std::nullopt);
                break;
            default:
                style_neutral_button(b, c);
        }
        // Clears the position from the previous paint. A button stays unpainted and cannot be
        // found through button_for() unless its card places it again in this pass.
        b.arrange(Rect{});
        // While one hunk's AI run is going only its Stop button is live.
        b.set_enabled(!s.ai_single_hunk || actions_[i].first != *s.ai_single_hunk ||
                      actions_[i].second == CardAction::Ai);
    }
}

// Draws one line outside the cards and moves y down by one line height. The first 36 pixels hold
// the number and the text starts at 44.
void MergeModeView::paint_line(DrawContext& ctx, std::int32_t& y, std::size_t number, const std::string& text,
                               int kind) {
    const Rect f = frame();
    const Rect row{f.x, y, f.w, line_height_};
    // Recorded before the visibility test, so lines scrolled out of view keep their index and can
    // still be copied as part of a selection.
    selectable_lines_.push_back(SelectableLine{text, row, f.x + 44});
    if (row.y + row.h > f.y && row.y < f.y + f.h) {
        if (kind == kChanged) ctx.fill_rect(row, blend(colors().accent, colors().bg_elevated, 0.95f));
        if (kind == kResolved) ctx.fill_rect(row, blend(colors().success, colors().bg_elevated, 0.94f));
        typo_->apply(ctx, false);
        ctx.set_text_color(colors().text_muted);
        ctx.draw_text_ex(std::to_string(number), Rect{f.x, y, 36, line_height_}, 2);
        ctx.set_text_color(kind == kChanged ? colors().text_muted : colors().text_secondary);
        // An empty line is drawn as a space, but the selectable entry above keeps the real empty
        // text, so copying adds no space.
        ctx.draw_text_ex(text.empty() ? " " : text, Rect{f.x + 44, y, f.w - 44, line_height_}, 0);
    }
    y += line_height_;
}

// Draws a label row and then one row per line, leaving y below the last. The label is not
// selectable.
void MergeModeView::paint_hunk_side(DrawContext& ctx, std::int32_t& y, Rect card, const std::string& label,
                                    Color side, const Lines& lines) {
    typo_->apply(ctx, true);
    ctx.set_text_color(side);
    ctx.draw_text_ex(label, Rect{card.x + 10, y, card.w - 10, line_height_}, 0);
    y += line_height_;
    typo_->apply(ctx, false);
    // A side without lines takes one placeholder row, which matches the minimum of 1 that
    // paint_card() uses for its height. The placeholder is not added to the selectable lines, so
    // it never ends up in copied text.
    if (lines.empty()) {
        ctx.set_text_color(colors().text_muted);
        ctx.draw_text_ex(i18n::t("rebase.merge.deleted_side"),
                         Rect{card.x + 10, y, card.w - 10, line_height_}, 0);
        y += line_height_;
        return;
    }
    for (const std::string& line : lines) {
        const Rect row{card.x, y, card.w, line_height_};
        ctx.fill_rect(row, blend(colors().bg_elevated, side, 0.08f));
        ctx.set_text_color(colors().text_secondary);
        ctx.draw_text_ex(line.empty() ? " " : line, Rect{card.x + 10, y, card.w - 10, line_height_}, 0);
        selectable_lines_.push_back(SelectableLine{line, row, card.x + 10});
        y += line_height_;
    }
}

// Paints the card for one conflict and returns its height. The height is worked out before drawing
// and does not depend on visibility, so the total content height stays the same while scrolling.
// The chunk must be a conflict, because std::get throws otherwise.
std::int32_t MergeModeView::paint_card(DrawContext& ctx, std::int32_t y, std::size_t hunk,
                                       const MergeSession& s) {
    const Rect f = frame();
    const auto& chunk = std::get<diff3::Conflict>(s.chunks[hunk]);
    const auto [ours_label, theirs_label] = flow_->side_labels();
    const auto res = s.resolutions.find(hunk);
    const bool resolved = res != s.resolutions.end();
    // The states exclude each other in this order: resolved, editing, AI running. The branches for
    // height and for drawing below follow the same order and must stay in step.
    const bool editing = !resolved && hunk_views_->of(s, *flow_->selected_file).editing_hunk == hunk;
    const bool ai = !resolved && !editing && s.ai_single_hunk == hunk;
    const std::int32_t lh = line_height_;
    const std::int32_t header_h = std::max(lh + 6, 26);
    const std::int32_t card_w = f.w - 24;
    std::int32_t body_h = 0;
    std::string note;
    if (resolved) {
        body_h = lh * static_cast<std::int32_t>(res->second.lines.size());
        if (res->second.source == ResolutionSource::Ai && res->second.note && !res->second.note->empty()) {
            note = *res->second.note;
            // The note is wrapped here at the same width, f.w - 48, that is later passed for
            // painting it. Different widths would give a different number of lines and a card that
            // does not fit its note.
            body_h += 16 * static_cast<std::int32_t>(fls::wrap_ai_explain_lines(note, f.w - 48).size()) + 16;
        }
    } else if (editing) {
        // Six text rows plus 2 pixels; the editor itself is given one pixel less, which keeps it
        // off the card's bottom edge.
        body_h = lh * 6 + 2;
    } else {
        // Each side needs at least one row, and the extra 2 are the side labels. With 3 lines of
        // ours, none of theirs and a line height of 18, the body is (3 + 1 + 2) * 18 = 108 pixels,
        // or 132 with the row for a running AI.
        body_h = lh * (static_cast<std::int32_t>(std::max<std::size_t>(chunk.ours.size(), 1) +
                                                 std::max<std::size_t>(chunk.theirs.size(), 1)) +
                       2) +
                 (ai ? 24 : 0);
    }
    const Rect card{f.x + 12, y + 3, card_w, header_h + body_h};
    const Color status = resolved ? colors().success : colors().warning;
    const Color outline = blend(status, colors().bg_elevated, resolved ? 0.6f : 0.55f);
    // Only the header is stored as the card's rectangle, and this happens before the visibility
    // test, so cards off screen are listed too.
    hunk_cards_.push_back(HunkCardRect{Rect{card.x, card.y, card.w, header_h}, hunk, resolved});
    const bool visible_card = card.y + card.h > f.y && card.y < f.y + f.h;
    // A card being edited goes on even when it is off screen. Returning here would leave
    // editor_placed_ false, and paint() would then hide the editor in the middle of an edit.
    if (!visible_card && !editing) {
        // Off screen: no drawing or measuring, only what hit tests and the selection read.
        for (std::size_t i = 0; i < buttons_.size(); ++i)
            if (actions_[i].first == hunk) buttons_[i]->arrange(Rect{});
        if (resolved) {
            std::int32_t body = card.y + header_h;
            for (const std::string& line : res->second.lines) {
                selectable_lines_.push_back(
                    SelectableLine{line, Rect{f.x + 13, body, f.w - 26, lh}, f.x + 22});
                body += lh;
            }
        }
        return card.h;
    }
    if (visible_card) {
        ctx.fill_rounded_rect(card, widgets::metrics().radius, colors().bg_secondary);
        ctx.fill_rounded_rect_ex(Rect{card.x, card.y, card.w, header_h}, fw::Radii{6, 6, 0, 0},
                                 blend(colors().bg_elevated, status, 0.1f));
        ctx.stroke_rounded_rect(card, widgets::metrics().radius, outline);
        ctx.draw_line(card.x, card.y + header_h, card.x + card.w, card.y + header_h, outline);
    }
    const std::int32_t right = card.x + card.w;
    std::int32_t body = card.y + header_h;
    ctx.set_font(std::nullopt, widgets::metrics().small_font_size, true);
    if (resolved) {
        const Resolution& r = res->second;
        ctx.set_text_color(colors().success);
        ctx.draw_text_ex("✓", Rect{f.x + 22, card.y, 12, header_h}, 0);
        const std::string took =
            i18n::t_fmt1("rebase.merge.took", source_name({ours_label, theirs_label}, r.source));
        const std::int32_t tw = widgets::measure_text_width(took, widgets::metrics().small_font_size, true);
        ctx.draw_text_ex(took, Rect{f.x + 36, card.y, tw, header_h}, 0);
        // The badge follows the measured width of the "took" text, and appears only for an AI
        // answer that carries a confidence value.
        if (r.source == ResolutionSource::Ai && r.confidence)
            fls::paint_confidence_badge(ctx, colors(), f.x + 36 + tw + 6, card.y + (header_h - 16) / 2,
                                        *r.confidence);
        const std::string reset(i18n::t("rebase.btn.reset"));
        const std::int32_t rw = widgets::measure_text_width(reset, widgets::metrics().small_font_size);
        const Rect link{right - 10 - rw, card.y, rw, header_h};
        ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
        ctx.set_text_color(colors().accent_strong);
        ctx.draw_text_ex(reset, link, 0);
        // The false flag makes a click reset this hunk alone rather than the whole file.
        links_.push_back(Link{link, false, hunk});
        if (!note.empty())
            body += fls::paint_ai_explain(ctx, colors(), Rect{f.x + 24, body + 8, f.w - 48, 0}, note) + 8;
        for (const std::string& line : r.lines) {
            const Rect row{f.x + 13, body, f.w - 26, lh};
            ctx.fill_rect(row, blend(colors().success, colors().bg_elevated, 0.94f));
            typo_->apply(ctx, false);
            ctx.set_text_color(colors().text_secondary);
            ctx.draw_text_ex(line.empty() ? " " : line, Rect{f.x + 22, body, f.w - 34, lh}, 0);
            selectable_lines_.push_back(SelectableLine{line, row, f.x + 22});
            body += lh;
        }
    } else if (editing) {
        ctx.set_text_color(colors().warning);
        ctx.draw_text_ex(i18n::t("rebase.merge.edit_result"), Rect{f.x + 22, card.y, card.w, header_h}, 0);
        std::int32_t bx = right - 8;
        // Buttons are laid out from the right edge, so Done ends up rightmost. With right at 400
        // and widths of 50 and 60, Done starts at 342 and Cancel, after a gap of 6, at 276.
        for (CardAction a : {CardAction::Done, CardAction::Cancel})
            for (std::size_t i = 0; i < buttons_.size(); ++i)
                if (actions_[i] == std::pair{hunk, a}) {
                    const std::int32_t bw = buttons_[i]->measure(Constraints{0, 0, 10000, 100}).w;
                    bx -= bw;
                    buttons_[i]->arrange(Rect{bx, card.y + (header_h - 18) / 2, bw, 18});
                    bx -= 6;
                }
        result_editor_.set_visible(true);
        result_editor_.arrange(Rect{f.x + 13, body, f.w - 26, lh * 6 + 1});
        editor_placed_ = true;
    } else {
        const std::string label(i18n::t("rebase.merge.conflict"));
        ctx.set_text_color(colors().warning);
        const std::int32_t lw = widgets::measure_text_width(label, widgets::metrics().small_font_size, true);
        ctx.draw_text_ex(label, Rect{f.x + 22, card.y, lw, header_h}, 0);
        std::int32_t bx = f.x + 32 + lw;
        bool room = true;
        for (std::size_t i = 0; i < buttons_.size(); ++i) {
            if (actions_[i].first != hunk) continue;
            const std::int32_t bw = buttons_[i]->measure(Constraints{0, 0, 10000, 100}).w;
            // Once one button does not fit, all later ones are skipped as well, even a narrower
            // one, so the visible buttons are always the first few in order with no gap. The
            // skipped ones keep their empty frame.
            if (!room || bx + bw > right - 6) {
                room = false;
                continue;
            }
            buttons_[i]->arrange(Rect{bx, card.y + (header_h - 18) / 2, bw, 18});
            bx += bw + 6;
        }
        if (ai) {
            mode_merge::paint_ai_spinner(ctx, static_cast<float>(f.x + 22), static_cast<float>(body + 3),
                                         colors().accent);
            ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
            ctx.set_text_color(colors().accent);
            ctx.draw_text_ex(i18n::t("rebase.merge.ai_resolving_hunk"), Rect{f.x + 42, body, f.w - 54, 18},
                             0);
            // Moves past the spinner row by the same 24 pixels that were added to the body height
            // above.
            body += 24;
        }
        paint_hunk_side(ctx, body, card, ours_label, colors().success, chunk.ours);
        ctx.draw_line(f.x + 18, body, right - 6, body, colors().border_subtle);
        paint_hunk_side(ctx, body, card, theirs_label, colors().info, chunk.theirs);
    }
    return card.h;
}

// Clears the hit-test lists, updates the buttons, lays out and draws the content from top to
// bottom, and then paints the children over it. Each way out calls finish_paint().
void MergeModeView::paint(DrawContext& ctx) {
    const Rect f = frame();
    // Emptied before the early returns, so that a hidden view or one without a selected file
    // leaves no old link or line to click.
    links_.clear();
    hunk_cards_.clear();
    selectable_lines_.clear();
    if (!visible() || f.is_empty() || !flow_) {
        widgets::finish_paint(*this);
        return;
    }
    const auto [family, size] = typo_->resolve();
    // The editor gets the same font as the merged text, so the line height used to size its box
    // also suits its content.
    result_editor_.set_font(std::string(family.value_or(std::string_view())));
    result_editor_.set_font_size(static_cast<std::int32_t>(size));
    line_height_ = typo_->line_height();
    if (!flow_->selected_file) {
        widgets::finish_paint(*this);
        return;
    }
    const std::string path = *flow_->selected_file;
    const MergeSession& s = flow_->session(path);
    sync_action_buttons(path, s);
    // Reset for this pass; paint_card() sets it when it reaches the hunk being edited.
    editor_placed_ = false;
    ctx.push_clip(f);
    std::int32_t y = f.y - scroll_y_ + 4;
    if (s.whole_file) {
        const std::int32_t bh = std::max(line_height_ + 4, 24);
        const Rect banner{f.x + 12, f.y - scroll_y_ + 8, f.w - 24, bh};
        ctx.fill_rounded_rect(banner, widgets::metrics().radius, colors().accent_subtle);
        ctx.stroke_rounded_rect(banner, widgets::metrics().radius,
                                blend(colors().accent, colors().bg_elevated, 0.72f));
        ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
        ctx.set_text_color(colors().text_secondary);
        ctx.draw_text_ex(
            i18n::t_fmt1(
                "rebase.merge.resolved_via",
                i18n::t(s.whole_file->source == ResolutionSource::Ai ? "rebase.src.ai" : "rebase.src.raw")),
            Rect{f.x + 22, banner.y, banner.w - 20, bh}, 0);
        const std::string re(i18n::t("rebase.btn.re_resolve"));
        const std::int32_t rw = widgets::measure_text_width(re, widgets::metrics().small_font_size);
        const Rect link{f.x + f.w - 22 - rw, banner.y, rw, bh};
        ctx.set_text_color(colors().accent_strong);
        ctx.draw_text_ex(re, link, 0);
        links_.push_back(Link{link, true, 0});
        // The banner begins 8 pixels below the content top and is bh high, while the text begins
        // at bh + 14, which leaves a gap of 6.
        y = f.y - scroll_y_ + 4 + bh + 10;
        std::size_t n = 1;
        for (const std::string& line : s.whole_file->lines)
            paint_line(ctx, y, n++, line, kResolved);
    } else {
        // Numbers count only the lines drawn outside cards. After two stable lines and a conflict,
        // the next stable line is number 3, whatever the conflict holds.
        std::size_t n = 1;
        for (std::size_t k = 0; k < s.chunks.size(); ++k) {
            if (const auto* st = std::get_if<diff3::Stable>(&s.chunks[k])) {
                for (const std::string& line : st->lines)
                    paint_line(ctx, y, n++, line, kPlain);
            } else if (const auto* one = std::get_if<diff3::OneSided>(&s.chunks[k])) {
                for (const std::string& line : one->lines)
                    paint_line(ctx, y, n++, line, kChanged);
            } else {
                // The card is drawn 3 pixels below y, so adding 6 to its height leaves 3 pixels
                // above and 3 below.
                y += paint_card(ctx, y, k, s) + 6;
            }
        }
    }
    // Adding scroll_y_ back cancels the shift applied to the starting y, so the height does not
    // depend on the scroll position. Ten lines of 18 pixels give 4 + 180 + 12 = 196.
    content_height_ = y + scroll_y_ - f.y + 12;
    // No card claimed the editor in this pass, for instance after the edit ended or another file
    // was selected, so it must not stay visible at its old place.
    if (!editor_placed_ && result_editor_.visible()) {
        result_editor_.set_visible(false);
        result_editor_.arrange(Rect{});
    }
    // Buttons are painted after all the cards, because a card's background would cover them if
    // they came first.
    for (auto& b : buttons_)
        if (!b->frame().is_empty()) b->paint(ctx);
    if (editor_placed_) result_editor_.paint(ctx);
    // The highlight is laid over text that is already drawn, so its colour has to be translucent.
    if (selection) {
        auto [a, b] = *selection;
        if (b < a) std::swap(a, b);
        for (std::size_t i = a.first; i <= b.first && i < selectable_lines_.size(); ++i) {
            const SelectableLine& l = selectable_lines_[i];
            const std::size_t from = i == a.first ? clamp_byte_column(l.text, a.second) : 0;
            const std::size_t to = i == b.first ? clamp_byte_column(l.text, b.second) : l.text.size();
            // Only an empty range on the last line is skipped; one on an earlier line goes on as a
            // rectangle of width 0.
            if (to <= from && !(i != b.first)) continue;
            typo_->resolve();
            const std::int32_t x1 =
                l.text_x + widgets::measure_text_width(l.text.substr(0, from), size, false, family);
            const std::int32_t x2 =
                l.text_x + widgets::measure_text_width(l.text.substr(0, to), size, false, family);
            ctx.fill_rect(Rect{x1, l.row.y + 1, std::max(x2 - x1, 0), l.row.h - 2},
                          widgets::with_alpha(colors().accent, 0x5a));
        }
    }
    if (content_height_ > f.h) fls::paint_scroll_bar(ctx, colors(), scrollbar_geom());
    ctx.pop_clip();
    widgets::finish_paint(*this);
}

fls::ScrollBar MergeModeView::scrollbar_geom() const {
    const Rect f = frame();
    return fls::vertical_scroll_bar(f.x + f.w - 5, f.y, f.h, content_height_, scroll_y_,
                                    content_height_ - f.h);
}

// The offset follows from the pointer and from grab_, the point of the thumb that was caught, so
// grab_ must be set before the first call.
void MergeModeView::apply_scrollbar_drag(std::int32_t y) {
    const auto [track, thumb] = scrollbar_geom();
    scroll_y_ = fls::dragged_offset(y, grab_, track.y, track.h, thumb.h, max_scroll());
    invalidate();
}

// Turns a point into a line index and byte column using the rows of the last paint. Returns
// nullopt when the point is on no selectable row, such as a card header.
std::optional<std::pair<std::size_t, std::size_t>> MergeModeView::position_at(std::int32_t x,
                                                                              std::int32_t y) const {
    for (std::size_t i = 0; i < selectable_lines_.size(); ++i) {
        const SelectableLine& l = selectable_lines_[i];
        if (!l.row.contains(x, y)) continue;
        if (x <= l.text_x) return std::pair{i, std::size_t{0}};
        auto [family, size] = const_cast<EditorTypography&>(*typo_).resolve();
        const fw::FontFamily fam = family;
        std::size_t col = 0;
        // Walks whole UTF-8 characters and stops at the first whose left edge lies beyond x. The
        // column is therefore the end of the character under the pointer: with characters 8 pixels
        // wide, a point 10 pixels into the text gives column 2.
        for (std::size_t at = 0; at < l.text.size();) {
            std::size_t next = at + 1;
            while (next < l.text.size() && (static_cast<unsigned char>(l.text[next]) & 0xC0) == 0x80)
                ++next;
            if (l.text_x + widgets::measure_text_width(l.text.substr(0, at), size, false, fam) > x) break;
            col = next;
            at = next;
        }
        return std::pair{i, col};
    }
    return std::nullopt;
}

// The order decides who gets a click: the scroll bar strip, then child widgets, then the painted
// links, and last the text. The strip is the rightmost 12 pixels and counts only when the content
// is taller than the view.
EventResult MergeModeView::on_mouse_down(const MouseEvent& e) {
    if (!usable()) return EventResult::Bubble;
    const Rect f = frame();
    if (e.button == MouseButton::left() && e.x >= f.x + f.w - 12 && content_height_ > f.h) {
        const auto [track, thumb] = scrollbar_geom();
        if (e.y >= track.y && e.y < track.y + track.h) {
            thumb_drag_ = true;
            grab_ = fls::thumb_grab(e.y, thumb.y, thumb.h);
            set_dragged(true);
            // Applied at once, so a press on the track moves the content without waiting for the
            // first mouse move.
            apply_scrollbar_drag(e.y);
            return EventResult::Consume;
        }
    }
    if (UIComponent::on_mouse_down(e) == EventResult::Consume) {
        invalidate();
        return EventResult::Consume;
    }
    for (const Link& l : links_) {
        if (!l.rect.contains(e.x, e.y) || !flow_ || !flow_->selected_file) continue;
        if (l.whole)
            flow_.act(app_state::rebase::ResetFile{*flow_->selected_file});
        else
            flow_.act(app_state::rebase::ResolveHunk{*flow_->selected_file, l.hunk, std::nullopt});
        invalidate_tree();
        return EventResult::Consume;
    }
    if (e.button == MouseButton::left() && f.contains(e.x, e.y)) {
        if (const auto at = position_at(e.x, e.y)) {
            // Both ends start at the same position, so a click without a drag leaves an empty
            // selection that replaces the old one. A click on no text line leaves the old
            // selection alone.
            selection = std::pair{*at, *at};
            selecting_ = true;
            set_dragged(true);
            request_focus();
            invalidate();
            return EventResult::Consume;
        }
    }
    return EventResult::Bubble;
}

EventResult MergeModeView::on_mouse_move(const MouseEvent& e) {
    if (!usable()) return EventResult::Bubble;
    if (thumb_drag_) {
        apply_scrollbar_drag(e.y);
        return EventResult::Consume;
    }
    if (selecting_) {
        // Where the pointer is over no text line the end stays at its last position, so a drag
        // across a card header does not lose the selection.
        if (const auto at = position_at(e.x, e.y); at && selection) {
            selection->second = *at;
            invalidate();
        }
        return EventResult::Consume;
    }
    return UIComponent::on_mouse_move(e);
}

// The base handler runs even after a drag, so children still get the release, but the event is
// then consumed whatever it returned.
EventResult MergeModeView::on_mouse_up(const MouseEvent& e) {
    const bool was = thumb_drag_ || selecting_;
    thumb_drag_ = selecting_ = false;
    if (was) set_dragged(false);
    const EventResult r = UIComponent::on_mouse_up(e);
    return was ? EventResult::Consume : r;
}

EventResult MergeModeView::on_mouse_wheel(const WheelEvent& e) {
    if (!usable()) return EventResult::Bubble;
    // The editor gets the wheel first when the pointer is over it. If it does not consume the
    // event, the view scrolls instead.
    if (result_editor_.visible() && result_editor_.frame().contains(e.x, e.y) &&
        result_editor_.on_mouse_wheel(e) == EventResult::Consume)
        return EventResult::Consume;
    if (content_height_ <= frame().h) return EventResult::Bubble;
    // Clamped at both ends, so the content cannot be scrolled above its start or past
    // max_scroll().
    scroll_y_ = std::clamp(scroll_y_ - e.wheel_pixels(static_cast<float>(line_height_ * 3)), 0, max_scroll());
    invalidate();
    return EventResult::Consume;
}

// Ctrl and Meta count alike, and Alt rules both shortcuts out, since Ctrl with Alt types
// characters on some keyboards.
EventResult MergeModeView::on_key_down(const fw::KeyEvent& e) {
    const bool command = (e.modifiers.ctrl() || e.modifiers.meta()) && !e.modifiers.alt();
    if (command && !e.modifiers.shift() && e.key == fw::KeyCode::character('z')) {
        // Undo is taken only when an AI replacement can be undone for this file; otherwise the key
        // bubbles on to other handlers.
        if (!flow_ || !flow_->selected_file || !flow_->can_undo_ai_replacement(*flow_->selected_file))
            return EventResult::Bubble;
        flow_.act(app_state::rebase::UndoAiAnswer{*flow_->selected_file});
        invalidate_tree();
        return EventResult::Consume;
    }
    if (!command || e.key != fw::KeyCode::character('c')) return EventResult::Bubble;
    // The stored ends may be in reverse order, which selection_text() sorts out. Without a
    // selection the clipboard is left as it is, though the key is still consumed.
    if (selection)
        widgets::set_clipboard_text(selection_text(selectable_lines_, selection->first, selection->second));
    return EventResult::Consume;
}

}  // namespace quarn::app::ui::git::rebase
