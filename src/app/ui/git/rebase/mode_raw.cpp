/*
 * Turns a merge session into one editable text and shows it in a text input. raw_text flattens the
 * chunks in order, and rebuild_if_needed loads the result into the editor, replacing whatever was
 * typed there. A request only sets a flag: the load happens in the next visible paint, or earlier
 * through a direct call. paint also gives the editor its place, below a notice strip when a notice
 * is set.
 */
#include "app/ui/git/rebase/mode_raw.hpp"

#include "app/ui/git/rebase/commit_queue.hpp"

namespace quarn::app::ui::git::rebase {

using commit_queue::blend;

std::string raw_text(const MergeSession& s, const std::pair<std::string, std::string>& labels) {
    Lines lines;
    if (s.whole_file) {
        lines = s.whole_file->lines;
    } else {
        // k is the position among all chunks, not among the conflicts, and it is the key into
        // resolutions. For stable, conflict, stable the conflict is looked up as 1.
        for (std::size_t k = 0; k < s.chunks.size(); ++k) {
            if (const auto* st = std::get_if<diff3::Stable>(&s.chunks[k])) {
                lines.insert(lines.end(), st->lines.begin(), st->lines.end());
            } else if (const auto* one = std::get_if<diff3::OneSided>(&s.chunks[k])) {
                lines.insert(lines.end(), one->lines.begin(), one->lines.end());
            } else if (const auto r = s.resolutions.find(k); r != s.resolutions.end()) {
                lines.insert(lines.end(), r->second.lines.begin(), r->second.lines.end());
            } else {
                const auto& c = std::get<diff3::Conflict>(s.chunks[k]);
                lines.push_back("<<<<<<< " + labels.first);
                lines.insert(lines.end(), c.ours.begin(), c.ours.end());
                lines.push_back("=======");
                lines.insert(lines.end(), c.theirs.begin(), c.theirs.end());
                lines.push_back(">>>>>>> " + labels.second);
            }
        }
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

// Counts marker lines, not conflicts, so one undecided conflict written by raw_text gives 3. A
// content line that begins with "=======" counts as well. Text that ends in a break has an empty
// last line, which adds nothing.
std::size_t count_conflict_markers(std::string_view text) {
    std::size_t n = 0, at = 0;
    while (at <= text.size()) {
        const std::size_t nl = text.find('\n', at);
        const std::string_view line = text.substr(at, nl == std::string_view::npos ? nl : nl - at);
        if (line.starts_with("<<<<<<<") || line.starts_with("=======") || line.starts_with(">>>>>>>")) ++n;
        if (nl == std::string_view::npos) break;
        at = nl + 1;
    }
    return n;
}

RawModeView::RawModeView(FlowRef flow, std::shared_ptr<EditorTypography> typography)
    : flow_(std::move(flow)), typo_(std::move(typography)) {
    editor_.set_multiline();
}

void RawModeView::register_children() {
    register_child(&editor_);
    editor_.register_children();
}

void RawModeView::set_notice(std::optional<std::string> notice) {
    if (notice == notice_) return;
    notice_ = std::move(notice);
    relayout_ = true;
    invalidate();
}

void RawModeView::rebuild_if_needed() {
    // Without a selected file the flag stays set, so the load still happens once there is one.
    if (!rebuild_ || !flow_ || !flow_->selected_file) return;
    rebuild_ = false;
    editor_.set_value(raw_text(flow_->session(*flow_->selected_file), flow_->side_labels()));
}

void RawModeView::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (!visible() || f.is_empty()) {
        widgets::finish_paint(*this);
        return;
    }
    rebuild_if_needed();
    const auto [family, size] = typo_->resolve();
    editor_.set_font(std::string(family.value_or(std::string_view())));
    editor_.set_font_size(static_cast<std::int32_t>(size));
    // The editor is placed again only after arrange, a notice change or a new frame. With a
    // notice, a view 300 px high leaves the editor 278 px, starting 22 px lower.
    if (relayout_ || placed_ != f) {
        const std::int32_t d = notice_ ? 22 : 0;
        editor_.arrange(Rect{f.x, f.y + d, f.w, std::max(f.h - d, 0)});
        placed_ = f;
        relayout_ = false;
    }
    ctx.push_clip(f);
    if (notice_) {
        ctx.fill_rect(Rect{f.x, f.y, f.w, 22}, blend(colors().error, colors().bg_elevated, 0.9f));
        ctx.draw_line(f.x, f.y + 21, f.x + f.w, f.y + 21, blend(colors().error, colors().bg_elevated, 0.7f));
        typo_->apply(ctx, false);
        ctx.set_text_color(colors().error);
        ctx.draw_text_ex(*notice_, Rect{f.x + 12, f.y, std::max(0, f.w - 24), 22}, 0);
    }
    editor_.paint(ctx);
    ctx.pop_clip();
    widgets::finish_paint(*this);
}

EventResult RawModeView::on_mouse_down(const MouseEvent& e) {
    if (!usable()) return EventResult::Bubble;
    if (UIComponent::on_mouse_down(e) != EventResult::Consume) return EventResult::Bubble;
    invalidate();
    return EventResult::Consume;
}

}  // namespace quarn::app::ui::git::rebase
