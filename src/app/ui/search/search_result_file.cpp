/*
 * Paints one file's group of search results and turns mouse input on it into folding, opening a
 * line, dragging and a context menu. The free functions hold the parts without a widget: highlight
 * splitting, path joining and path cutting. update() stores a result and marks the layout stale;
 * the next paint_rows() calls rebuild_layout(), which compiles the regex and measures the header,
 * while line_segments() fills one slot per line when asked. Hit tests work on the frame set by
 * arrange(), in steps of kRowHeight. Text is measured and drawn after lossy conversion, whereas
 * the clipboard, drags and opening use the stored path.
 */
#include "app/ui/search/search_result_file.hpp"

#include <algorithm>

#include "app/i18n/i18n.hpp"
#include "app/platform/desktop.hpp"
#include "app/ui/post.hpp"
#include "app/widgets/clipboard.hpp"
#include "core/utf8.hpp"
#include "ui/utf8.hpp"

namespace quarn::app::ui::search {
namespace {

constexpr std::string_view kChevronDown =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="12" height="12" viewBox="0 0 12 12" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round"><path d="M3 4.5l3 3 3-3"/></svg>)";
constexpr std::string_view kChevronRight =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="12" height="12" viewBox="0 0 12 12" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round"><path d="M4.5 3l3 3-3 3"/></svg>)";
constexpr std::string_view kFileIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="14" height="14" viewBox="0 0 14 14" fill="none" stroke="currentColor" stroke-width="1.2" stroke-linejoin="round"><path d="M3 1.5h5l3 3v8H3z"/><path d="M8 1.5v3h3"/></svg>)";
constexpr std::string_view kCopyIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="14" height="14" viewBox="0 0 14 14" fill="none" stroke="currentColor" stroke-width="1.2"><rect x="4.5" y="4.5" width="7" height="8" rx="1"/><path d="M2.5 9.5v-7a1 1 0 0 1 1-1h5"/></svg>)";
constexpr std::string_view kRevealIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="14" height="14" viewBox="0 0 14 14" fill="none" stroke="currentColor" stroke-width="1.2" stroke-linejoin="round"><path d="M1.5 3.5h4l1 1.5h6v6.5h-11z"/></svg>)";

constexpr std::string_view kOpenMarker = "<search>";
constexpr std::string_view kCloseMarker = "</search>";

// Floors a byte offset to a UTF-8 character boundary.
std::size_t floor_boundary(std::string_view s, std::size_t at) {
    // Bytes of the form 10xxxxxx continue a character, so the loop walks back to its lead byte. In
    // a text that starts with a two-byte character, offset 1 becomes 0. An offset at or past the
    // end becomes the size.
    at = std::min(at, s.size());
    while (at > 0 && at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80)
        --at;
    return at;
}

// Moves at least one byte unless already at the end, so loops that step with it finish even on
// stray continuation bytes.
std::size_t next_boundary(std::string_view s, std::size_t at) {
    if (at >= s.size()) return s.size();
    ++at;
    while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80)
        ++at;
    return at;
}

// The search resumes where the marker was cut out, so text before that point is not scanned again.
// The marker must not be empty: an empty one would be found forever.
void remove_all(std::string& text, std::string_view marker) {
    std::size_t at = 0;
    while ((at = text.find(marker, at)) != std::string::npos)
        text.erase(at, marker.size());
}

// Mixes each channel by share and returns an opaque colour. Adding 0.5 before the cast rounds to
// nearest: 100 under 200 at share 0.3 gives 70 + 60 = 130.
Color blend(Color under, Color over, float over_share) {
    auto mix = [&](std::uint8_t a, std::uint8_t b) {
        const float v = static_cast<float>(a) * (1.0f - over_share) + static_cast<float>(b) * over_share;
        return static_cast<std::uint8_t>(std::min(255.0f, v + 0.5f));
    };
    return Color::rgba(mix(under.r(), over.r()), mix(under.g(), over.g()), mix(under.b(), over.b()), 255);
}

}  // namespace

// A missing pattern and a failed compile both end as nullopt, which callers hand to
// split_highlights as a null pointer, so the line still shows as plain text.
std::optional<common::Regex> highlight_regex(const SearchConditions& conditions) {
    auto pattern = common::highlight_pattern(conditions.query, conditions.whole_word, conditions.use_regex);
    if (!pattern) return std::nullopt;
    auto compiled = common::Regex::compile(*pattern, {.case_sensitive = conditions.case_sensitive});
    if (!compiled) return std::nullopt;
    return std::move(*compiled);
}

std::string shown_line_text(std::string_view line) {
    // Cut before anything else, with room for markers that may be removed.
    std::string text(line.substr(0, kMaxShownLineBytes + 64));
    // The 64 spare bytes hold three pairs of markers (17 bytes a pair), so a line with a few
    // markers still fills the limit once they are gone. Conversion comes after the first cut
    // because that cut may split a character.
    remove_all(text, kOpenMarker);
    remove_all(text, kCloseMarker);
    text = core::lossy_utf8(text);
    // Replacing bad bytes can lengthen the text, hence a second cut. If byte 4096 lies inside a
    // character, the cut moves back to where that character starts.
    if (text.size() > kMaxShownLineBytes) text.resize(floor_boundary(text, kMaxShownLineBytes));
    return text;
}

// plain_from marks the end of the last highlighted piece and from the place of the next search.
// For "a foo b" and the expression foo, the match is [2, 5), which gives "a " plain, "foo"
// highlighted and " b" plain from the final push.
std::vector<HighlightSegment> split_highlights(std::string_view text, const common::Regex* regex) {
    std::vector<HighlightSegment> out;
    auto push = [&](std::string_view piece, bool highlighted) {
        if (!piece.empty()) out.push_back({std::string(piece), highlighted});
    };
    if (!regex) {
        push(text, false);
        return out;
    }
    std::size_t plain_from = 0;
    std::size_t from = 0;
    while (from <= text.size()) {
        // The result has two levels: an empty outer value means the search was stopped, an empty
        // inner one means there is no further match.
        auto found = regex->find(text, from);
        if (!found) {
            // Stopped by the match limit: the line shows without highlights.
            out.clear();
            push(text, false);
            return out;
        }
        if (!*found) break;
        const auto [start, end] = **found;
        if (end == start) {
            // An empty match highlights nothing; step one character past it.
            if (start >= text.size()) break;
            // plain_from stays put here, so the skipped characters join the next plain piece. With
            // x* on "abxx" the empty matches at 0 and 1 are stepped over, then [2, 4) yields "ab"
            // plain and "xx" highlighted.
            from = next_boundary(text, start);
            continue;
        }
        push(text.substr(plain_from, start - plain_from), false);
        push(text.substr(start, end - start), true);
        plain_from = from = end;
    }
    // substr throws for a start past the end, so the start is capped at the size. A match that
    // reaches the end leaves an empty tail, which push drops.
    push(text.substr(std::min(plain_from, text.size())), false);
    return out;
}

// Compiles the expression on every call; the widget avoids that by keeping regex_ and calling
// split_highlights itself. The pieces own their text, so they outlive the temporary line.
std::vector<HighlightSegment> highlight_segments(std::string_view line, const SearchConditions& conditions) {
    const auto regex = highlight_regex(conditions);
    return split_highlights(shown_line_text(line), regex ? &*regex : nullptr);
}

// With windows set, "C:\x" and "C:/x" are absolute, while "C:", "C:x" and a path with a single
// leading backslash count as relative. Without it only the first character matters.
bool is_absolute_session_path(std::string_view path, bool windows) {
    if (!windows) return path.starts_with('/');
    if (path.starts_with("\\\\")) return true;
    if (path.size() >= 3) {
        const char d = path[0];
        const bool letter = (d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z');
        return letter && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
    }
    return false;
}

std::string resolve_full_path(std::string_view path, std::string_view base, bool windows) {
    if (is_absolute_session_path(path, windows)) return std::string(path);
    // A blank base is none; a root folder ("/") trims to nothing but still is one.
    if (base.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::string(path);
    // Trailing separators go first so that exactly one stands between the parts. On Windows, base
    // "C:\proj\" and path "src/a.cpp" give "C:\proj\src\a.cpp"; elsewhere base "/" becomes empty
    // and the added separator restores the root.
    while (!base.empty() && (base.back() == '/' || base.back() == '\\'))
        base.remove_suffix(1);
    const char separator = windows ? '\\' : '/';
    std::string out(base);
    out += separator;
    for (char c : path)
        out += c == '/' ? separator : c;
    return out;
}

// Dropping a prefix of width p leaves ellipsis + whole - p pixels, which fits once p reaches need.
// With whole 200, ellipsis 10 and space 120, need is 90, so the tail takes at most 110. The
// prefixes must be in ascending order: the first hit then drops the least and leaves the longest
// tail that fits.
std::string truncate_path(std::string_view path, const PathWidths& widths, std::int32_t space) {
    if (space >= widths.whole) return std::string(path);
    if (space < widths.ellipsis) return {};
    const std::int32_t need = widths.ellipsis + widths.whole - space;
    for (const auto& [index, width] : widths.prefix) {
        // Indexes come from the measured text, so path must be that same text; the size check
        // keeps an index out of range from reaching substr.
        if (width >= need && index < path.size()) return "\u2026" + std::string(path.substr(index));
    }
    return "\u2026";
}

// ---- the group ----------------------------------------------------------------------------------------

SearchResultFile::SearchResultFile(WindowId window) : window_(window) {}

// The menu's callbacks capture this. The body runs before the members are destroyed, so a callback
// run during hide() would still find them alive.
SearchResultFile::~SearchResultFile() {
    if (context_menu_) context_menu_->hide();
}

void SearchResultFile::update(const SearchFileResult& result, const SearchConditions& conditions,
                              SharedOpenResult open) {
    // Taken before the early return below, because the handler may be a new one even when the
    // result is unchanged.
    on_open_result_ = std::move(open);
    // Every chunk of a search refills the whole list: a group whose file did not change keeps its cache.
    if (!layout_dirty_ && file_ == result.file && path_ == result.path && conditions_ == conditions &&
        matches_ == result.matches)
        return;
    file_ = result.file;
    path_ = result.path;
    matches_ = result.matches;
    match_count_ = result.matches.size();
    conditions_ = conditions;
    // A hovered row stays hovered across an update as long as that row still exists.
    if (hovered_line_ && *hovered_line_ >= matches_.size()) hovered_line_.reset();
    layout_dirty_ = true;
}

// The right and bottom edges are outside, so the pixel at f.y + 22 belongs to the first line row
// and not to the header.
bool SearchResultFile::hit_test_header(std::int32_t x, std::int32_t y) const {
    const Rect f = frame();
    return x >= f.x && x < f.right() && y >= f.y && y < f.y + kRowHeight;
}

std::optional<std::size_t> SearchResultFile::hit_test_line_idx(std::int32_t x, std::int32_t y) const {
    const Rect f = frame();
    // Excluding the header here also keeps the subtraction below from going negative before its
    // cast to an unsigned index.
    if (!expanded_ || !f.contains(x, y) || y < f.y + kRowHeight) return std::nullopt;
    // With the frame at y 100, the header covers 100 to 121, y 122 to 143 gives row 0 and y 144
    // gives row 1.
    const auto index = static_cast<std::size_t>((y - f.y - kRowHeight) / kRowHeight);
    if (index >= matches_.size()) return std::nullopt;
    return index;
}

// Picks the base in order: the active tab's find root if it is not blank, then the active
// session's path. With neither, the stored path is returned as it is. Computed on each call, so it
// follows the tab that is active at that moment.
std::string SearchResultFile::resolve_full_path() const {
    const auto& state = model();
    const bool windows = state.explorer_uses_windows_paths(window_);
    std::string base;
    const auto* w = state.find_window(window_);
    if (const auto* tab = w ? w->active_tab_info() : nullptr) {
        const auto& root = tab->find_root_path;
        if (root.find_first_not_of(" \t\r\n") != std::string::npos) base = root;
    }
    if (base.empty()) {
        if (auto id = state.active_session_id_for_window(window_))
            base = state.session_viewing_or_working_path(*id);
    }
    if (base.empty()) return path_;
    return search::resolve_full_path(path_, base, windows);
}

void SearchResultFile::show_file_context_menu(std::int32_t x, std::int32_t y) {
    // The copy made here also serves as the open flag: context_menu_open() and run_menu_action()
    // both look at it.
    context_target_ = path_;
    // Frees the menu of the previous opening, which close_context_menu() only hid. This must
    // therefore not run from inside a callback of that older menu.
    context_menu_ = std::make_unique<widgets::ContextMenu>();
    auto item = [](std::string id, std::string_view key, std::string_view icon) {
        widgets::MenuItem m(std::move(id), std::string(i18n::t(key)));
        m.icon = std::string(icon);
        return m;
    };
    // The ids must match the strings that run_menu_action() compares; an unknown id does nothing
    // there.
    context_menu_->add_item(item("copy_full_path", "file_menu.copy_full_path", kCopyIcon));
    context_menu_->add_item(item("copy_relative_path", "file_menu.copy_relative_path", kCopyIcon));
    context_menu_->add_item(item("reveal_in_file_explorer", "file_menu.reveal", kRevealIcon));
    context_menu_->set_selection_callback([this](const std::string& id) {
        // The action runs before the close, since closing clears the target and the action returns
        // at once without one.
        run_menu_action(id);
        close_context_menu();
    });
    context_menu_->set_dismiss_callback([this] { context_target_.reset(); });
    context_menu_->show(window_, x, y);
}

void SearchResultFile::run_menu_action(std::string_view id) {
    if (!context_target_) return;
    if (id == "copy_full_path") {
        widgets::set_clipboard_text(resolve_full_path());
    } else if (id == "copy_relative_path") {
        widgets::set_clipboard_text(*context_target_);
    } else if (id == "reveal_in_file_explorer") {
        (void)utils::reveal_in_file_explorer(resolve_full_path(), false);
    }
}

void SearchResultFile::close_context_menu() {
    // Clearing the target makes context_menu_open() false at once, although the menu object lives
    // on.
    context_target_.reset();
    // The menu may be the caller (its selection callback): hide now, free it with the next menu.
    if (context_menu_) context_menu_->hide();
}

// Does nothing while neither the content nor the font has changed, so painting can call it every
// time. Folding is not part of the cache: expanded_ changes the height but no measured width.
void SearchResultFile::rebuild_layout() {
    const std::string_view font = fw::ui_font();
    if (!layout_dirty_ && layout_font_ == font) return;
    layout_font_ = std::string(font);
    // Measured in a context of its own: the font changes of measuring stay out of the paint's commands.
    auto ctx = DrawContext::new_measuring();
    // Compiled once for the whole group and shared by its lines as their slots are filled.
    regex_ = highlight_regex(conditions_);
    // Every slot starts empty and there is one per match, so line numbers index both vectors
    // alike.
    line_segments_.assign(matches_.size(), std::nullopt);
    shown_name_ = core::lossy_utf8(file_);
    name_width_ = widgets::text_width(ctx, shown_name_, widgets::metrics().font_size);
    // The path's prefix widths by summing character widths: linear in the path's length.
    path_widths_ = PathWidths{};
    path_widths_.ellipsis = widgets::text_width(ctx, "\u2026", widgets::metrics().caption_font_size);
    // measure_text takes no font size, so the caption font has to be set before the loop.
    ctx.set_font(std::nullopt, widgets::metrics().caption_font_size, false);
    float sum = 0.0f;
    const std::string shown_path = core::lossy_utf8(path_);
    for (std::size_t at = 0; at < shown_path.size();) {
        const std::size_t next = next_boundary(shown_path, at);
        sum += ctx.measure_text(std::string_view(shown_path).substr(at, next - at)).width;
        at = next;
        // Stores the boundary after every character but the last. The sum stays a float and is
        // rounded per entry, so rounding errors do not add up: three characters of 6.4 give (1,
        // 7), (2, 13) and whole 20.
        if (at < shown_path.size()) path_widths_.prefix.emplace_back(at, widgets::ceil_i32(sum));
    }
    path_widths_.whole = widgets::ceil_i32(sum);
    // paint_rows() asks for a space of at least 1, so -1 matches no request and forces the next
    // cut to be made anew.
    truncated_path_ = {-1, {}};
    badge_width_ = badge_width_for(
        widgets::text_width(ctx, std::to_string(match_count_), widgets::metrics().caption_font_size));
    layout_dirty_ = false;
}

// Refreshes the layout first so that the slots and regex_ belong to the current matches. The
// reference points into the cache and holds until the next rebuild; a line past the end makes at()
// throw.
const SearchResultFile::MeasuredSegments& SearchResultFile::line_segments(std::size_t line) {
    rebuild_layout();
    auto& slot = line_segments_.at(line);
    if (!slot) {
        auto ctx = DrawContext::new_measuring();
        // Filled before the loop so that a line without pieces counts as done too and is not split
        // again at every paint.
        slot.emplace();
        for (auto& segment :
             split_highlights(shown_line_text(matches_[line].second), regex_ ? &*regex_ : nullptr)) {
            const std::int32_t w = widgets::text_width(ctx, segment.text, widgets::metrics().font_size);
            slot->emplace_back(std::move(segment), w);
        }
    }
    return *slot;
}

// Cuts the same lossy text that rebuild_layout() measured, because the prefix indexes refer to it.
// The layout must be current before the call, as it is in paint_rows().
const std::string& SearchResultFile::shown_path(std::int32_t space) {
    if (truncated_path_.first != space)
        truncated_path_ = {space, truncate_path(core::lossy_utf8(path_), path_widths_, space)};
    return truncated_path_.second;
}

void SearchResultFile::paint(DrawContext& ctx) {
    const Rect f = frame();
    paint_rows(ctx, f.y, f.bottom());
}

void SearchResultFile::paint_rows(DrawContext& ctx, std::int32_t clip_top, std::int32_t clip_bottom) {
    const Rect f = frame();
    if (!visible() || f.is_empty()) return;
    rebuild_layout();
    const auto& c = colors();
    const std::int32_t x = f.x, y = f.y, gw = f.w;
    // A group partly scrolled out skips its header when the band does not touch it.
    if (y + kRowHeight > clip_top && y < clip_bottom) {
        if (header_hovered_) ctx.fill_rect(Rect{x, y, gw, kRowHeight}, c.hover);
        ctx.draw_svg_tint(expanded_ ? kChevronDown : kChevronRight, Rect{x + 8, y + 5, 12, 12}, c.text_muted);
        ctx.draw_svg_tint(kFileIcon, Rect{x + 24, y + 4, 14, 14}, c.text_muted);
        const Rect badge{x + gw - badge_width_ - 8, y + 3, badge_width_, 16};
        ctx.fill_rounded_rect(badge, widgets::metrics().card_radius, c.active);
        ctx.set_font(std::nullopt, widgets::metrics().caption_font_size, false);
        ctx.set_text_color(c.text_muted);
        ctx.draw_text_ex(std::to_string(match_count_), badge, 1);
        // 54 is 42 for the space before the name, 4 between text and badge and 8 after the badge.
        // At width 300 with a badge of 16, room is 230; a name of 100 leaves the path 230 - 100 -
        // 4 = 126, from 146 to 272, and the badge starts at 276.
        const std::int32_t room = std::max(gw - badge_width_ - 54, 0);
        const std::int32_t shown = std::min(room, name_width_);
        ctx.push_clip(Rect{x + 42, y, shown, kRowHeight});
        ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
        ctx.set_text_color(c.text);
        // Drawn in a box of its full width while the clip cuts it, so a long name loses its end.
        ctx.draw_text_ex(shown_name_, Rect{x + 42, y, std::max(name_width_, 1), kRowHeight}, 0);
        ctx.pop_clip();
        const std::int32_t space = room - shown - 4;
        // A name that fills the room leaves a space of -4, and the path is left out.
        if (!path_.empty() && space >= 1) {
            const std::string& tail = shown_path(space);
            if (!tail.empty()) {
                const Rect r{x + 46 + shown, y, space, kRowHeight};
                ctx.push_clip(r);
                ctx.set_font(std::nullopt, widgets::metrics().caption_font_size, false);
                ctx.set_text_color(c.text_muted);
                ctx.draw_text_ex(tail, r, 0);
                ctx.pop_clip();
            }
        }
    }
    if (!expanded_) return;
    // Only the rows inside the visible band.
    const std::int32_t first_top = y + kRowHeight;
    // The division rounds down, so a row cut by the top edge is included. With first_top 22 and
    // clip_top 100, 78 / 22 gives row 3, which covers 88 to 110. The comparison keeps a negative
    // distance out of the unsigned cast.
    const std::size_t first =
        clip_top > first_top ? static_cast<std::size_t>((clip_top - first_top) / kRowHeight) : 0;
    const Color highlight_bg = blend(c.bg, c.accent, 0.3f);
    for (std::size_t i = first; i < matches_.size(); ++i) {
        const std::int32_t row_y = first_top + kRowHeight * static_cast<std::int32_t>(i);
        if (row_y >= clip_bottom) break;
        // An empty hovered_line_ equals no index, so nothing is tinted then.
        if (hovered_line_ == i) ctx.fill_rect(Rect{x, row_y, gw, kRowHeight}, c.hover);
        ctx.set_font(std::nullopt, widgets::metrics().caption_font_size, false);
        ctx.set_text_color(c.text_muted);
        ctx.draw_text_ex(std::to_string(matches_[i].first), Rect{x, row_y, 28, kRowHeight}, 2);
        const Rect text_clip{x + 36, row_y, std::max(gw - 36, 0), kRowHeight};
        ctx.push_clip(text_clip);
        ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
        std::int32_t sx = x + 36;
        for (const auto& [segment, width] : line_segments(i)) {
            // Pieces beyond the right edge are not drawn, however many matches the line has.
            if (sx >= text_clip.right()) break;
            if (segment.highlighted) {
                ctx.fill_rounded_rect(Rect{sx, row_y + 2, width + 2, 18}, widgets::metrics().thumb_radius,
                                      highlight_bg);
                ctx.set_text_color(c.accent);
            } else {
                ctx.set_text_color(c.text_secondary);
            }
            ctx.draw_text_ex(segment.text, Rect{sx, row_y, std::max(width, 1), kRowHeight}, 0);
            // Advances by the measured width, not by the box, which is 2 pixels wider; the next
            // piece is drawn over that overlap.
            sx += width;
        }
        ctx.pop_clip();
    }
}

EventResult SearchResultFile::on_mouse_down(const MouseEvent& e) {
    // Remembers where a possible drag starts. Presses on line rows leave no mark, so a drag can
    // begin only at the header.
    if (e.button == MouseButton::left() && hit_test_header(e.x, e.y)) press_ = std::pair{e.x, e.y};
    return EventResult::Consume;
}

EventResult SearchResultFile::on_mouse_move(const MouseEvent& e) {
    // The two distances are added: 2 + 2 pixels is still a click, 3 + 2 starts a drag. The pointer
    // has to be on the header at that moment.
    if (press_ && hit_test_header(e.x, e.y) &&
        std::abs(e.x - press_->first) + std::abs(e.y - press_->second) > 4) {
        sidebar::FileDragInfo drag;
        drag.items.push_back(sidebar::FileDragItem{resolve_full_path(), file_, false});
        pending_drag_ = std::move(drag);
        // Without the reset, further moves would prepare the same drag again.
        press_.reset();
    }
    const bool header = hit_test_header(e.x, e.y);
    const auto line = hit_test_line_idx(e.x, e.y);
    // Repaints only when the hover state differs, not at every move.
    if (header != header_hovered_ || line != hovered_line_) {
        header_hovered_ = header;
        hovered_line_ = line;
        invalidate();
    }
    return EventResult::Consume;
}

EventResult SearchResultFile::on_mouse_up(const MouseEvent& e) {
    press_.reset();
    // The release that ends a drag must neither fold the group nor open a line, so it stops here.
    if (pending_drag_) {
        pending_drag_.reset();
        return EventResult::Consume;
    }
    if (hit_test_header(e.x, e.y)) {
        if (e.button == MouseButton::left()) {
            // The list learns of the fold by comparing content_height() before and after this
            // call.
            expanded_ = !expanded_;
            invalidate();
        } else if (e.button == MouseButton::right()) {
            show_file_context_menu(e.x, e.y);
        }
        return EventResult::Consume;
    }
    if (e.button == MouseButton::left()) {
        // Both the shared pointer and the function in it may be empty, and calling an empty
        // std::function throws. The index is already known to be within matches_.
        if (auto index = hit_test_line_idx(e.x, e.y); index && on_open_result_ && *on_open_result_)
            (*on_open_result_)(resolve_full_path(), matches_[*index].first, conditions_.query);
    }
    return EventResult::Consume;
}

void SearchResultFile::on_mouse_leave() {
    // Forgets the press but keeps pending_drag_, so a prepared drag survives the pointer leaving
    // the group.
    press_.reset();
    if (header_hovered_ || hovered_line_) {
        header_hovered_ = false;
        hovered_line_.reset();
        invalidate();
    }
}

}  // namespace quarn::app::ui::search
