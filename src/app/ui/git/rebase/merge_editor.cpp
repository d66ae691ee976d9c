/*
 * Hosts a toolbar and four alternative views of the selected conflicted file, and shows the view
 * that matches the flow's mode. The flow belongs to the model, so each paint first runs sync,
 * which compares the selected file and mode with those last seen, resets scrolling on a change and
 * lays the children out before they are drawn. The toolbar's callbacks lead to save, which posts
 * the file to the model, and to navigate, which moves among unresolved hunks and records the
 * focused one in the view state shared with the children.
 */
#include "app/ui/git/rebase/merge_editor.hpp"

#include "app/i18n/i18n.hpp"

namespace quarn::app::ui::git::rebase {

// Members are initialised in the order the class declares them, so typo_ must be declared before
// merge_, split_ and raw_, which take it as an argument.
MergeEditor::MergeEditor(FlowRef flow)
    : flow_(flow),
      hunk_views_(std::make_shared<HunkViews>()),
      typo_(std::make_shared<EditorTypography>()),
      toolbar_(flow),
      merge_(flow, typo_),
      split_(flow, typo_),
      raw_(flow, typo_),
      ai_(flow) {
    toolbar_.set_hunk_views(hunk_views_);
    merge_.set_hunk_views(hunk_views_);
    ai_.set_hunk_views(hunk_views_);
}

void MergeEditor::set_flow(FlowRef flow) {
    flow_ = flow;
    toolbar_.set_flow(flow);
    merge_.set_flow(flow);
    split_.set_flow(flow);
    raw_.set_flow(flow);
    ai_.set_flow(std::move(flow));
    // Forgetting the path and mode makes sync see most changes, but with no file selected in Merge
    // mode it would see none, so relayout_ is set explicitly as well.
    last_path_.reset();
    last_mode_ = MergeMode::Merge;
    raw_.request_rebuild();
    relayout_ = true;
}

void MergeEditor::set_colors(const ThemeColors& c) {
    toolbar_.set_colors(c);
}

void MergeEditor::register_children() {
    for (UIComponent* v : std::initializer_list<UIComponent*>{&toolbar_, &merge_, &split_, &raw_, &ai_})
        register_child(v);
    // These callbacks capture this, so the editor must stay at the same address once they are set.
    toolbar_.on_save = [this] { save(); };
    toolbar_.on_nav = [this](std::int32_t step) { navigate(step); };
    toolbar_.register_children();
    merge_.register_children();
    raw_.register_children();
    ai_.register_children();
}

void MergeEditor::invalidate_tree() {
    force_invalidate();
    invalidate();
    if (UIComponent* p = parent_ptr()) {
        p->force_invalidate();
        p->invalidate();
    }
}

void MergeEditor::sync() {
    if (!flow_) return;
    if (flow_->selected_file != last_path_) {
        last_path_ = flow_->selected_file;
        merge_.reset_scroll();
        split_.reset_scrolls();
        relayout_ = true;
        // The raw text is rebuilt only while Raw is showing. If the file changes in another mode,
        // the later switch to Raw requests the rebuild in the block below.
        if (flow_->mode == MergeMode::Raw) raw_.request_rebuild();
    }
    if (flow_->mode != last_mode_) {
        last_mode_ = flow_->mode;
        merge_.reset_scroll();
        split_.reset_scrolls();
        if (flow_->mode == MergeMode::Raw) raw_.request_rebuild();
        relayout_ = true;
    }
    // Called on each sync, but it returns at once unless relayout_ is set or the frame has
    // changed.
    layout();
}

void MergeEditor::layout() {
    const Rect f = frame();
    if (!relayout_ && f == laid_out_) return;
    relayout_ = false;
    laid_out_ = f;
    const bool file = flow_ && flow_->selected_file;
    toolbar_.set_visible(file);
    toolbar_.arrange(file ? Rect{f.x, f.y, f.w, 43} : Rect{});
    // The toolbar takes the top 43 px, so a frame 400 high leaves 357 for the view. Without a file
    // the toolbar is hidden and the view gets the whole frame.
    const Rect body = file ? Rect{f.x, f.y + 43, f.w, std::max(0, f.h - 43)} : f;
    const MergeMode mode = flow_ ? flow_->mode : MergeMode::Merge;
    // The index is cast to MergeMode below, so this order must match the values of the enum. Views
    // not shown get an empty frame.
    std::array<UIComponent*, 4> views = {&merge_, &split_, &raw_, &ai_};
    for (std::size_t i = 0; i < views.size(); ++i) {
        const bool shown = static_cast<MergeMode>(i) == mode;
        views[i]->set_visible(shown);
        views[i]->arrange(shown ? body : Rect{});
    }
}

void MergeEditor::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (!visible() || f.is_empty()) {
        widgets::finish_paint(*this);
        return;
    }
    sync();
    ctx.push_clip(f);
    ctx.fill_rounded_rect(f, widgets::metrics().card_radius, colors().bg_elevated);
    if (!flow_ || !flow_->selected_file) {
        ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
        ctx.set_text_color(colors().text_muted);
        ctx.draw_text_ex(i18n::t("rebase.editor.placeholder"), f, 1);
    } else {
        toolbar_.paint(ctx);
        switch (flow_->mode) {
            case MergeMode::Merge:
                merge_.paint(ctx);
                break;
            case MergeMode::Split:
                split_.paint(ctx);
                break;
            case MergeMode::Raw:
                raw_.paint(ctx);
                break;
            case MergeMode::Ai:
                ai_.paint(ctx);
                break;
        }
    }
    // Stroked last so the border lies over the children's painting. Both branches above reach
    // pop_clip, and an early return between push and pop would leave the clip in place.
    ctx.stroke_rounded_rect(f, widgets::metrics().card_radius, colors().border_subtle);
    ctx.pop_clip();
    widgets::finish_paint(*this);
}

// Raw mode sends the edited text and is held back while conflict markers remain; Merge and Split
// send no text and need every hunk resolved; Ai mode saves nothing. The scroll positions are reset
// only once a save has been posted.
void MergeEditor::save() {
    if (!flow_ || !flow_->selected_file) return;
    const std::string path = *flow_->selected_file;
    const auto mode = flow_->mode;
    if (mode == MergeMode::Ai) return;
    const MergeSession& s = flow_->session(path);
    if (mode == MergeMode::Raw) {
        const std::string& text = raw_.editor().text();
        if (const std::size_t markers = count_conflict_markers(text); markers > 0) {
            raw_.set_notice(i18n::t_fmt1("rebase.raw.markers_left", std::to_string(markers)));
            invalidate_tree();
            return;
        }
        // Removes the notice an earlier refused save may have left.
        raw_.set_notice(std::nullopt);
        flow_.act(app_state::rebase::SaveFile{path, split_text_lines(text)});
    } else if (!s.all_resolved()) {
        return;
    } else {
        flow_.act(app_state::rebase::SaveFile{path, std::nullopt});
    }
    merge_.reset_scroll();
    split_.reset_scrolls();
    invalidate_tree();
}

void MergeEditor::navigate(std::int32_t step) {
    if (!flow_ || !flow_->selected_file) return;
    const auto mode = flow_->mode;
    if (mode != MergeMode::Merge && mode != MergeMode::Split) {
        invalidate_tree();
        return;
    }
    const auto& cards = mode == MergeMode::Merge ? merge_.hunk_cards() : split_.hunk_cards();
    // nav_index counts positions in this list of unresolved cards, not hunk numbers, and the list
    // is rebuilt on each call.
    std::vector<const HunkCardRect*> open;
    for (const HunkCardRect& c : cards)
        if (!c.resolved) open.push_back(&c);
    if (open.empty()) return;
    std::int32_t& nav = mode == MergeMode::Merge ? merge_.nav_index : split_.nav_index;
    const auto n = static_cast<std::int32_t>(open.size());
    // -1 means no step was taken yet: forward starts at the first card, otherwise at the last. The
    // second modulo handles negative results: from 0 of 3, step -1 gives -1, then 2. It also
    // brings an index back in range after cards were resolved.
    nav = nav == -1 ? (step <= 0 ? n - 1 : 0) : (((nav + step) % n) + n) % n;
    const HunkCardRect& target = *open[static_cast<std::size_t>(nav)];
    hunk_views_->of(flow_->session(*flow_->selected_file), *flow_->selected_file).focused_hunk = target.hunk;
    if (mode == MergeMode::Merge) {
        const Rect v = merge_.frame();
        // Adding the current scroll to header.y gives a position independent of scrolling. For a
        // view at y 100, 400 high, scrolled by 50, a 20 px header at 600 gives 600 + 50 + 10 - 200
        // - 100 = 360, which moves its middle to 300, the middle of the view.
        merge_.set_scroll_y(target.header.y + merge_.scroll_y() + target.header.h / 2 - v.h / 2 - v.y);
    } else {
        const Rect v = split_.content_rect();
        split_.set_scroll_y(target.header.y + split_.scroll_y() + target.header.h / 2 - v.h / 2 - v.y);
    }
    invalidate_tree();
}

// The bool is true for theirs and false for ours, and the rect is the frame of that button. Modes
// other than Merge and Split give nothing.
std::optional<std::pair<bool, Rect>> MergeEditor::hovered_side_button() const {
    if (!flow_) return std::nullopt;
    if (flow_->mode == MergeMode::Merge) {
        for (const auto& [b, what] : merge_.buttons())
            if (b->visible() && b->hovered() &&
                (what.second == CardAction::TakeOurs || what.second == CardAction::TakeTheirs))
                return std::pair{what.second == CardAction::TakeTheirs, b->frame()};
    } else if (flow_->mode == MergeMode::Split) {
        for (const auto& [b, what] : split_.buttons())
            if (b->visible() && b->hovered() &&
                (what.second == ResolutionAction::TakeOurs || what.second == ResolutionAction::TakeTheirs))
                return std::pair{what.second == ResolutionAction::TakeTheirs, b->frame()};
    }
    return std::nullopt;
}

EventResult MergeEditor::on_mouse_down(const MouseEvent& e) {
    if (!usable()) return EventResult::Bubble;
    const EventResult r = UIComponent::on_mouse_down(e);
    // Only a consumed press is passed on and repainted. Release and move below return the base
    // result unchanged and invalidate each time.
    if (r != EventResult::Consume) return EventResult::Bubble;
    invalidate();
    return r;
}

EventResult MergeEditor::on_mouse_up(const MouseEvent& e) {
    if (!usable()) return EventResult::Bubble;
    const EventResult r = UIComponent::on_mouse_up(e);
    invalidate();
    return r;
}

EventResult MergeEditor::on_mouse_move(const MouseEvent& e) {
    if (!usable()) return EventResult::Bubble;
    const EventResult r = UIComponent::on_mouse_move(e);
    invalidate();
    return r;
}

void MergeEditor::on_mouse_leave() {
    UIComponent::on_mouse_leave();
    invalidate();
}

}  // namespace quarn::app::ui::git::rebase
