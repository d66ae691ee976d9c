#include "app/ui/sidebar/left_panel.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>

#include "app/platform/desktop.hpp"
#include "app/ui/post.hpp"
#include "ui/session_persist_state.hpp"

namespace quarn::app::ui::sidebar {

namespace um = app_state::ui_message;

namespace {

constexpr std::string_view kTabKey = "left_panel.tab";
constexpr std::string_view kMagnifier =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="14" height="14" viewBox="0 0 16 16" fill="none" )"
    R"(stroke="currentColor" stroke-width="1.4" stroke-linecap="round"><circle cx="7" cy="7" r="4.5"/>)"
    R"(<path d="M10.5 10.5l4 4"/></svg>)";

std::string_view tab_text(LeftPanelTab tab) {
    switch (tab) {
        case LeftPanelTab::Explorer:
            return "explorer";
        case LeftPanelTab::Search:
            return "search";
        case LeftPanelTab::Git:
            return "git";
        case LeftPanelTab::Debug:
            return "debug";
        case LeftPanelTab::Recent:
            return "recent";
    }
    return "explorer";
}

LeftPanelTab tab_of_text(std::string_view text) {
    if (text == "git") return LeftPanelTab::Git;
    if (text == "debug") return LeftPanelTab::Debug;
    if (text == "search") return LeftPanelTab::Search;
    if (text == "recent") return LeftPanelTab::Recent;
    return LeftPanelTab::Explorer;
}

bool blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

}  // namespace

LeftPanel::LeftPanel(WindowId window) : window_(window), search_panel_(window) {
    search_input_.set_placeholder_key("file_list.search_placeholder");
    search_input_.set_padding(26, 4, 8, 4);
    search_input_.set_visible(false);
}

std::optional<core::SessionId> LeftPanel::active_session() const {
    const WindowId window = state().window_id;
    if (window == WindowId::none() || !ui::model().find_window(window)) return std::nullopt;
    return ui::model().active_session_id_for_window(window);
}

// ---- frames ------------------------------------------------------------------------------------------

Rect LeftPanel::content_frame() const {
    const Rect f = frame();
    const std::int32_t t =
        active_tab_ == LeftPanelTab::Explorer ? kTabBarHeight + kBreadcrumbHeight : kTabBarHeight;
    return Rect{f.x, f.y + t, f.w, std::max(0, f.h - t)};
}

Rect LeftPanel::breadcrumbs_frame() const {
    if (active_tab_ != LeftPanelTab::Explorer) return Rect{};
    const Rect f = frame();
    return Rect{f.x, f.y + kTabBarHeight, f.w, kBreadcrumbHeight};
}

bool LeftPanel::search_bar_visible() const {
    return active_tab_ == LeftPanelTab::Explorer && file_list_.nail_mode();
}

Rect LeftPanel::search_bar_frame() const {
    if (!search_bar_visible()) return Rect{};
    const Rect c = content_frame();
    return Rect{c.x + 8, c.y + 8, std::max(0, c.w - 16), 28};
}

Rect LeftPanel::file_list_frame() const {
    Rect c = content_frame();
    if (search_bar_visible()) {
        c.y += kFilterRowHeight;
        c.h = std::max(0, c.h - kFilterRowHeight);
    }
    return c;
}

void LeftPanel::arrange_search_bar() {
    if (search_bar_visible()) search_input_.arrange(search_bar_frame());
}

void LeftPanel::apply_active_tab_layout() {
    const LeftPanelTab t = active_tab_;
    const Rect c = content_frame();
    const bool debug_was_visible = debug_panel_.visible();
    file_list_.set_visible(t == LeftPanelTab::Explorer);
    git_panel_.set_visible(t == LeftPanelTab::Git);
    debug_panel_.set_visible(t == LeftPanelTab::Debug);
    if (!debug_was_visible && t == LeftPanelTab::Debug) debug_panel_.refresh_sources();
    recent_panel_.set_visible(t == LeftPanelTab::Recent);
    search_panel_.set_visible(t == LeftPanelTab::Search);
    breadcrumbs().set_visible(t == LeftPanelTab::Explorer);
    search_input_.set_visible(search_bar_visible());
    // Hidden panels keep no frame: they take no clicks and paint nothing.
    const auto place = [](UIComponent& panel, bool shown, const Rect& rect) {
        if (shown)
            panel.arrange(rect);
        else
            panel.set_frame(Rect{});
    };
    place(file_list_, t == LeftPanelTab::Explorer, file_list_frame());
    git_panel_.arrange(t == LeftPanelTab::Git ? c : Rect{});
    debug_panel_.arrange(t == LeftPanelTab::Debug ? c : Rect{});
    place(recent_panel_, t == LeftPanelTab::Recent, c);
    place(search_panel_, t == LeftPanelTab::Search, c);
    for (UIComponent* child : child_ptrs())
        child->invalidate();
    breadcrumbs().arrange(breadcrumbs_frame());
    if (!search_bar_visible()) search_input_.arrange(Rect{});
    arrange_search_bar();
    invalidate();
}

void LeftPanel::reapply_explorer_layout() {
    search_input_.set_visible(search_bar_visible());
    if (file_list_.visible()) file_list_.arrange(file_list_frame());
    search_input_.arrange(search_bar_visible() ? search_bar_frame() : Rect{});
    file_list_.invalidate();
    search_input_.invalidate();
}

void LeftPanel::arrange(const Rect& rect) {
    if (!visible()) return;
    set_frame(rect);
    tab_bar_.arrange(Rect{rect.x, rect.y, rect.w, kTabBarHeight});
    breadcrumbs().arrange(breadcrumbs_frame());
    apply_active_tab_layout();
}

// ---- tabs --------------------------------------------------------------------------------------------

void LeftPanel::switch_active_tab(LeftPanelTab tab) {
    if (tab == active_tab_) return;
    if (tab == LeftPanelTab::Git || active_tab_ == LeftPanelTab::Git) git_panel_.reset_repo_context();
    active_tab_ = tab;
    if (tab == LeftPanelTab::Explorer) sync_search_query_from_state();
    apply_active_tab_layout();
    if (tab == LeftPanelTab::Git) git_panel_.apply_pending_generated_commit_message(false);
    sync_active_left_panel_tab();
    invalidate();
}

void LeftPanel::on_tab_change(LeftPanelTab tab) {
    if (tab == active_tab_) return;
    switch_active_tab(tab);
    request_tab_data(tab, false);
}

void LeftPanel::request_tab_data(LeftPanelTab tab, bool refreshing) {
    const auto session = active_session();
    if (!session) return;
    const auto& model = ui::model();
    const std::string path = model.session_viewing_or_working_path(*session);
    switch (tab) {
        case LeftPanelTab::Explorer:
            post_ui(um::ExplorerIntent{um::ExplorerListFolder{*session, path}});
            break;
        case LeftPanelTab::Search:
            if (!refreshing) search_panel_.show_search_folder();
            break;
        case LeftPanelTab::Git:
            if (refreshing) git_panel_.apply_pending_generated_commit_message(false);
            set_path(path, model.explorer_uses_windows_paths(state().window_id));
            post_ui(um::SidebarIntent{um::SidebarGitRefresh{*session, path}});
            break;
        case LeftPanelTab::Debug:
            post_ui(um::SidebarIntent{um::SidebarDebugLaunches{*session}});
            break;
        case LeftPanelTab::Recent:
            reload_recent_items();
            break;
    }
}

void LeftPanel::refresh_active_tab() {
    sync_active_left_panel_tab();
    request_tab_data(active_tab_, true);
}

void LeftPanel::sync_active_left_panel_tab() {
    const WindowId window = state().window_id;
    if (window == WindowId::none()) return;
    post_ui(um::SidebarIntent{um::SidebarTabShown{window, active_tab_}});
}

void LeftPanel::reload_recent_items() {
    const auto session = active_session();
    if (!session) return;
    std::vector<std::string> paths;
    for (const auto& dir : ui::model().recent_project_directories_for_current_session(*session))
        paths.push_back(dir.path);
    recent_panel_.set_items(std::move(paths));
}

void LeftPanel::set_path(const std::string& path, bool windows) {
    file_list_.set_path(path, windows);
    git_panel_.breadcrumbs().set_path(path);
}

// ---- the pinned tree and its filter -------------------------------------------------------------------

void LeftPanel::mirror_nail_state_to_tab_info() {
    file_list_.sync_nail_state_to_tab();
}

void LeftPanel::sync_search_query_from_state() {
    if (active_tab_ != LeftPanelTab::Explorer || !file_list_.nail_mode() || search_input_.focused()) return;
    const auto* w = ui::model().find_window(state().window_id);
    const auto* tab = w ? w->active_tab_info() : nullptr;
    const std::string text = tab ? tab->path_search_query : std::string();
    if (text != search_input_.value()) search_input_.set_value(text);
}

void LeftPanel::clear_filter() {
    search_input_.set_value("");
}

void LeftPanel::on_filter_changed() {
    const auto session = active_session();
    if (!session) return;
    // The model advances the search's generation for every change, a cleared field too.
    post_ui(um::SidebarIntent{
        um::SidebarNameFilter{state().window_id, *session, file_list_.nailed_root(), search_input_.value()}});
    file_list_.invalidate();
}

void LeftPanel::pin_folder(const std::string& folder, bool windows) {
    set_path(folder, windows);
    breadcrumbs().set_nail_mode(true);
    file_list_.enter_nail_mode(folder);
    breadcrumbs().set_path(file_list_.nailed_root());
    clear_filter();
    mirror_nail_state_to_tab_info();
    reapply_explorer_layout();
    breadcrumbs().invalidate();
}

void LeftPanel::go_home() {
    tab_bar_.set_active_tab(LeftPanelTab::Explorer);
    switch_active_tab(LeftPanelTab::Explorer);
    const WindowId window = state().window_id;
    const auto session = active_session();
    if (!session) {
        spdlog::warn("[explorer] Home clicked without an active session window_id={}", window.value);
        return;
    }
    const auto& model = ui::model();
    const auto* info = model.session_info(*session);
    if (!info || !info->current_working_path || info->current_working_path->empty()) {
        spdlog::warn(
            "[explorer] Home clicked but the session has no current working path session_id={} window_id={}",
            session->to_string(), window.value);
        return;
    }
    const bool windows = model.explorer_uses_windows_paths(window);
    const std::string cwd = utils::normalize_path_for_os(*info->current_working_path, !windows);
    spdlog::info(
        "[explorer] Home navigating to session CWD session_id={} window_id={} raw_cwd={} cwd={} "
        "runtime_os={}",
        session->to_string(), window.value, *info->current_working_path, cwd, windows ? "windows" : "unix");
    pin_folder(cwd, windows);
    post_ui(um::SidebarIntent{um::SidebarPinnedFolder{*session, cwd}});
}

void LeftPanel::open_recent_folder(const std::string& path) {
    tab_bar_.set_active_tab(LeftPanelTab::Explorer);
    switch_active_tab(LeftPanelTab::Explorer);
    const auto session = active_session();
    if (!session) {
        post_ui(um::ExplorerIntent{um::ExplorerOpenInApp{state().window_id, path, std::nullopt}});
        return;
    }
    const bool windows = ui::model().explorer_uses_windows_paths(state().window_id);
    const std::string folder = utils::normalize_path_for_os(path, !windows);
    pin_folder(folder, windows);
    post_ui(um::SidebarIntent{um::SidebarPinnedFolder{*session, folder}});
}

void LeftPanel::search_in_folder(const std::string& path, bool from_git) {
    active_tab_ = LeftPanelTab::Search;
    tab_bar_.set_active_tab(LeftPanelTab::Search);
    if (from_git) {
        git_panel_.set_visible(false);
        git_panel_.arrange(Rect{});
    } else {
        file_list_.set_visible(false);
        file_list_.set_frame(Rect{});
        recent_panel_.set_visible(false);
        recent_panel_.set_frame(Rect{});
    }
    // The explorer's breadcrumb and filter belong to the explorer tab.
    breadcrumbs().set_visible(false);
    breadcrumbs().arrange(Rect{});
    search_input_.set_visible(false);
    search_input_.arrange(Rect{});
    search_panel_.set_visible(true);
    search_panel_.set_search_folder_path(path);
    sync_active_left_panel_tab();
    search_panel_.arrange(content_frame());
    search_panel_.invalidate();
    invalidate();
}

void LeftPanel::view_file_history(const std::string& path) {
    git_panel_.reset_repo_context();
    active_tab_ = LeftPanelTab::Git;
    tab_bar_.set_active_tab(LeftPanelTab::Git);
    for (UIComponent* hidden : std::initializer_list<UIComponent*>{
             &file_list_, &debug_panel_, &recent_panel_, &search_panel_, &search_input_, &breadcrumbs()}) {
        hidden->set_visible(false);
        hidden->set_frame(Rect{});
    }
    git_panel_.set_visible(true);
    git_panel_.set_main_repo_breadcrumbs_visible(true);
    git_panel_.arrange(content_frame());
    if (const auto session = active_session()) {
        post_ui(um::SidebarIntent{um::SidebarGitFileHistory{*session}});
        git_panel_.view_file_history(path);
        sync_active_left_panel_tab();
    }
    invalidate();
}

void LeftPanel::start_selected_launch() {
    const std::string name = debug_panel_.launch_select().value();
    const auto session = active_session();
    if (!session || name == debug::kNoLaunchConfigs || blank(name)) return;
    post_ui(um::SidebarIntent{um::SidebarDebugStart{state().window_id, *session, name}});
}

std::optional<TimePoint> LeftPanel::tick(TimePoint now) {
    return earliest(git_panel_.tick(now), earliest(search_panel_.tick(now), file_list_.tick(now)));
}

std::optional<FileDragInfo> LeftPanel::take_pending_file_drag() {
    if (pending_drag) return std::exchange(pending_drag, std::nullopt);
    if (auto d = recent_panel_.take_pending_drag()) return d;
    if (auto d = search_panel_.result_list().take_pending_file_drag()) return d;
    if (auto d = git_panel_.take_pending_file_drag()) return d;
    return file_list_.take_pending_drag();
}

// ---- component ---------------------------------------------------------------------------------------

void LeftPanel::register_children() {
    for (UIComponent* c :
         std::initializer_list<UIComponent*>{&tab_bar_, &breadcrumbs(), &file_list_, &git_panel_,
                                             &debug_panel_, &recent_panel_, &search_panel_, &search_input_})
        register_child(c);

    search_input_.on_change = [this] { on_filter_changed(); };
    search_input_.key_down_filter = [this](const fw::KeyEvent& e) {
        if (e.key.key != fw::Key::Escape) return EventResult::Bubble;
        clear_filter();
        search_input_.release_focus();
        if (const auto session = active_session())
            post_ui(um::SidebarIntent{um::SidebarNameFilter{state().window_id, *session, {}, {}}});
        file_list_.invalidate();
        return EventResult::Consume;
    };
    tab_bar_.on_tab_change = [this](LeftPanelTab tab) { on_tab_change(tab); };
    tab_bar_.on_home = [this] { go_home(); };
    debug_panel_.on_start = [this] { start_selected_launch(); };
    debug_panel_.set_on_generate([this] {
        const auto session = active_session();
        if (!session) return;
        const auto* info = ui::model().session_info(*session);
        if (!info || !info->current_working_path || info->current_working_path->empty()) return;
        post_ui(
            um::ExplorerIntent{um::ExplorerGenerateConfig{*session, *info->current_working_path, "launch"}});
    });

    recent_panel_.on_open = [this](const std::string& path) { open_recent_folder(path); };
    recent_panel_.on_open_terminal = [this](const std::string& path) {
        post_ui(um::ExplorerIntent{um::ExplorerOpenInApp{state().window_id, path, std::nullopt}});
    };
    recent_panel_.on_drop = [this](const std::string& path) {
        tab_bar_.set_active_tab(LeftPanelTab::Explorer);
        switch_active_tab(LeftPanelTab::Explorer);
        (void)file_list_.open_native_drop_path(path);
    };
    recent_panel_.on_search_in_folder = [this](const std::string& path) { search_in_folder(path, false); };

    file_list_.on_open_file = [this](const std::string& path) {
        if (on_open_file) on_open_file(path);
    };
    file_list_.on_nail_exited = [this] {
        breadcrumbs().set_nail_mode(false);
        clear_filter();
        if (const auto session = active_session())
            post_ui(um::SidebarIntent{um::SidebarNameFilter{state().window_id, *session, {}, {}}});
        mirror_nail_state_to_tab_info();
        reapply_explorer_layout();
        breadcrumbs().invalidate();
    };
    file_list_.on_search_in_folder = [this](const std::string& path) { search_in_folder(path, false); };
    file_list_.on_view_file_history = [this](const std::string& path) { view_file_history(path); };

    auto& crumbs = breadcrumbs();
    crumbs.on_navigate = [this](const std::string& path) {
        const auto session = active_session();
        if (!session) return;
        set_path(path, ui::model().explorer_uses_windows_paths(state().window_id));
        post_ui(um::NavigateExplorer{*session, path});
        (void)breadcrumbs().take_pending_navigate();
    };
    crumbs.on_search_in_folder = [this](const std::string& path) { search_in_folder(path, false); };
    crumbs.on_nail_toggle = [this](bool pinned) {
        const auto* w = ui::model().find_window(state().window_id);
        const auto* tab = w ? w->active_tab_info() : nullptr;
        const std::string explorer_path = tab ? tab->explorer_path : file_list_.current_path();
        const auto session = active_session();
        if (pinned) {
            if (!explorer_path.empty()) file_list_.enter_nail_mode(explorer_path);
            breadcrumbs().set_path(file_list_.nailed_root());
        } else {
            file_list_.exit_nail_mode();
            clear_filter();
            if (session)
                post_ui(um::SidebarIntent{um::SidebarNameFilter{state().window_id, *session, {}, {}}});
            // A click on a segment that unpinned the tree navigates there instead.
            if (!breadcrumbs().take_pending_navigate() && !explorer_path.empty() && session)
                post_ui(um::ExplorerIntent{um::ExplorerListFolder{*session, explorer_path}});
            breadcrumbs().set_path(file_list_.current_path());
        }
        mirror_nail_state_to_tab_info();
        reapply_explorer_layout();
        breadcrumbs().invalidate();
    };
    auto& git_crumbs = git_panel_.breadcrumbs();
    git_crumbs.on_navigate = [this](const std::string& path) {
        const bool windows = ui::model().explorer_uses_windows_paths(state().window_id);
        set_path(path, windows);
        if (const auto session = active_session()) {
            git_panel_.reset_repo_context();
            git_panel_.breadcrumbs().set_path(path);
            post_ui(um::SidebarIntent{um::SidebarGitRefresh{*session, path}});
        }
        (void)git_panel_.breadcrumbs().take_pending_navigate();
    };
    git_crumbs.on_search_in_folder = [this](const std::string& path) { search_in_folder(path, true); };

    search_panel_.result_list().set_on_open_result(
        [this](const std::string& path, std::uint32_t line, const std::string& match) {
            if (on_open_search_result) on_open_search_result(path, line, match);
        });

    for (UIComponent* c : std::initializer_list<UIComponent*>{&tab_bar_, &file_list_, &git_panel_,
                                                              &debug_panel_, &recent_panel_, &search_panel_})
        c->register_children();
    search_input_.register_children();
    tab_bar_.set_active_tab(active_tab_);
    apply_active_tab_layout();
}

void LeftPanel::handle_event(UIEvent& e) {
    // A "cd" in the active session's shell: the shown tab follows the session's folder (a pinned tree
    // stays where it was pinned).
    if (holds<model_event::SessionFolderChanged>(e.what)) {
        if (visible() && !file_list_.nail_mode()) request_tab_data(active_tab_, true);
        e.consumed = true;
        return;
    }
    UIComponent::handle_event(e);
    if (holds<model_event::FileExplorerChanged>(e.what)) sync_search_query_from_state();
}

void LeftPanel::save_state(fw::SessionPersistState& s) {
    s.set(std::string(kTabKey), boost::json::value(std::string(tab_text(active_tab_))));
    UIComponent::save_state(s);
}

void LeftPanel::restore_state(const fw::SessionPersistState& s) {
    if (const auto* v = s.get(kTabKey); v && v->is_string()) {
        active_tab_ = tab_of_text(std::string_view(v->as_string()));
        tab_bar_.set_active_tab(active_tab_);
    }
    file_list_.set_shown_in_sidebar(visible() && active_tab_ == LeftPanelTab::Explorer);
    UIComponent::restore_state(s);
}

void LeftPanel::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (!visible() || f.w <= 0 || f.h <= 0) {
        (void)take_damage();
        return;
    }
    ctx.push_clip(f);
    ctx.fill_rect(f, colors().bg_secondary);
    tab_bar_.paint(ctx);
    switch (active_tab_) {
        case LeftPanelTab::Explorer: {
            breadcrumbs().paint(ctx);
            const Rect field = search_input_.frame();
            if (search_bar_visible() && !field.is_empty()) {
                search_input_.paint(ctx);
                ctx.draw_svg_tint(kMagnifier, Rect{field.x + 8, field.y + (field.h - 14) / 2, 14, 14},
                                  colors().text_muted);
            }
            file_list_.paint(ctx);
            break;
        }
        case LeftPanelTab::Search:
            search_panel_.paint(ctx);
            break;
        case LeftPanelTab::Git:
            git_panel_.paint(ctx);
            break;
        case LeftPanelTab::Debug:
            debug_panel_.paint(ctx);
            break;
        case LeftPanelTab::Recent:
            recent_panel_.paint(ctx);
            break;
    }
    ctx.pop_clip();
    (void)take_damage();
}

EventResult LeftPanel::on_mouse_down(const MouseEvent& e) {
    const auto r = UIComponent::on_mouse_down(e);
    return r == EventResult::Bubble ? EventResult::Consume : r;
}

EventResult LeftPanel::on_mouse_up(const MouseEvent& e) {
    const auto r = UIComponent::on_mouse_up(e);
    return r == EventResult::Bubble ? EventResult::Consume : r;
}

}  // namespace quarn::app::ui::sidebar
