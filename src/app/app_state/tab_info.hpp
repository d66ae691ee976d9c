#pragma once
// The application's own record of one tab of a window: the server tab it mirrors (sessions and split
// layout) and everything the workbench shows beside it (explorer, editor, git panel, searches, AI
// conversations, debug launches). Tabs are rebuilt from the server's tab list; the workbench state is
// carried over from the previous tab with the same tab id.

#include <cstdint>
#include <deque>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/app_state/disk_check.hpp"
#include "core/records/conversation.hpp"
#include "core/records/file_ops.hpp"
#include "core/records/files.hpp"
#include "core/records/git.hpp"
#include "core/records/launch.hpp"
#include "core/records/server_lists.hpp"
#include "core/records/session.hpp"
#include "core/records/voice.hpp"

namespace quarn::app::app_state {

using core::SessionId;
// A tab's identity: the server's 16-byte tab id.
using TabId = core::SessionId;

enum class LeftPanelTab : std::uint8_t { Explorer = 0, Search = 1, Git = 2, Debug = 3, Recent = 4 };
// The variant name: "Explorer", "Search", "Git", "Debug", "Recent".
std::string_view debug_name(LeftPanelTab tab);
std::ostream& operator<<(std::ostream& os, LeftPanelTab tab);

// The find-in-files options.
struct SearchConditions {
    std::string query;
    bool case_sensitive = false;
    bool whole_word = false;
    bool use_regex = false;
    bool operator==(const SearchConditions&) const = default;
};

// A file loaded into the editor.
struct FileEditorContent {
    std::string path;
    std::vector<std::uint8_t> data;
    std::vector<core::FileDiffRange> diff_ranges;
    bool operator==(const FileEditorContent&) const = default;
};

// (session, normalised folder)
using ListingKey = std::pair<SessionId, std::string>;

struct TabInfo {
    // ---- identity and terminal content (re-derived from the server's tab) --------------------------
    std::string title = "Terminal";
    std::vector<core::SessionInfo> sessions;
    std::optional<std::string> server_id;  // absent for the directly connected server
    std::optional<core::TerminalLayout> layout;
    std::optional<TabId> tab_id;  // absent for a placeholder
    std::optional<SessionId> active_session_id;
    std::uint32_t tab_group_id = 0;
    std::uint8_t app_status_marker = 0;  // 3 while a session waits for a confirmation

    // ---- left panel --------------------------------------------------------------------------------
    bool left_panel_visible = true;
    LeftPanelTab left_panel_tab = LeftPanelTab::Recent;

    // ---- explorer ----------------------------------------------------------------------------------
    std::string explorer_path;
    std::vector<core::FileListItem> explorer_items;
    std::vector<std::string> explorer_expanded_dirs;
    bool explorer_nailed = false;
    std::optional<std::string> explorer_root;
    std::optional<std::string> explorer_pending;  // never carried over to a rebuilt tab
    std::string explorer_aux_path;
    std::vector<core::FileListItem> explorer_aux_items;
    std::map<std::string, std::vector<core::FileListItem>> dir_listings;
    std::map<ListingKey, std::uint64_t> listing_generations;
    std::optional<ListingKey> refresh_after_listing;

    // ---- editor ------------------------------------------------------------------------------------
    bool file_editor_visible = false;
    bool file_editor_preview = false;
    std::optional<std::string> file_editor_current_file;
    std::optional<FileEditorContent> file_editor_content;
    std::optional<std::pair<std::string, std::string>> file_editor_pending_save;
    bool file_editor_dirty = false;
    // The editor's file as last read or written: what a save may write over, and the save waiting on
    // the file's fresh read or on the user's answer (disk_check.hpp).
    std::optional<std::vector<std::uint8_t>> file_editor_disk;
    std::optional<DiskCheck> file_editor_disk_check;
    float split_ratio = 50.0f;  // percent of the terminal area the editor or diff pane takes
    // A search hit to jump to once its file is loaded: (path, line, match text).
    std::optional<std::tuple<std::string, std::uint32_t, std::string>> file_editor_search_goto;

    // ---- content panel arrangement -----------------------------------------------------------------
    bool content_split = true;                 // the editor or diff pane shares the area with the terminal
    bool content_split_primary_right = false;  // the editor or diff pane is on the right
    bool chat_panel_visible = false;

    // ---- git panel ---------------------------------------------------------------------------------
    std::optional<std::string> git_repo_root;
    // The nested repository the panel went back from to its parent, until the session's viewing path is
    // in it again: answers about it are late.
    std::optional<std::string> git_left_root;
    std::vector<core::GitChangedFile> git_changed_files;
    // How many changed files there are when the server sent only the first of them.
    std::optional<std::uint64_t> git_changed_files_total;
    std::map<std::string, std::vector<core::GitChangedFile>> git_commit_files;
    std::vector<core::GitCommitInfo> git_commits;
    std::size_t git_commits_loaded = 0;
    std::optional<std::string> git_log_cursor;
    std::optional<std::string> git_log_end;
    std::optional<std::string> git_history_branch;
    std::string git_commit_message;
    // The message of the commit sent and not yet answered: the box keeps it until the server made it.
    std::optional<std::string> git_commit_in_flight;
    std::optional<std::string> git_generated_message;
    std::optional<std::string> git_generation_error;
    std::optional<std::string> git_diff_path;
    std::string git_diff;
    std::optional<std::string> git_diff_encoding;  // absent: UTF-8
    std::optional<std::string> git_diff_commit;    // what the shown diff was asked for
    bool git_diff_cached = false;
    bool git_diff_compare_with_worktree = false;
    // The diff view shows the tab's diff; a working-tree diff then follows its file while clean.
    bool git_diff_open = false;
    // The working-tree diff's file as last read or written, the file whose diff holds unsaved edits, the
    // diff view's save in flight and its save waiting on a check (disk_check.hpp).
    std::optional<std::vector<std::uint8_t>> git_diff_disk;
    std::optional<std::string> git_diff_dirty_path;
    std::optional<std::pair<std::string, std::string>> git_diff_pending_save;
    std::optional<DiskCheck> git_diff_disk_check;
    std::vector<core::HunkAnalysis> git_hunk_analyses;
    bool git_hunk_analysis_done = false;
    std::vector<core::GitBranchInfo> git_branches;
    std::vector<std::string> git_tags;
    std::optional<std::string> git_current_branch;
    std::optional<std::string> git_detached_head;
    std::optional<std::string> git_remote_tracking_hash;
    std::optional<std::string> git_selected_ref;
    std::vector<core::GitStashEntry> git_stashes;
    std::vector<core::GitSubmoduleInfo> git_submodules;
    std::vector<std::string> git_selected_paths;
    bool git_rebase_active = false;

    // ---- searches ----------------------------------------------------------------------------------
    SearchConditions find_conditions;
    std::string find_root_path;
    std::optional<std::string> find_request_id;
    std::string find_query;
    std::string find_query_shown;
    std::vector<core::FileSearchResult> find_results;
    std::optional<std::string> path_search_request_id;
    std::string path_search_query;
    std::vector<core::PathNameMatch> path_search_results;

    // ---- other -------------------------------------------------------------------------------------
    std::vector<core::KnownAppInfo> known_apps;
    std::optional<std::string> selected_known_app;
    std::vector<core::AiConversationInfo> ai_conversations;
    std::optional<std::string> ai_conversation_id;
    // The newest conversation, last asked for by the model itself: while the open conversation is that
    // one (or none is open), the tab follows the newest, the one the running tool writes; a conversation
    // the user chose stays.
    std::optional<std::string> ai_conversation_following;
    std::vector<core::AiConversationMessage> ai_messages;
    std::vector<core::DebugLaunchConfig> debug_launches;
    std::optional<std::string> debug_selected_launch;
    std::deque<std::pair<std::string, std::string>> debug_output;  // (stream, text), at most 2000
    bool debug_running = false;
    std::vector<std::pair<std::string, std::string>> environment_pairs;
    std::optional<core::VoiceInputOptimizationContext> voice_context;

    // A tab that stands in while a window has no server tab.
    static TabInfo placeholder() { return TabInfo{}; }

    // The extension (the text after the last '.', the whole path without one), lower-cased, is "mmd"
    // or "mermaid".
    static bool is_mermaid_file(std::string_view path);
    // Markdown and Mermaid files open in preview.
    static bool file_editor_preview_by_default(std::string_view path);

    // Empties the git panel: lists, maps and texts emptied, options absent, flags false.
    void clear_git_panel_data();
    // Copies the workbench state (left panel, explorer, editor, git, searches, other) of `from`;
    // `explorer_pending` stays absent.
    void take_workbench_state(const TabInfo& from);
    // Clears what follows the active session: the git panel with the generated message, the searches
    // and the known applications.
    void clear_session_dependent_state();

    bool contains_session(const SessionId& id) const;
};

}  // namespace quarn::app::app_state
