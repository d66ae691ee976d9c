/*
 * Connects the query box, the result list and the AI view to the window's active tab. A submission
 * posts a request and empties the list; results come back through the tab record when
 * FindResultsChanged arrives, and restore_from_tab either appends the new files or refills the
 * list. The folder searched is a chosen one if set, else one derived from the tab. While the AI
 * view is active it takes the whole frame and the mouse input, and the other children get empty
 * rects.
 */
#include "app/ui/search/search_panel.hpp"

#include <algorithm>

#include "app/ui/post.hpp"
#include "ui/session_persist_state.hpp"

namespace quarn::app::ui::search {
namespace {

// Shared by save_state and restore_state; a changed key would no longer find states saved earlier.
constexpr std::string_view kAiActive = "search_panel.ai_active";

bool blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Copies the results from index `from` on. The min keeps the unsigned subtraction from wrapping
// when `from` is past the end: 5 against 3 results reserves 0 and returns an empty vector.
std::vector<SearchFileResult> list_records(const std::vector<core::FileSearchResult>& results,
                                           std::size_t from = 0) {
    std::vector<SearchFileResult> out;
    out.reserve(results.size() - std::min(from, results.size()));
    for (std::size_t i = from; i < results.size(); ++i) {
        const auto& r = results[i];
        SearchFileResult record{r.file, r.path, {}};
        record.matches.reserve(r.matches.size());
        for (const auto& m : r.matches)
            record.matches.emplace_back(m.line, m.text);
        out.push_back(std::move(record));
    }
    return out;
}

}  // namespace

SearchPanel::SearchPanel(WindowId window) : window_(window), result_list_(window) {}

// The box and list callbacks are installed here, so a query submitted before registration reaches
// no search.
void SearchPanel::register_children() {
    for (UIComponent* c :
         std::initializer_list<UIComponent*>{&folder_bar_, &search_box_, &result_list_, &ai_panel_}) {
        register_child(c);
        c->register_children();
    }
    search_box_.set_on_layout_changed([this] {
        relayout();
        invalidate();
    });
    search_box_.set_on_search([this](const SearchRequest& request) { on_search(request); });
    result_list_.set_on_ai_search([this] { enter_ai(); });
    ai_panel_.set_on_back([this] { leave_ai(); });
}

void SearchPanel::set_search_folder_path(const std::string& path) {
    if (path.empty()) return;
    chosen_folder_ = path;
    show_folder(path);
}

// Assigns into the existing string, so a reference from search_folder_path() stays valid and sees
// the new folder. An empty path keeps the previous folder and bar text.
void SearchPanel::show_folder(const std::string& path) {
    if (path.empty()) return;
    *search_folder_path_ = path;
    auto [name, parent] = folder_name_and_parent(path);
    set_folder(std::move(name), std::move(parent));
}

// Changes the bar's text only; the folder used by the next search stays as it was.
void SearchPanel::set_folder(std::string name, std::string parent) {
    folder_bar_.set_folder(std::move(name), std::move(parent));
}

void SearchPanel::restore_from_tab(const app_state::TabInfo& tab, const std::string& folder) {
    show_folder(folder);
    const bool searching = !blank(tab.find_query_shown);
    const HandedOver now{tab.find_request_id, tab.find_query_shown, tab.find_conditions,
                         tab.find_results.size()};
    // The tab's results only grow while its search stays the same; anything else refills the list.
    const bool same_search = handed_ && searching && result_list_.searching() &&
                             handed_->request == now.request && handed_->query == now.query &&
                             handed_->conditions == now.conditions && handed_->count <= now.count &&
                             result_list_.conditions() == now.conditions;
    // handed_ is read only when same_search holds, which also proves it is set. With 3 files
    // handed over and 5 in the tab, only indexes 3 and 4 are appended; if the list refuses them,
    // everything is set again.
    if (!same_search || !result_list_.append_results(list_records(tab.find_results, handed_->count)))
        result_list_.set_results(list_records(tab.find_results), searching, tab.find_conditions);
    handed_ = now;
}

// Tries the root of the tab's last search, then the session's folder, then the explorer path; the
// result is empty without an active tab or when all three are empty.
std::string SearchPanel::active_tab_folder() const {
    const auto& state = model();
    const auto* w = state.find_window(window_);
    const auto* tab = w ? w->active_tab_info() : nullptr;
    if (!tab) return {};
    std::string folder = tab->find_root_path;
    if (folder.empty()) {
        if (auto id = state.active_session_id_for_window(window_))
            folder = state.session_viewing_or_working_path(*id);
    }
    if (folder.empty()) folder = tab->explorer_path;
    return folder;
}

void SearchPanel::restore_from_active_tab() {
    const auto* w = model().find_window(window_);
    const auto* tab = w ? w->active_tab_info() : nullptr;
    if (!tab) return;
    // A chosen folder the tab's search has recorded is the tab's from now on.
    if (chosen_folder_ && tab->find_root_path == *chosen_folder_) chosen_folder_.reset();
    // The choice keeps winning over the tab's older search root until the two paths match exactly,
    // so results arriving in between do not switch the folder back.
    restore_from_tab(*tab, chosen_folder_ ? *chosen_folder_ : active_tab_folder());
}

void SearchPanel::show_search_folder() {
    show_folder(chosen_folder_ ? *chosen_folder_ : active_tab_folder());
}

void SearchPanel::on_search(const SearchRequest& request) {
    const auto session = model().active_session_id_for_window(window_);
    if (!session) return;
    // Forgets what was handed over, so the next results from the tab refill the list instead of
    // being appended.
    handed_.reset();
    // A query of only whitespace ends the search: the tab's results are asked to be cleared and
    // the list leaves its searching state.
    if (blank(request.query)) {
        post_ui(app_state::ui_message::ClearFindFiles{window_, *session});
        result_list_.set_results({}, false, {});
        return;
    }
    // The folder is read now, not when the panel last showed: the session's shell may have moved since.
    show_search_folder();
    const SearchConditions conditions{request.query, request.case_sensitive, request.whole_word,
                                      request.use_regex};
    post_ui(app_state::ui_message::RequestFindFiles{window_, *session, *search_folder_path_, request.query,
                                                    request.include, request.exclude, request.case_sensitive,
                                                    request.whole_word, request.use_regex});
    // Empties the list at once but marks it as searching with the new conditions, which
    // restore_from_tab later compares with the tab's.
    result_list_.set_results({}, true, conditions);
}

// The early return matters: a second call would reset an AI view already in use.
void SearchPanel::enter_ai() {
    if (ai_active_) return;
    ai_active_ = true;
    ai_panel_.reset();
    relayout();
    invalidate();
}

void SearchPanel::leave_ai() {
    if (!ai_active_) return;
    ai_active_ = false;
    relayout();
    invalidate();
}

void SearchPanel::save_state(fw::SessionPersistState& s) {
    s.set(std::string(kAiActive), ai_active_);
    for (UIComponent* c : children())
        c->save_state(s);
}

void SearchPanel::restore_state(const fw::SessionPersistState& s) {
    if (s.get_bool(kAiActive).value_or(false) && !ai_active_) enter_ai();
    // Must come before restoring from the tab, or a folder chosen in the previous session would
    // override this one's.
    chosen_folder_.reset();
    restore_from_active_tab();
    for (UIComponent* c : children())
        c->restore_state(s);
    // Runs after the children have restored, since the box's height depends on which of its rows
    // are shown.
    relayout();
}

// Re-reads the tab and stops the event here; other events take the base class's route.
void SearchPanel::handle_event(UIEvent& event) {
    if (holds<model_event::FindResultsChanged>(event)) {
        restore_from_active_tab();
        event.consumed = true;
        return;
    }
    UIComponent::handle_event(event);
}

void SearchPanel::relayout() {
    arrange(frame());
}

// Empty rects keep the hidden children from matching the frame tests in the mouse handlers. In the
// search view the list starts 28 below the box height: 24 for the bar and a gap of 4. A panel 500
// high with a box of 60 puts the list at 88 with height 412.
void SearchPanel::arrange(const Rect& rect) {
    set_frame(rect);
    if (ai_active_) {
        ai_panel_.arrange(rect);
        folder_bar_.arrange(Rect{});
        search_box_.arrange(Rect{});
        result_list_.arrange(Rect{});
        return;
    }
    ai_panel_.arrange(Rect{});
    folder_bar_.arrange(Rect{rect.x, rect.y, rect.w, 24});
    const std::int32_t box_h = search_box_.content_height();
    search_box_.arrange(Rect{rect.x, rect.y + 24, rect.w, box_h});
    result_list_.arrange(Rect{rect.x, rect.y + box_h + 28, rect.w, std::max(rect.h - box_h - 28, 0)});
}

void SearchPanel::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (visible() && !f.is_empty()) {
        ctx.push_clip(f);
        ctx.fill_rect(f, colors().bg);
        if (ai_active_) {
            ai_panel_.paint(ctx);
        } else {
            folder_bar_.paint(ctx);
            search_box_.paint(ctx);
            result_list_.paint(ctx);
        }
        ctx.pop_clip();
    }
    // Reached for a hidden or empty panel too, where nothing is drawn.
    widgets::finish_paint(*this);
}

EventResult SearchPanel::on_mouse_down(const MouseEvent& e) {
    if (!usable()) return EventResult::Bubble;
    if (ai_active_) return ai_panel_.on_mouse_down(e);
    if (search_box_.frame().contains(e.x, e.y)) return search_box_.on_mouse_down(e);
    if (result_list_.frame().contains(e.x, e.y)) return result_list_.on_mouse_down(e);
    return EventResult::Bubble;
}

EventResult SearchPanel::on_mouse_up(const MouseEvent& e) {
    if (!usable()) return EventResult::Bubble;
    if (ai_active_) return ai_panel_.on_mouse_up(e);
    // A pending file drag gets the release wherever the pointer is, so it can end outside the
    // list.
    if (result_list_.is_file_drag_pending()) return result_list_.on_mouse_up(e);
    if (search_box_.frame().contains(e.x, e.y)) {
        const std::int32_t before = search_box_.content_height();
        const auto r = search_box_.on_mouse_up(e);
        // A click may show or hide a row of the box; the changed height moves the list, so the
        // panel is laid out again.
        if (search_box_.content_height() != before) {
            relayout();
            invalidate();
        }
        return r;
    }
    if (result_list_.frame().contains(e.x, e.y)) return result_list_.on_mouse_up(e);
    return EventResult::Bubble;
}

EventResult SearchPanel::on_mouse_move(const MouseEvent& e) {
    if (!usable()) return EventResult::Bubble;
    if (ai_active_) return ai_panel_.on_mouse_move(e);
    if (result_list_.is_file_drag_pending()) return result_list_.on_mouse_move(e);
    if (search_box_.frame().contains(e.x, e.y)) return search_box_.on_mouse_move(e);
    // Here the pointer is outside the box, so its hover state is told to end before the list is
    // tried.
    search_box_.on_mouse_leave();
    if (result_list_.frame().contains(e.x, e.y)) return result_list_.on_mouse_move(e);
    result_list_.on_mouse_leave();
    return EventResult::Bubble;
}

void SearchPanel::on_mouse_leave() {
    if (ai_active_) {
        ai_panel_.on_mouse_leave();
        return;
    }
    search_box_.on_mouse_leave();
    result_list_.on_mouse_leave();
}

// Only the list takes the wheel in the search view; over the bar or the box it bubbles up.
EventResult SearchPanel::on_mouse_wheel(const WheelEvent& e) {
    if (!usable()) return EventResult::Bubble;
    if (ai_active_) return ai_panel_.on_mouse_wheel(e);
    if (result_list_.frame().contains(e.x, e.y)) return result_list_.on_mouse_wheel(e);
    return EventResult::Bubble;
}

}  // namespace quarn::app::ui::search
