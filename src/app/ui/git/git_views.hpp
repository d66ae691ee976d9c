#pragma once
// The git panes the content panel shows beside the terminal: the diff view, the rebase view and the
// merge-conflict view. Stand-in bodies: the state and operations the panel uses, and its callbacks.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/ui/stand_in_pane.hpp"
#include "core/records/git.hpp"

namespace quarn::app::ui::git {

class GitDiffView : public TextPaneStandIn {
public:
    static constexpr std::int32_t kHeaderHeight = 32;

    GitDiffView() : TextPaneStandIn("Diff") {}

    // The rows of a diff (here: its raw text), its title and whether its new side can be edited.
    void set_diff(std::string raw, std::string diff_title, bool editable) {
        raw_ = std::move(raw);
        title = std::move(diff_title);
        editable_ = editable;
        modified = false;
        invalidate();
    }
    void clear() {
        raw_.clear();
        title.clear();
        editable_ = false;
        pending_save.reset();
        close_after_save = false;
        invalidate();
    }
    void clear_analysis() {
        analyses.clear();
        analysis_status = 0;
    }
    void set_hunk_analyses(std::vector<core::HunkAnalysis> list, std::uint8_t status) {
        analyses = std::move(list);
        analysis_status = status;
        invalidate();
    }
    void set_split_icon(bool split_on) { split_icon_on = split_on; }
    bool new_side_editable() const { return editable_; }
    // The row under a drop can take text when the new side is editable.
    bool is_editable_row(std::int32_t) const { return editable_; }
    void insert_text_for_edit(const std::string& text) {
        raw_ += text;
        modified = true;
        drop_cursor.reset();
    }
    const std::string& raw() const { return raw_; }
    Rect title_rect() const {
        const Rect f = frame();
        return Rect{f.x, f.y, std::max(f.w - 96, 0), std::min(kHeaderHeight, f.h)};
    }
    void set_font(std::string family) { font = std::move(family); }
    void set_font_size(std::uint16_t size) { font_size = std::max<std::uint16_t>(size, 1); }
    void set_tab_width(std::uint16_t width) { tab_width = std::clamp<std::uint16_t>(width, 1, 8); }

    std::function<void()> on_close;
    std::function<void()> on_analyse;
    std::function<void()> on_split_toggle;
    std::optional<std::pair<std::string, std::string>> pending_save;
    std::vector<core::HunkAnalysis> analyses;
    std::string title;
    std::string encoding_label = "UTF-8";
    std::string font;
    std::uint16_t font_size = 12;
    std::uint16_t tab_width = 4;
    std::uint8_t analysis_status = 0;
    bool close_after_save = false;
    bool modified = false;
    bool split_icon_on = true;

private:
    std::string raw_;
    bool editable_ = false;
};

// What the server reports about a running rebase or a merge conflict.
struct RebaseConflictContent {
    std::string path;
    std::string base;
    std::string ours;
    std::string theirs;
    std::optional<std::string> error;
};
struct RebaseAiResolution {
    std::uint64_t run = 0;
    bool done = false;
    std::optional<std::string> message;  // what the flow reports once applied
};
struct RebaseOtherUpdate {};
using RebaseServerUpdate = std::variant<RebaseConflictContent, RebaseAiResolution, RebaseOtherUpdate>;

class RebaseView : public StandInPane {
public:
    RebaseView() : StandInPane("Rebase") {}

    // A new flow rebasing `branch` onto `onto`.
    void start_flow(std::string branch, std::string onto) {
        flow_branch = std::move(branch);
        flow_onto = std::move(onto);
        conflict_file.reset();
        in_progress = true;
    }
    // A flow in merge-conflict mode with this one file.
    void start_conflict_flow(const RebaseConflictContent& content) {
        conflict_file = content.path;
        conflict_contents = {content.base, content.ours, content.theirs};
    }
    // The flow's message for the status bar, if it has one.
    std::optional<std::string> apply_ai_event(const RebaseAiResolution& update) {
        ++ai_events;
        return update.message;
    }
    void abort_if_in_progress() {
        if (in_progress) ++aborts;
        in_progress = false;
    }

    std::function<void()> on_close;
    std::string flow_branch;
    std::string flow_onto;
    std::optional<std::string> conflict_file;
    std::vector<std::string> conflict_contents;
    int aborts = 0;
    int ai_events = 0;
    bool in_progress = false;
};

class GitConflictView : public StandInPane {
public:
    GitConflictView() : StandInPane("Conflict") {}

    std::function<void()> on_close;
    std::function<void()> on_split_toggle;
    std::optional<std::string> file_path;
    bool split = true;
};

}  // namespace quarn::app::ui::git
