#pragma once
// The sidebar's find-in-files tab: a folder bar naming the searched folder, the query box and the
// results grouped by file; the same panel switches to the AI search view. The query, filters and
// toggles are kept per session; the results follow the active tab of the window.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/ui/ai_search/ai_search_panel.hpp"
#include "app/ui/search/search_box.hpp"
#include "app/ui/search/search_folder_bar.hpp"
#include "app/ui/search/search_result_list.hpp"

namespace quarn::app::ui::search {

class SearchPanel : public UIComponent, public Ticking {
public:
    explicit SearchPanel(WindowId window);

    // The folder the user chose to search in ("Search in Folder"); fills the folder bar (an empty path
    // leaves it as it is). The next search runs there.
    void set_search_folder_path(const std::string& path);
    const std::string& search_folder_path() const { return *search_folder_path_; }
    void set_folder(std::string name, std::string parent);
    // Folder and results from a tab record.
    void restore_from_tab(const app_state::TabInfo& tab, const std::string& folder);
    // From the window's active tab, with the folder its last search used (else its session's).
    void restore_from_active_tab();
    // The folder bar names the folder the next search runs in: the chosen one, else the one the active
    // tab's last search used, else the active session's folder as it is now.
    void show_search_folder();
    void relayout();

    void enter_ai();
    void leave_ai();
    bool ai_active() const { return ai_active_; }

    SearchBox& search_box() { return search_box_; }
    SearchResultList& result_list() { return result_list_; }
    SearchFolderBar& folder_bar() { return folder_bar_; }
    AiSearchPanel& ai_panel() { return ai_panel_; }
    std::optional<TimePoint> tick(TimePoint now) override { return ai_panel_.tick(now); }

    void register_children() override;
    void save_state(fw::SessionPersistState& s) override;
    void restore_state(const fw::SessionPersistState& s) override;
    void handle_event(UIEvent& event) override;
    Size measure(const Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const Rect& rect) override;
    void paint(DrawContext& ctx) override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    void on_mouse_leave() override;
    EventResult on_mouse_wheel(const WheelEvent& e) override;

private:
    void on_search(const SearchRequest& request);
    void show_folder(const std::string& path);
    std::string active_tab_folder() const;

    // What the list holds of the tab's results: later chunks of the same search add only their files.
    struct HandedOver {
        std::optional<std::string> request;
        std::string query;
        SearchConditions conditions;
        std::size_t count = 0;
    };

    WindowId window_;
    std::optional<HandedOver> handed_;
    SearchResultList result_list_;
    SearchFolderBar folder_bar_;
    std::shared_ptr<std::string> search_folder_path_ = std::make_shared<std::string>();
    // Chosen for the next search, until that search records it in the tab or the session changes.
    std::optional<std::string> chosen_folder_;
    AiSearchPanel ai_panel_;
    SearchBox search_box_;
    bool ai_active_ = false;
};

}  // namespace quarn::app::ui::search
