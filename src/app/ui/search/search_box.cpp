/*
 * Holds a search form: a query with three match toggles, and a replace row and filter inputs that
 * can be hidden. Edits to the query and presses of the match toggles end in submit_search, which
 * gathers the fields into a SearchRequest for on_search_. Positions follow from the frame, the
 * inputs' preferred heights and the two visibility flags, and layout_children applies them, so it
 * must run after a change to these. Editing the query or the replacement also calls
 * on_layout_changed_, since a multi-line input can change the box's height. Mouse events find
 * their target by the frames set in that layout.
 */
#include "app/ui/search/search_box.hpp"

#include <algorithm>

#include "ui/session_persist_state.hpp"

namespace quarn::app::ui::search {
namespace {

constexpr std::string_view kCaseIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="14" height="14" viewBox="0 0 14 14" fill="none" stroke="currentColor" stroke-width="1.2" stroke-linecap="round" stroke-linejoin="round"><path d="M1.5 11l3-8 3 8M2.6 8.2h3.8"/><circle cx="10.3" cy="9" r="2"/><path d="M12.3 7v4"/></svg>)";
constexpr std::string_view kWordIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="14" height="14" viewBox="0 0 14 14" fill="none" stroke="currentColor" stroke-width="1.2" stroke-linecap="round"><circle cx="4.5" cy="7" r="2"/><path d="M6.5 5v4M8.5 3v6"/><circle cx="10.5" cy="7" r="2"/><path d="M1 11.5v1h12v-1"/></svg>)";
constexpr std::string_view kRegexIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="14" height="14" viewBox="0 0 14 14" fill="none" stroke="currentColor" stroke-width="1.2" stroke-linecap="round"><path d="M10 1.5v6M7.4 3l5.2 3M7.4 6l5.2-3"/><rect x="2" y="9.5" width="3" height="3" fill="currentColor"/></svg>)";
constexpr std::string_view kReplaceToggleIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="14" height="14" viewBox="0 0 14 14" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linecap="round" stroke-linejoin="round"><path d="M5 3.5l3.5 3.5L5 10.5"/></svg>)";
constexpr std::string_view kReplaceOneIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="14" height="14" viewBox="0 0 14 14" fill="none" stroke="currentColor" stroke-width="1.2" stroke-linecap="round" stroke-linejoin="round"><path d="M2 4h6M6 2l2 2-2 2"/><rect x="7" y="8" width="5" height="4" rx="1"/></svg>)";
constexpr std::string_view kReplaceAllIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="14" height="14" viewBox="0 0 14 14" fill="none" stroke="currentColor" stroke-width="1.2" stroke-linecap="round" stroke-linejoin="round"><path d="M2 3h6M6 1l2 2-2 2"/><rect x="2" y="7" width="4" height="5" rx="1"/><rect x="8" y="7" width="4" height="5" rx="1"/></svg>)";
constexpr std::string_view kFiltersIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="12" height="12" viewBox="0 0 12 12" fill="currentColor"><circle cx="2.5" cy="6" r="1.2"/><circle cx="6" cy="6" r="1.2"/><circle cx="9.5" cy="6" r="1.2"/></svg>)";

// save_state and restore_state share these keys; a renamed key leaves values saved under the old
// one unread.
constexpr std::string_view kQuery = "search_box.query";
constexpr std::string_view kInclude = "search_box.include";
constexpr std::string_view kExclude = "search_box.exclude";
constexpr std::string_view kCaseSensitive = "search_box.case_sensitive";
constexpr std::string_view kWholeWord = "search_box.whole_word";
constexpr std::string_view kUseRegex = "search_box.use_regex";
constexpr std::string_view kReplaceVisible = "search_box.replace_visible";
constexpr std::string_view kFiltersVisible = "search_box.filters_visible";

}  // namespace

SearchBox::SearchBox()
    : case_btn_(kCaseIcon, 14, false),
      word_btn_(kWordIcon, 14, false),
      regex_btn_(kRegexIcon, 14, false),
      replace_toggle_btn_(kReplaceToggleIcon, 14, true),
      replace_one_btn_(kReplaceOneIcon, 14, true),
      replace_all_btn_(kReplaceAllIcon, 14, true),
      filters_toggle_btn_(kFiltersIcon, 12, true) {
    search_input_.set_placeholder_key("search.placeholder");
    // Multi-line inputs can grow with their text, up to 6 visible lines, which is why row
    // positions are computed and not fixed.
    search_input_.set_multiline();
    search_input_.set_max_visible_lines(6);
    search_input_.set_padding(8, 3, 70, 3);
    replace_input_.set_placeholder_key("search.replace_placeholder");
    replace_input_.set_multiline();
    replace_input_.set_max_visible_lines(6);
    include_input_.set_placeholder_key("search.include_placeholder");
    exclude_input_.set_placeholder_key("search.exclude_placeholder");
    case_btn_.set_toggle_tooltip_key("search.match_case");
    word_btn_.set_toggle_tooltip_key("search.match_whole_word");
    regex_btn_.set_toggle_tooltip_key("search.use_regex");
    replace_toggle_btn_.set_toggle_tooltip_key("search.toggle_replace");
    replace_one_btn_.set_tooltip_key("search.replace_one");
    replace_all_btn_.set_tooltip_key("search.replace_all");
    filters_toggle_btn_.set_toggle_tooltip_key("search.toggle_filters");
}

void SearchBox::register_children() {
    for (UIComponent* c : std::initializer_list<UIComponent*>{
             &case_btn_, &word_btn_, &regex_btn_, &replace_toggle_btn_, &replace_one_btn_, &replace_all_btn_,
             &filters_toggle_btn_, &search_input_, &replace_input_, &include_input_, &exclude_input_}) {
        register_child(c);
        c->register_children();
    }
    search_input_.on_submit = [this] { submit_search(); };
    // Enter searches and leaves the query as it is; Shift+Enter still breaks a line of a long query.
    search_input_.key_down_filter = [this](const fw::KeyEvent& e) {
        // Both Enter keys search. With Shift or Alt the key bubbles on; Ctrl isn't tested, so
        // Ctrl+Enter searches as well.
        const bool enter = e.key.key == fw::Key::Enter || e.key.key == fw::Key::NumpadEnter;
        if (!enter || e.modifiers.shift() || e.modifiers.alt()) return fw::EventResult::Bubble;
        submit_search();
        return fw::EventResult::Consume;
    };
    // Layout comes first, since an added or removed line moves the rows below; on_layout_changed_
    // runs last, when the new heights are in place.
    search_input_.on_change = [this] {
        layout_children();
        submit_search();
        invalidate();
        if (on_layout_changed_) on_layout_changed_();
    };
    // Same relayout as for the query but no search, because the request doesn't carry the
    // replacement text.
    replace_input_.on_change = [this] {
        layout_children();
        invalidate();
        if (on_layout_changed_) on_layout_changed_();
    };
}

// Reads the include and exclude texts even while their inputs are hidden, so hiding the filters
// doesn't lift them.
SearchRequest SearchBox::current_request() const {
    return SearchRequest{search_input_.text(),  include_input_.text(), exclude_input_.text(),
                         case_btn_.is_active(), word_btn_.is_active(), regex_btn_.is_active()};
}

void SearchBox::submit_search() {
    if (on_search_) on_search_(current_request());
}

// Flag, button look and layout change together; a flag set alone would leave the row with its old
// frames.
void SearchBox::set_replace_visible(bool v) {
    replace_visible_ = v;
    replace_toggle_btn_.set_active(v);
    layout_children();
    invalidate();
}

void SearchBox::set_filters_visible(bool v) {
    filters_visible_ = v;
    filters_toggle_btn_.set_active(v);
    layout_children();
    invalidate();
}

// ---- geometry ------------------------------------------------------------------------------------------

std::int32_t SearchBox::search_input_h() const {
    // An input of one short line still gets 24, the height the filter inputs have.
    return std::max(search_input_.preferred_height(), 24);
}

std::int32_t SearchBox::replace_input_h() const {
    return std::max(replace_input_.preferred_height(), 24);
}

// layout_children places the rows from these same heights and flags, so the total must be kept in
// step with it.
std::int32_t SearchBox::content_height() const {
    return search_box_content_height(search_input_h(), replace_input_h(), replace_visible_, filters_visible_);
}

Rect SearchBox::search_input_rect() const {
    const Rect f = frame();
    // The 40 is 8 at the left, then 4, a 20 wide replace toggle and 8 at the right. At width 300
    // the input runs from 8 to 268 and the toggle from 272 to 292; a frame narrower than 40 gives
    // width 0, not a negative one.
    return Rect{f.x + 8, f.y + 4, std::max(f.w - 40, 0), search_input_h()};
}

// k counts from the right: 0, 1 and 2 start 24, 46 and 68 before the input's right edge, and with
// a width of 18 they stand 4 apart. The 70 in the search input's padding covers those 68, so the
// query doesn't run under the toggles.
std::int32_t SearchBox::search_inline_btn_x(std::int32_t k) const {
    return search_input_rect().right() - 22 * k - 24;
}

std::int32_t SearchBox::replace_row_y() const {
    // The input begins 4 below the frame's top, which leaves 4 of the 8 as the gap between the
    // rows.
    return frame().y + search_input_h() + 8;
}

Rect SearchBox::replace_input_rect() const {
    const Rect f = frame();
    // 64 is 8 at both sides plus two 20 wide buttons, each with 4 before it.
    return Rect{f.x + 8, replace_row_y(), std::max(f.w - 64, 0), replace_input_h()};
}

Rect SearchBox::replace_one_btn_rect() const {
    const Rect r = replace_input_rect();
    // Centres the button in the row: an input 24 high gives an offset of 2, one 60 high gives 20.
    return Rect{r.right() + 4, replace_row_y() + (replace_input_h() - 20) / 2, 20, 20};
}

// With the replace row hidden the filter row takes its place. For inputs 24 high in a frame at y 0
// it starts at 32, or at 32 + 24 + 4 = 60 when the replace row is shown.
std::int32_t SearchBox::filter_btn_y() const {
    return replace_visible_ ? replace_row_y() + replace_input_h() + 4 : frame().y + search_input_h() + 8;
}

// Must equal the include input's y in layout_children, which writes the same 28 out itself.
std::int32_t SearchBox::include_y() const {
    return filter_btn_y() + 28;
}

void SearchBox::layout_children() {
    const Rect f = frame();
    const std::int32_t h = search_input_h();
    const Rect input = search_input_rect();
    search_input_.arrange(input);
    const std::int32_t toggle_y = input.y + (h - 18) / 2;
    case_btn_.arrange(Rect{search_inline_btn_x(2), toggle_y, 18, 18});
    word_btn_.arrange(Rect{search_inline_btn_x(1), toggle_y, 18, 18});
    regex_btn_.arrange(Rect{search_inline_btn_x(0), toggle_y, 18, 18});
    // The added 4 is the input's offset from the frame's top; without it the button would sit 4
    // above the input's middle.
    replace_toggle_btn_.arrange(Rect{input.right() + 4, f.y + (h - 20) / 2 + 4, 20, 20});
    if (replace_visible_) {
        replace_input_.arrange(replace_input_rect());
        const Rect one = replace_one_btn_rect();
        replace_one_btn_.arrange(one);
        replace_all_btn_.arrange(Rect{one.right() + 4, one.y, 20, 20});
    } else {
        // Empty frames keep a hidden row from holding its last place; mouse lookup checks the
        // flags as well.
        replace_input_.arrange(Rect{});
        replace_one_btn_.arrange(Rect{});
        replace_all_btn_.arrange(Rect{});
    }
    const std::int32_t fy = filter_btn_y();
    filters_toggle_btn_.arrange(Rect{f.x + 8, fy + 2, 20, 20});
    if (filters_visible_) {
        include_input_.arrange(Rect{f.x + 8, fy + 28, f.w - 16, 24});
        exclude_input_.arrange(Rect{f.x + 8, fy + 56, f.w - 16, 24});
    } else {
        include_input_.arrange(Rect{});
        exclude_input_.arrange(Rect{});
    }
    // Runs after arrange, because a taller or shorter input changes how far its text can scroll.
    search_input_.clamp_scroll_offsets();
    if (replace_visible_) replace_input_.clamp_scroll_offsets();
}

void SearchBox::arrange(const Rect& rect) {
    // The geometry helpers read frame(), so it has to be set before the layout.
    set_frame(rect);
    layout_children();
}

void SearchBox::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (visible() && !f.is_empty()) {
        search_input_.paint(ctx);
        case_btn_.paint(ctx);
        word_btn_.paint(ctx);
        regex_btn_.paint(ctx);
        replace_toggle_btn_.paint(ctx);
        if (replace_visible_) {
            replace_input_.paint(ctx);
            replace_one_btn_.paint(ctx);
            replace_all_btn_.paint(ctx);
        }
        filters_toggle_btn_.paint(ctx);
        if (filters_visible_) {
            include_input_.paint(ctx);
            exclude_input_.paint(ctx);
        }
    }
    widgets::finish_paint(*this);
}

// ---- state -----------------------------------------------------------------------------------------

void SearchBox::save_state(fw::SessionPersistState& s) {
    s.set(std::string(kQuery), boost::json::value(search_input_.text()));
    s.set(std::string(kInclude), boost::json::value(include_input_.text()));
    s.set(std::string(kExclude), boost::json::value(exclude_input_.text()));
    s.set(std::string(kCaseSensitive), case_btn_.is_active());
    s.set(std::string(kWholeWord), word_btn_.is_active());
    s.set(std::string(kUseRegex), regex_btn_.is_active());
    s.set(std::string(kReplaceVisible), replace_visible_);
    s.set(std::string(kFiltersVisible), filters_visible_);
}

void SearchBox::restore_state(const fw::SessionPersistState& s) {
    // A key that is absent leaves the current value. The two visibility flags are written
    // directly, not through their setters, so one layout at the end covers all the restored
    // values.
    if (auto v = s.get_str(kQuery)) search_input_.set_value(*v);
    if (auto v = s.get_str(kInclude)) include_input_.set_value(*v);
    if (auto v = s.get_str(kExclude)) exclude_input_.set_value(*v);
    if (auto v = s.get_bool(kCaseSensitive)) case_btn_.set_active(*v);
    if (auto v = s.get_bool(kWholeWord)) word_btn_.set_active(*v);
    if (auto v = s.get_bool(kUseRegex)) regex_btn_.set_active(*v);
    if (auto v = s.get_bool(kReplaceVisible)) replace_visible_ = *v;
    if (auto v = s.get_bool(kFiltersVisible)) filters_visible_ = *v;
    replace_toggle_btn_.set_active(replace_visible_);
    filters_toggle_btn_.set_active(filters_visible_);
    layout_children();
    invalidate();
}

// ---- mouse -----------------------------------------------------------------------------------------

widgets::TextInput* SearchBox::input_at(std::int32_t x, std::int32_t y) {
    if (search_input_.frame().contains(x, y)) return &search_input_;
    if (replace_visible_ && replace_input_.frame().contains(x, y)) return &replace_input_;
    if (filters_visible_ && include_input_.frame().contains(x, y)) return &include_input_;
    if (filters_visible_ && exclude_input_.frame().contains(x, y)) return &exclude_input_;
    return nullptr;
}

// The replace buttons are looked up only while their row is shown. Callers ask here before
// input_at, because the match toggles lie inside the search input's frame and the input would take
// the press.
ToggleIconButton* SearchBox::toggle_at(std::int32_t x, std::int32_t y) {
    for (ToggleIconButton* b :
         {&case_btn_, &word_btn_, &regex_btn_, &replace_toggle_btn_, &filters_toggle_btn_})
        if (b->frame().contains(x, y)) return b;
    if (replace_visible_) {
        for (ToggleIconButton* b : {&replace_one_btn_, &replace_all_btn_})
            if (b->frame().contains(x, y)) return b;
    }
    return nullptr;
}

EventResult SearchBox::on_mouse_down(const MouseEvent& e) {
    // The press is only swallowed; on_mouse_up does the work.
    if (toggle_at(e.x, e.y)) return EventResult::Consume;
    if (auto* input = input_at(e.x, e.y)) return input->on_mouse_down(e);
    return EventResult::Bubble;
}

EventResult SearchBox::on_mouse_up(const MouseEvent& e) {
    if (auto* b = toggle_at(e.x, e.y)) {
        if (b == &case_btn_ || b == &word_btn_ || b == &regex_btn_) {
            // The match toggles change the request, so a search follows; showing or hiding a row
            // doesn't.
            b->set_active(!b->is_active());
            submit_search();
        } else if (b == &replace_toggle_btn_) {
            set_replace_visible(!replace_visible_);
        } else if (b == &filters_toggle_btn_) {
            set_filters_visible(!filters_visible_);
        } else {
            // Replace and Replace All: the button's own look only; no file is changed.
            b->click();
        }
        return EventResult::Consume;
    }
    if (auto* input = input_at(e.x, e.y)) return input->on_mouse_up(e);
    return EventResult::Bubble;
}

EventResult SearchBox::on_mouse_move(const MouseEvent& e) {
    // Sets each state both ways, so the button just left loses its highlight.
    for (ToggleIconButton* b :
         {&case_btn_, &word_btn_, &regex_btn_, &replace_toggle_btn_, &filters_toggle_btn_})
        b->set_hover(b->frame().contains(e.x, e.y));
    if (auto* input = input_at(e.x, e.y)) return input->on_mouse_move(e);
    return EventResult::Consume;
}

void SearchBox::on_mouse_leave() {
    for (ToggleIconButton* b :
         {&case_btn_, &word_btn_, &regex_btn_, &replace_toggle_btn_, &filters_toggle_btn_})
        b->set_hover(false);
}

}  // namespace quarn::app::ui::search
