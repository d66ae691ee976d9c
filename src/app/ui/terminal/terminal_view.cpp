/*
 * Draws one session's terminal grid and turns pointer, wheel, key, IME and drop input into
 * messages posted to the app state, which this code reads through ui::model(). Painting copies the
 * lines whose cache key changed while the terminal's lock is held, then builds their background
 * and text runs and draws every visible row from the line cache. Pointer input goes first to the
 * view's own controls, then to a program that asked for mouse reports, then to selection and
 * links. Scrolling, selection and typed bytes are requested by message, so their effect shows when
 * the model changes and the view repaints.
 */
#include "app/ui/terminal/terminal_view.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <any>
#include <cmath>
#include <filesystem>

#include "app/app_state/app_state.hpp"
#include "app/input/key_chords.hpp"
#include "app/input/key_encoding.hpp"
#include "app/platform/desktop.hpp"
#include "app/ui/terminal/terminal_context_menu.hpp"
#include "app/widgets/dialogs/confirm_dialog.hpp"
#include "app/widgets/menu/context_menu.hpp"
#include "common/latency.hpp"
#include "common/shell_quote.hpp"
#include "core/utf8.hpp"
#include "emulator/terminal.hpp"
#include "ui/draw_command.hpp"
#include "ui/draw_context.hpp"
#include "ui/ime.hpp"
#include "ui/platform/app.hpp"
#include "ui/platform/clipboard_image.hpp"
#include "ui/platform/window.hpp"

// Last: it opens quarn::app::ui, which would hide the framework's `ui::` from the headers above.
#include "app/ui/post.hpp"

namespace quarn::app::terminal {

using quarn::ui::Key;
using quarn::ui::KeyEvent;
using quarn::ui::MouseEvent;

namespace {

// Files dropped on a remote session are uploaded when each is smaller than this; else their local
// paths are typed.
constexpr std::uintmax_t kDropUploadLimit = 1048576;

namespace um = app_state::ui_message;

// Links open only through the desktop's opener: an allow-listed scheme, the URL as one argument.
std::function<void(const std::string&)>& url_opener() {
    // The function-local static is shared by all views and replaced through the setter. Callers
    // test it before the call, so installing an empty function turns link opening off.
    static std::function<void(const std::string&)> opener = [](const std::string& url) {
        if (!utils::open_external_url(url))
            spdlog::debug("[terminal] a link target was refused by the opener");
    };
    return opener;
}

// The paste keys paste the system clipboard's text unless another handler is installed.
std::function<void(const SessionId&)>& paste_handler() {
    // The clipboard is read at the moment of the paste, and the optional text goes into the
    // message as it is, so an empty clipboard is left to the message's receiver.
    static std::function<void(const SessionId&)> paste = [](const SessionId& id) {
        ui::post_ui(um::PasteIntoSession{id, quarn::ui::platform::get_clipboard_text()});
    };
    return paste;
}

// Asks whether the clipboard offers an image without fetching it; the answer is used to build the
// context menu.
std::function<bool()>& clipboard_image_probe() {
    static std::function<bool()> probe = [] { return quarn::ui::platform::clipboard_offers_image(); };
    return probe;
}

// The image paste uploads the system clipboard's image unless another handler is installed.
std::function<void(const SessionId&)>& image_paste_handler() {
    static std::function<void(const SessionId&)> paste = [](const SessionId& id) {
        ui::post_ui(um::PasteImageIntoSession{id});
    };
    return paste;
}

// Two absent links are equal, and an absent one differs from any present one, so the hover code
// repaints on entering, leaving or changing a link but not on each pointer move inside it.
bool same_link(const std::optional<HoveredTerminalLink>& a, const std::optional<HoveredTerminalLink>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || a->same_as(*b);
}

// Gives the half-open column range the link covers on this line. The first match is enough,
// because detect_link_at merges neighbouring cells of one line into one segment.
std::optional<std::pair<std::size_t, std::size_t>> link_segment_on(
    const std::optional<HoveredTerminalLink>& link, std::size_t line) {
    if (!link) return std::nullopt;
    for (const auto& s : link->segments)
        if (s.line == line) return std::pair{s.start, s.end};
    return std::nullopt;
}

bool same_selection_for_line(const Selection& a, const Selection& b, std::size_t line) {
    if (a == b) return true;
    return !selection_reaches_line(a, line) && !selection_reaches_line(b, line);
}

// Buttons other than left, middle and right are reported as NoButton.
input::MouseButton report_button(const quarn::ui::MouseButton& b) {
    using K = quarn::ui::MouseButton::Kind;
    switch (b.kind) {
        case K::Left:
            return input::MouseButton::Left;
        case K::Middle:
            return input::MouseButton::Middle;
        case K::Right:
            return input::MouseButton::Right;
        default:
            return input::MouseButton::NoButton;
    }
}

}  // namespace

// ---- line cache --------------------------------------------------------------------------------------

const CachedLineRuns* VisibleLineCache::get(std::size_t line) const {
    if (line < first_ || line - first_ >= slots_.size()) return nullptr;
    const auto& slot = slots_[line - first_];
    return slot ? &*slot : nullptr;
}

void VisibleLineCache::move_window(std::size_t first_line, std::size_t rows) {
    if (first_line == first_ && rows == slots_.size()) return;
    std::vector<std::optional<CachedLineRuns>> moved(rows);
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        const std::size_t line = first_ + i;
        if (line >= first_line && line - first_line < rows) moved[line - first_line] = std::move(slots_[i]);
    }
    slots_ = std::move(moved);
    first_ = first_line;
}

// Lines outside the window are dropped silently, so move_window has to run before the lines of a
// new viewport are stored.
void VisibleLineCache::store(std::size_t line, CachedLineRuns runs) {
    if (line < first_ || line - first_ >= slots_.size()) return;
    slots_[line - first_] = std::move(runs);
}

// ---- runs of a line --------------------------------------------------------------------------------

namespace {
// A stored line can hold fewer cells than the grid has columns; the columns past its end read as a
// default cell. The blank is static because a reference to it is returned.
const emulator::Cell& cell_or_blank(const LineRunInput& in, std::size_t col) {
    static const emulator::Cell blank{};
    return col < in.cells.size() ? in.cells[col] : blank;
}
}  // namespace

// Merges neighbouring cells of one background colour into half-open runs and leaves out cells that
// show the plain terminal background, which paint has already filled. Red cells at columns 3, 4
// and 5 become one run from 3 to 6.
std::vector<BackgroundRun> build_background_runs(const LineRunInput& in, const LineColors& colors) {
    std::vector<BackgroundRun> runs;
    // A cell needs a fill when it is under the cursor, selected, inverse or has its own
    // background. The colour is written just in that case, so bg must not be read after a false
    // result.
    auto needs = [&](std::size_t c, Color& bg) {
        const auto& cell = cell_or_blank(in, c);
        const bool cursor = in.cursor_col == c;
        const bool selected = cell_is_selected(in.selection, in.line, c, in.cells);
        const bool inverse = cell.flags & emulator::cell_flags::inverse;
        if (!cursor && !selected && !inverse && cell.bg.tag == emulator::ColorTag::Default) return false;
        bg = effective_cell_bg(*colors.palette, colors.accent, cell, selected, cursor);
        return true;
    };
    std::size_t c = 0;
    while (c < in.cols) {
        Color bg;
        if (!needs(c, bg)) {
            ++c;
            continue;
        }
        std::size_t end = c + 1;
        // The cursor column names the first cell of a wide character, and its second cell does not
        // match that column. Taking it into the run here makes the block cover both cells, unless
        // the character sits at the right edge.
        if (in.cursor_col == c && cell_or_blank(in, c).display_width() == 2 && end < in.cols) ++end;
        Color next;
        while (end < in.cols && needs(end, next) && next == bg)
            ++end;
        runs.push_back(BackgroundRun{c, end, bg});
        c = end;
    }
    return runs;
}

// Builds one run from the first visible character to the last, with one width and one colour per
// character. For a six-column line of two spaces, "ab" and two spaces, the run starts at 2 and
// ends at 4. A line with nothing to draw gives no run.
std::optional<CachedTextRun> build_text_run(const LineRunInput& in, const LineColors& colors,
                                            const std::function<void(std::string&, char32_t)>& append_char) {
    auto invisible = [](char32_t ch) { return ch <= 32 || (ch >= 127 && ch <= 159); };
    std::size_t first = 0;
    while (first < in.cols) {
        // Past the stored cells there is nothing but blanks, so the line has no text.
        if (first >= in.cells.size()) return std::nullopt;
        const auto& cell = in.cells[first];
        if (!cell.is_continuation() && !invisible(cell.ch)) break;
        ++first;
    }
    if (first >= in.cols) return std::nullopt;

    struct Glyph {
        char32_t ch;
        std::uint16_t width;
        Color color;
        std::size_t col;
    };
    std::vector<Glyph> glyphs;
    for (std::size_t c = first; c < in.cols; ++c) {
        const auto& cell = cell_or_blank(in, c);
        // The second cell of a wide character holds no glyph of its own; the width stored with the
        // first cell accounts for it.
        if (cell.is_continuation()) continue;
        char32_t ch = cell.ch;
        // Control characters inside the run become spaces, so that the characters after them keep
        // their columns.
        if (ch < 32 || (ch >= 127 && ch <= 159)) ch = U' ';
        const bool cursor = in.cursor_col == c;
        const bool selected = cell_is_selected(in.selection, in.line, c, in.cells);
        const bool in_link = in.link_segment && c >= in.link_segment->first && c < in.link_segment->second;
        const Color color =
            glyph_color(*colors.cache, *colors.palette, colors.accent, colors.text_on_accent,
                        c < in.cells.size() ? cell : emulator::Cell{},
                        {.selected = selected, .is_cursor = cursor, .in_hovered_link = in_link});
        // A width below one is raised to one, so that each glyph advances at least one column in
        // the drawn run.
        glyphs.push_back(Glyph{ch, static_cast<std::uint16_t>(std::max(1, cell.display_width())), color, c});
    }
    // Trailing blanks are dropped to shorten the run; any background they have is drawn from the
    // background runs.
    while (!glyphs.empty() && glyphs.back().ch == U' ')
        glyphs.pop_back();
    if (glyphs.empty()) return std::nullopt;

    // The three arrays are held by shared pointer because paint_lines puts the same pointers into
    // recorded draw commands. A rebuild makes new arrays instead of changing these.
    auto text = std::make_shared<std::string>();
    auto widths = std::make_shared<std::vector<std::uint16_t>>();
    auto glyph_colors = std::make_shared<std::vector<Color>>();
    for (const auto& g : glyphs) {
        append_char(*text, g.ch);
        widths->push_back(g.width);
        glyph_colors->push_back(g.color);
    }
    const auto& last = glyphs.back();
    // The end column adds the width of the last glyph: a wide character at column 10 gives an end
    // of 12.
    return CachedTextRun{std::move(text), std::move(widths), std::move(glyph_colors), first,
                         last.col + last.width};
}

// ---- the view ----------------------------------------------------------------------------------------

TerminalView::TerminalView(std::optional<SessionId> session) : session_id_(std::move(session)) {
    set_focusable(true);
}

// Defaulted here, where the menu and dialog headers are included: deleting through a unique_ptr
// needs the complete type.
TerminalView::~TerminalView() = default;

void TerminalView::set_url_opener(std::function<void(const std::string&)> opener) {
    url_opener() = std::move(opener);
}

void TerminalView::set_paste_handler(std::function<void(const SessionId&)> paste) {
    paste_handler() = std::move(paste);
}

void TerminalView::set_clipboard_image_probe(std::function<bool()> probe) {
    clipboard_image_probe() = std::move(probe);
}

void TerminalView::set_image_paste_handler(std::function<void(const SessionId&)> paste) {
    image_paste_handler() = std::move(paste);
}

// The menu is filled anew each time from the current model, clipboard and mouse state, so its
// entries match the moment it opens. Without a session or a window nothing happens.
void TerminalView::show_context_menu(int x, int y) {
    const auto window = state().window_id;
    if (!session_id_ || window.is_none()) return;
    // The menu takes over the pointer, so a selection gesture in progress ends here and later
    // moves do not extend it.
    selection_anchor_.reset();
    selection_dragged_ = false;
    TerminalMenuInputs inputs;
    const auto text = quarn::ui::platform::get_clipboard_text();
    inputs.clipboard_text = text && !text->empty();
    inputs.clipboard_image = clipboard_image_probe() && clipboard_image_probe()();
    // Passing true ignores the session's mouse switch: the menu has to know whether the program
    // asks for reports even while the user has turned them off.
    inputs.mouse_reporting = mouse_report_context(false, true).encoding.has_value();
    std::vector<widgets::MenuEntry> entries;
    entries = build_terminal_menu(ui::model(), window, *session_id_, inputs);
    if (!context_menu_) context_menu_ = std::make_unique<widgets::ContextMenu>();
    context_menu_->clear_items();
    for (auto& entry : entries) {
        if (entry.is_separator())
            context_menu_->add_separator();
        else
            context_menu_->add_item(std::move(*entry.item));
    }
    // The callback holds a plain pointer to this view; the menu is a member of the view, which
    // owns it.
    context_menu_->set_selection_callback([this](const std::string& action) { run_menu_action(action); });
    context_menu_->show(window, x, y);
    invalidate();
}

// Entries that have a key chord go through run_action, so menu and keyboard behave alike. The
// image paste and the close question are handled in the view, and any other name is posted for the
// app state to carry out.
void TerminalView::run_menu_action(const std::string& action) {
    if (!session_id_) return;
    const SessionId id = *session_id_;
    if (const auto same_as_chord = input::terminal_menu_action(action)) {
        run_action(*same_as_chord);
    } else if (action == "paste_image") {
        if (image_paste_handler()) image_paste_handler()(id);
    } else if (action == "close_terminal") {
        show_close_confirmation();
    } else {
        ui::post_ui(um::RunTerminalMenuAction{state().window_id, id, action});
    }
    invalidate();
}

// Forgets a press already reported to the program and the last reported cell. Otherwise the next
// release would be taken as the end of a reported press, and a move inside the old cell would be
// held back as a repeat.
void TerminalView::toggle_mouse_input() {
    if (!session_id_) return;
    ui::post_ui(um::ToggleMouseInput{*session_id_});
    report_press_.reset();
    last_report_cell_.reset();
    set_dragged(false);
    invalidate();
}

void TerminalView::show_close_confirmation() {
    const auto window = state().window_id;
    if (!session_id_ || window.is_none()) return;
    const SessionId id = *session_id_;
    std::string name;
    name = close_dialog_name(ui::model(), id);
    if (!close_confirm_dialog_) close_confirm_dialog_ = std::make_unique<widgets::ConfirmDialog>();
    // The answer applies to the session the question was asked about: the id is captured by value
    // and the view itself is not used. Cancelling posts nothing.
    close_confirm_dialog_->on_result = [id](bool confirmed) {
        if (confirmed) ui::post_ui(um::CloseSession{id});
    };
    // The window's position and size are passed to the dialog for its placement; they stay zero
    // when the window is not found.
    std::int32_t x = 0, y = 0, w = 0, h = 0;
    if (auto native = quarn::ui::platform::Window::by_id(window)) {
        std::tie(x, y) = native->position();
        const auto size = native->size();
        w = size.w;
        h = size.h;
    }
    close_confirm_dialog_->show(window, x, y, w, h, fmt::format("Close \"{}\"?", name),
                                "This terminal session will be closed.", "Close", "Cancel", true);
}

// Cached runs hold final colours, so dropping the contrast results without the lines would leave
// old colours on screen.
void TerminalView::invalidate_caches() {
    color_cache_.clear_contrast();
    line_cache_.clear();
}

// Returns early on unchanged values, so a caller may set this repeatedly without causing repaints.
void TerminalView::set_highlighted(bool highlighted, bool in_split) {
    if (highlighted_ == highlighted && in_split_ == in_split) return;
    highlighted_ = highlighted;
    in_split_ = in_split;
    invalidate();
}

// Returns the palette for the current theme and drops stale colours on the way, so paint has to
// call it before it looks at the line cache. The reference points into color_cache_.
const TerminalPalette& TerminalView::terminal_palette() {
    // Runs built with another record's accent are stale.
    if (const auto generation = widgets::style_generation(); generation != style_generation_) {
        style_generation_ = generation;
        invalidate_caches();
    }
    // The window's colours carry the dark flag of its theme mode and window theme.
    std::string theme;
    const bool dark = widgets::colors().is_dark;
    theme = ui::model().terminal_theme;
    // The key is compared before and after the lookup, since the lookup itself may switch
    // palettes; cached lines survive when the theme stays the same.
    const auto before = color_cache_.palette_key();
    const auto& palette = color_cache_.palette(theme, dark);
    if (color_cache_.palette_key() != before) line_cache_.clear();
    return palette;
}

// Gives the cell width and height in pixels for the configured font. With a context it also sets
// that font on it; with null it just measures, which is what layout and hit testing use. Both take
// their result from the same cache, so drawn cells and clicked cells agree.
std::pair<float, int> TerminalView::terminal_metrics(DrawContext* ctx) {
    std::string family;
    std::uint16_t size = 14;
    const auto& s = ui::model();
    family = s.terminal_font;
    size = s.terminal_font_size;
    // A configured size of zero is raised to one point before it reaches the font.
    const float pt = static_cast<float>(std::max<std::uint16_t>(size, 1));
    // The family string must outlive recorded commands: keep it interned.
    static std::vector<std::unique_ptr<std::string>> interned;
    quarn::ui::FontFamily font_family;
    if (!family.empty()) {
        auto it = std::find_if(interned.begin(), interned.end(), [&](const auto& p) { return *p == family; });
        if (it == interned.end()) {
            // Each string is allocated on its own, so growing the vector does not move the
            // characters that earlier string views point to. Entries are not removed, which leaves
            // one string per font family used.
            interned.push_back(std::make_unique<std::string>(family));
            it = std::prev(interned.end());
        }
        font_family = std::string_view(**it);
    }
    // The font is set before the cache is consulted, because the caller draws with this context
    // even when the metrics are already known.
    if (ctx) ctx->set_font(font_family, pt, false);
    if (metrics_cache_ && std::get<0>(*metrics_cache_) == family && std::get<1>(*metrics_cache_) == size)
        return {std::get<2>(*metrics_cache_), std::get<3>(*metrics_cache_)};
    auto scratch = DrawContext::new_measuring();
    DrawContext& m = ctx ? *ctx : scratch;
    m.set_font(font_family, pt, false);
    const auto zero = m.measure_text("0");
    const auto space = m.measure_text(" ");
    const auto em = m.measure_text("m");
    // The widest of three sample characters sets the cell, with a floor of 6 pixels; the floor
    // also keeps later divisions by the width away from zero.
    const float width = std::max({zero.width, space.width, em.width, 6.0f});
    // The height is rounded up to whole pixels so that rows fall on pixel lines. At 14 points,
    // measured heights of 16.3 and 15.8 give 17; a measured height of 0 gives 14.
    const int height =
        std::max({static_cast<int>(std::ceil(std::max(zero.height, em.height))), static_cast<int>(pt), 1});
    metrics_cache_ = std::tuple{family, size, width, height};
    return {width, height};
}

// The terminal has no natural size of its own and takes the whole space offered.
quarn::ui::Size TerminalView::measure(const quarn::ui::Constraints& c) {
    return c.clamp(c.max_w, c.max_h);
}

// Derives the grid from the new frame and posts a resize just when the number of rows or columns
// changes, so moving the view or growing it by part of a cell sends nothing.
void TerminalView::arrange(const Rect& rect) {
    set_frame(rect);
    const auto [cell_w, cell_h] = terminal_metrics(nullptr);
    const auto size =
        terminal_size_for_rect(static_cast<float>(rect.w), static_cast<float>(rect.h), cell_h, cell_w);
    // A grid of two rows or columns or fewer is ignored, and grid_size_ keeps its former value. A
    // pane that is squeezed flat for a moment thus does not reflow the program's screen.
    if (grid_size_ == size || size.rows <= 2 || size.cols <= 2) return;
    // Has to be read before grid_size_ is set, since the first size takes a different message from
    // the later ones.
    const bool first = !grid_size_.has_value();
    grid_size_ = size;
    if (!session_id_) return;
    // The first size of this view is the session's at once; later ones after the debounce.
    const SessionId id = *session_id_;
    if (first)
        ui::post_ui(um::ResizeSession{id, size.rows, size.cols});
    else
        ui::post_ui(um::PaneResized{id, size.rows, size.cols});
}

namespace {

void draw_connection_message(Rect frame, DrawContext& ctx, const std::string& text, Color color) {
    // The message shown in place of a terminal is set larger than any view text.
    ctx.set_font(std::nullopt, 16.0f, false);
    ctx.set_text_color(color);
    // The text is inset by 24 pixels on each side, so the width and height lose 48; a frame
    // smaller than that gives an empty rectangle, not a negative one.
    const Rect inner{frame.x + 24, frame.y + 24, std::max(0, frame.w - 48), std::max(0, frame.h - 48)};
    ctx.draw_text_ex(text, inner, 1);
}

// The hovered link while the lines it covers are unchanged.
std::optional<HoveredTerminalLink> current_link(const std::optional<HoveredTerminalLink>& hovered,
                                                const emulator::Terminal& term) {
    // Segment line numbers have meaning only within one terminal instance, so a link found in
    // another instance is discarded first.
    if (!hovered || hovered->instance != term.instance_id()) return std::nullopt;
    for (std::size_t i = 0; i < hovered->segments.size(); ++i)
        if (term.line_revision(hovered->segments[i].line) != hovered->revisions[i]) return std::nullopt;
    return hovered;
}

using AppendChar = std::function<void(std::string&, char32_t)>;

// Clusters are resolved by the terminal; the writer keeps a copy of only what `lines` need, taken under
// the terminal's lock. Empty when no line holds a cluster.
AppendChar cluster_writer(const emulator::Terminal& term, const std::vector<LineRunInput>& lines) {
    // The resolved texts are shared with the returned function, which can then be used after the
    // lock is released. A cluster that occurs twice is stored twice with the same text, and the
    // first match serves both.
    auto cluster_text = std::make_shared<std::vector<std::pair<char32_t, std::string>>>();
    for (const auto& in : lines)
        for (const auto& c : in.cells)
            if (emulator::is_cluster_char(c.ch)) {
                std::string t;
                term.append_char(t, c.ch);
                cluster_text->emplace_back(c.ch, std::move(t));
            }
    if (cluster_text->empty()) return {};
    return [cluster_text](std::string& out, char32_t ch) {
        if (emulator::is_cluster_char(ch)) {
            for (const auto& [k, v] : *cluster_text)
                if (k == ch) {
                    out += v;
                    return;
                }
            // A cluster character that was not collected is written as one space, so its place in
            // the text is kept.
            out += ' ';
            return;
        }
        core::append_utf8(out, ch);
    };
}

}  // namespace

// Works in a fixed order: palette, metrics, stale lines under the lock, runs, rows, cursor
// outline, scrollbar, button. The palette step may empty the line cache, so it has to come before
// the lines are compared.
void TerminalView::paint(DrawContext& ctx) {
    // Cleared at the start, so a paint that ends early or has the cursor scrolled out of view
    // leaves no old cursor row behind.
    cursor_row_.reset();
    const Rect frame = state().frame;
    if (frame.w < 1 || frame.h <= 0) {
        // Damage is taken on this way out as well; the other early returns do it through
        // paint_placeholder.
        take_damage();
        return;
    }
    // Copied, not referenced: the line colours below point at it for the rest of this paint.
    const TerminalPalette palette = terminal_palette();
    const auto [cell_w, cell_h] = terminal_metrics(&ctx);
    // Each path from here has to pop this clip once: either paint_placeholder does it or the pop
    // after the scrollbar.
    ctx.push_clip(frame);
    ctx.fill_rect(frame, palette.background);
    if (highlighted_) ctx.fill_rect(Rect{frame.x, frame.y, frame.w, 1}, widgets::colors().accent);

    if (!session_id_) return paint_placeholder(ctx, "no session_id");
    const SessionId id = *session_id_;
    app_state::SharedTerminal shared;
    std::uint64_t scroll_offset = 0;
    const auto& s = ui::model();
    if (!s.client) return paint_placeholder(ctx, "no connection");
    shared = s.session_terminal(id);
    if (auto it = s.session_runtimes.find(id); it != s.session_runtimes.end())
        scroll_offset = it->second.scroll_offset;
    if (!shared) return paint_placeholder(ctx, "no terminal for session");

    std::size_t rows = 0, first_line = 0;
    StaleLines stale;
    {
        // The lock covers just the comparison and copying of lines. Building runs and drawing work
        // on the copies, so the terminal is free again during the slower part.
        auto term = shared->read_blocking();
        rows = term->rows();
        const std::size_t total = term->line_count();
        if (total == 0)
            spdlog::trace("[TV paint] terminal empty session={} total_lines=0", id.short_string());
        // The sum is compared before subtracting, as the values are unsigned. With 1000 lines, 24
        // rows and a scroll offset of 10 the first line is 966; a terminal with fewer lines than
        // rows starts at 0.
        first_line = total > scroll_offset + rows ? total - (scroll_offset + rows) : 0;
        stale = collect_stale_lines(*term, first_line, rows);
        const std::size_t cursor_line =
            term->cursor_row() + (term->alt_screen() ? 0 : term->scrollback_len());
        if (cursor_line >= first_line && cursor_line < first_line + rows)
            cursor_row_ = Rect{
                frame.x,
                frame.y + kTerminalPadding + static_cast<std::int32_t>(cursor_line - first_line) * cell_h,
                frame.w, cell_h};
    }
    const LineColors line_colors{&color_cache_, &palette, widgets::colors().accent,
                                 widgets::colors().text_on_accent};
    // Has to run between collect_stale_lines and paint_lines: until then the stale lines are
    // cached with their new keys but without runs.
    rebuild_line_runs(stale, line_colors);
    paint_lines(ctx, first_line, rows, cell_w, cell_h);
    if (common::latency::enabled()) common::latency::app_trace_hop(id.bytes(), common::latency::AppHop::View);
    // The outline belongs to an absolute line, which may be scrolled out of view.
    if (const auto& c = stale.outline_cursor;
        c && std::get<0>(*c) >= first_line && std::get<0>(*c) < first_line + rows) {
        const auto [line, col, width] = *c;
        auto [x, w] = cell_span_pixels(frame.x, cell_w, col, col + width);
        const int y = frame.y + kTerminalPadding + static_cast<int>(line - first_line) * cell_h;
        // Four one-pixel bars form the frame, inside the cell, so the character and its colours
        // stay visible.
        for (const Rect edge : {Rect{x, y, w, 1}, Rect{x, y + cell_h - 1, w, 1}, Rect{x, y, 1, cell_h},
                                Rect{x + w - 1, y, 1, cell_h}})
            ctx.fill_rect(edge, widgets::colors().accent);
    }

    if (scrollbar_hovered_ || scrollbar_dragging_) {
        if (auto m = current_scrollbar(); m && m->visible) {
            ctx.fill_rounded_rect(Rect{m->bar_x, m->track_top, 3, m->track_height},
                                  widgets::metrics().thumb_radius, widgets::colors().hover);
            ctx.fill_rounded_rect(Rect{m->bar_x, m->thumb_top, 3, m->thumb_height},
                                  widgets::metrics().thumb_radius, widgets::colors().border_strong);
        }
    }
    ctx.pop_clip();

    // Updates confirm_visible_ from the session's state just before the button is drawn, so this
    // frame already shows the result.
    run_confirm_rule();
    if (confirm_visible_) {
        // The button is 90 by 28 pixels with an 8 pixel margin at the top right: a frame 800 wide
        // puts it at 702 to 792. over_confirm_button repeats these numbers for hit testing, and
        // the two must change together.
        const Rect button{frame.x + frame.w - 98, frame.y + 8, 90, 28};
        ctx.fill_rounded_rect(button, widgets::metrics().radius,
                              confirm_hovered_ ? widgets::colors().accent_hover : widgets::colors().accent);
        ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
        ctx.set_text_color(Color::rgba(255, 255, 255));
        ctx.draw_text_ex("Confirm \u21b5", button, 1);
    }
    update_terminal_insertion_point();
    take_damage();
}

// Ends a paint that has no terminal to show. It pops the clip that paint pushed, so it must be
// called after that push, and the caller has to return at once.
void TerminalView::paint_placeholder(DrawContext& ctx, std::string_view why) {
    const Rect frame = state().frame;
    spdlog::trace("[TV paint] {} frame={}", why, quarn::ui::debug_string(frame));
    ctx.pop_clip();
    std::string text;
    text = ui::model().terminal_placeholder_message();
    draw_connection_message(frame, ctx, text, widgets::colors().text_secondary);
    take_damage();
}

// Compares each visible line with its cached key and copies the cells of those that differ,
// together with all else needed to build their runs. The caller holds the terminal's read lock.
TerminalView::StaleLines TerminalView::collect_stale_lines(const emulator::Terminal& term,
                                                           std::size_t first_line, std::size_t rows) {
    std::optional<std::pair<std::size_t, std::size_t>> cursor;
    if (term.cursor_visible())
        cursor =
            std::pair{term.cursor_row() + (term.alt_screen() ? 0 : term.scrollback_len()), term.cursor_col()};
    StaleLines stale;
    if (cursor && outlines_cursor()) {
        // Cells keep their colours under an outline; the outline is drawn over them.
        const auto cells = term.line_at(cursor->first);
        const bool wide =
            cells && cursor->second < cells->size() && (*cells)[cursor->second].display_width() == 2;
        stale.outline_cursor = std::tuple{cursor->first, cursor->second, std::size_t{wide ? 2u : 1u}};
        // Without a cursor column in the key, a move of the outlined cursor makes no line stale. A
        // filled cursor, in contrast, rebuilds the line it leaves and the line it enters.
        cursor.reset();
    }
    const Selection selection = term.selection_absolute();
    const std::optional<HoveredTerminalLink> link = current_link(hovered_link_, term);
    line_cache_.move_window(first_line, rows);
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t line = first_line + r;
        // The key holds everything the colours and text of a line depend on. A new input to the
        // run builders has to be added here, to the comparison below and to the key stored at the
        // end, or lines will keep old runs.
        LineKey key{term.instance_id(),
                    term.line_revision(line).value_or(0),
                    color_cache_.palette_key(),
                    selection,
                    link_segment_on(link, line),
                    cursor && cursor->first == line ? std::optional(cursor->second) : std::nullopt};
        if (const auto* cached = line_cache_.get(line)) {
            // Keys are compared field by field because the selection needs the looser test: a
            // change that does not reach this line must not rebuild it.
            const auto& k = cached->key;
            if (k.instance == key.instance && k.revision == key.revision &&
                k.palette_key == key.palette_key && k.link_segment == key.link_segment &&
                k.cursor_col == key.cursor_col && same_selection_for_line(k.selection, key.selection, line))
                continue;
        }
        LineRunInput in;
        if (auto cells = term.line_at(line)) in.cells = std::move(*cells);
        in.cols = term.cols();
        in.line = line;
        in.selection = selection;
        in.cursor_col = key.cursor_col;
        in.link_segment = key.link_segment;
        stale.lines.push_back(std::move(in));
    }
    // Taken now, while the terminal can still resolve its clusters; the function stays empty when
    // no stale line has one.
    stale.append_char = cluster_writer(term, stale.lines);
    // Stale lines keep the selection/cursor key they were built for.
    for (const auto& in : stale.lines) {
        // Storing a new entry with empty runs replaces the old ones, and from here on the line
        // counts as current. rebuild_line_runs has to fill it before the next paint, which would
        // otherwise find a matching key and draw an empty line.
        CachedLineRuns runs;
        runs.key = LineKey{term.instance_id(),
                           term.line_revision(in.line).value_or(0),
                           color_cache_.palette_key(),
                           in.selection,
                           in.link_segment,
                           in.cursor_col};
        line_cache_.store(in.line, std::move(runs));
    }
    return stale;
}

// Fills the runs of the entries that collect_stale_lines stored, using the copied cells alone,
// without the terminal.
void TerminalView::rebuild_line_runs(const StaleLines& stale, const LineColors& colors) {
    const AppendChar plain = [](std::string& out, char32_t ch) { core::append_utf8(out, ch); };
    const AppendChar& append_char = stale.append_char ? stale.append_char : plain;
    for (const auto& in : stale.lines) {
        // The cache hands out const pointers; the entry itself is not const, as it lives in a
        // member of this non-const view. An absent entry means that the window moved between
        // collecting and building, which is a broken order of calls, not a state to handle.
        auto* slot = const_cast<CachedLineRuns*>(line_cache_.get(in.line));
        if (!slot) throw std::logic_error("line runs just cached");
        slot->bg_runs = build_background_runs(in, colors);
        slot->text_runs.clear();
        if (auto run = build_text_run(in, colors, append_char)) slot->text_runs.push_back(std::move(*run));
    }
}

void TerminalView::paint_lines(DrawContext& ctx, std::size_t first_line, std::size_t rows, float cell_w,
                               int cell_h) {
    const Rect frame = state().frame;
    for (std::size_t r = 0; r < rows; ++r) {
        const auto* runs = line_cache_.get(first_line + r);
        if (!runs) throw std::logic_error("line runs just cached");
        const int y = frame.y + kTerminalPadding + static_cast<int>(r) * cell_h;
        for (const auto& bg : runs->bg_runs) {
            auto [x, w] = cell_span_pixels(frame.x, cell_w, bg.start, bg.end);
            // Backgrounds reach one pixel into the row below. Rows are painted from top to bottom,
            // so a background run in that next row covers the extra pixel.
            ctx.fill_rect(Rect{x, y, w, cell_h + 1}, bg.color);
        }
        for (const auto& t : runs->text_runs) {
            auto [x, w] = cell_span_pixels(frame.x, cell_w, t.start, t.end);
            const Rect rect{x, y, w, cell_h};
            if (ctx.is_recording()) {
                // The command gets the cell width and the width of each character, so glyphs can
                // be placed on the grid whatever their own advance is.
                ctx.push_command(quarn::ui::cmd::DrawCellRun{cell_w, rect, t.text, t.widths, t.colors});
            } else {
                // Outside recording the whole run is drawn in the colour of its first character.
                // front() is valid because build_text_run gives no run without glyphs.
                ctx.set_text_color(t.colors->front());
                ctx.draw_text_ex(*t.text, rect, 0);
            }
        }
        if (auto seg = runs->key.link_segment) {
            const int thickness = link_underline_thickness(cell_h);
            auto [x, w] = cell_span_pixels(frame.x, cell_w, seg->first, seg->second);
            // The underline ends one pixel above the cell's bottom edge: with a cell height of 18
            // and a thickness of 1 it lies 16 pixels below the top of the row.
            ctx.fill_rect(Rect{x, y + cell_h - 1 - thickness, w, thickness}, widgets::colors().accent);
        }
    }
}

void TerminalView::run_confirm_rule() {
    // The server confirms an idle agent when auto-confirm is on (every viewer typing Enter would
    // confirm several times); the view only offers the button when it is off.
    const core::SessionInfo* info = nullptr;
    std::optional<core::SessionInfo> copy;
    const auto& s = ui::model();
    if (session_id_) info = s.session_info(*session_id_);
    // The status and the settings tested below come from one copy of the session's record.
    if (info) copy = *info;
    if (!copy) {
        confirm_visible_ = false;
        last_app_status_.reset();
        return;
    }
    // The former status is saved before it is overwritten, because the button depends on the
    // change and not on the present state. Idle seen for the first time shows nothing; Busy
    // followed by Idle in the next paint shows it.
    const auto previous = last_app_status_;
    last_app_status_ = copy->app_status;
    // Any status but Idle withdraws the offer, so a button left unused disappears when the agent
    // starts working again.
    if (copy->app_status != core::SessionAppStatus::Idle) {
        confirm_visible_ = false;
        return;
    }
    if (previous == core::SessionAppStatus::Busy && !copy->app.name.empty() && !copy->auto_confirm_enabled)
        confirm_visible_ = true;
    if (copy->app.name.empty()) confirm_visible_ = false;
}

// ---- pointer -----------------------------------------------------------------------------------------

std::optional<TerminalView::CellHit> TerminalView::absolute_cell_at(int x, int y) {
    if (!session_id_) return std::nullopt;
    const auto [cell_w, cell_h] = terminal_metrics(nullptr);
    const Rect f = state().frame;
    const std::size_t row = static_cast<std::size_t>(std::max(0, y - f.y - kTerminalPadding) / cell_h);
    const std::size_t col =
        static_cast<std::size_t>(std::floor(std::max(0, x - f.x - kTerminalPadding) / cell_w));
    const auto& s = ui::model();
    auto it = s.session_runtimes.find(*session_id_);
    if (it == s.session_runtimes.end() || !it->second.terminal) {
        const auto size = terminal_size_for_rect(float(f.w), float(f.h), cell_h, cell_w);
        // Without a terminal the grid that would fit the frame is used, and the result counts from
        // the top of the view.
        return CellHit{std::min<std::size_t>(row, std::max(1, int(size.rows)) - 1),
                       std::min<std::size_t>(col, std::max(1, int(size.cols)) - 1)};
    }
    const std::uint64_t offset = it->second.scroll_offset;
    auto term = it->second.terminal_read();
    const std::size_t rows = std::max<std::size_t>(term->rows(), 1);
    const std::size_t cols = std::max<std::size_t>(term->cols(), 1);
    const std::size_t total = term->line_count();
    const std::size_t start = total > offset + rows ? total - (offset + rows) : 0;
    std::size_t line = start + std::min(row, rows - 1);
    // A screen with fewer stored lines than rows maps a click below the text to the last line.
    if (total > 0) line = std::min(line, total - 1);
    std::size_t c = std::min(col, cols - 1);
    // A hit on the second half of a wide character moves to its first cell, so selection and links
    // start at whole characters.
    if (c > 0) {
        if (auto cells = term->line_at(line); cells && c < cells->size() && (*cells)[c].is_continuation())
            --c;
    }
    return CellHit{line, c};
}

// Returns column first, then row, both counted from 1 as mouse reports need them: the top left
// cell is 1, 1. Scrolling plays no part, as programs know just their visible screen.
std::pair<std::int64_t, std::int64_t> TerminalView::viewport_cell_at(int x, int y) {
    const auto [cell_w, cell_h] = terminal_metrics(nullptr);
    const Rect f = state().frame;
    std::int64_t row = std::max(0, y - f.y - kTerminalPadding) / cell_h;
    std::int64_t col =
        static_cast<std::int64_t>(std::floor(std::max(0, x - f.x - kTerminalPadding) / cell_w));
    GridSize size = terminal_size_for_rect(float(f.w), float(f.h), cell_h, cell_w);
    const auto& s = ui::model();
    if (session_id_) {
        if (auto it = s.session_runtimes.find(*session_id_);
            it != s.session_runtimes.end() && it->second.terminal) {
            auto term = it->second.terminal_read();
            size = GridSize{term->rows(), term->cols()};
        }
    }
    return {std::clamp<std::int64_t>(col + 1, 1, std::max<std::int64_t>(1, size.cols)),
            std::clamp<std::int64_t>(row + 1, 1, std::max<std::int64_t>(1, size.rows))};
}

// Decides whether the program gets the mouse. An empty encoding means that the view handles the
// event itself. Holding Shift gives that answer at once, which leaves selection and the menu
// within reach while a program uses the mouse.
TerminalView::ReportContext TerminalView::mouse_report_context(bool shift, bool any_switch) {
    ReportContext none;
    if (shift || !session_id_) return none;
    const auto& s = ui::model();
    auto it = s.session_runtimes.find(*session_id_);
    if (it == s.session_runtimes.end() || !it->second.terminal ||
        (!it->second.mouse_input_enabled && !any_switch))
        return none;
    auto term = it->second.terminal_read();
    if (term->mouse_mode() != emulator::MouseMode::Off) {
        ReportContext ctx{term->mouse_mode(), {}};
        switch (term->mouse_encoding()) {
            case emulator::MouseEncoding::Default:
                ctx.encoding = input::MouseEncoding::Default;
                break;
            case emulator::MouseEncoding::Utf8:
                ctx.encoding = input::MouseEncoding::Utf8;
                break;
            case emulator::MouseEncoding::Sgr:
                ctx.encoding = input::MouseEncoding::Sgr;
                break;
        }
        return ctx;
    }
    // For the one app tested here on a Windows session, the alternate screen alone counts as a
    // request for reports of any motion in SGR form, although the terminal's own mouse mode is
    // off.
    const auto* info = s.session_info(*session_id_);
    if (info && info->terminal_os == core::SessionTerminalOs::Windows && info->app.name == "pi" &&
        term->alt_screen())
        return ReportContext{emulator::MouseMode::AnyEvent, input::MouseEncoding::Sgr};
    return none;
}

// Reads the geometry afresh on each call, as output and scrolling change it between events. The
// estimate of hidden history is passed in, so the thumb also stands for lines not loaded yet.
std::optional<ScrollbarMetrics> TerminalView::current_scrollbar() {
    if (!session_id_) return std::nullopt;
    const auto& s = ui::model();
    auto it = s.session_runtimes.find(*session_id_);
    if (it == s.session_runtimes.end() || !it->second.terminal) return std::nullopt;
    const auto& rt = it->second;
    const std::uint64_t extra = rt.hidden_history_line_estimate();
    std::uint64_t rows = 0, total = 0;
    {
        auto term = rt.terminal_read();
        rows = term->rows();
        total = term->line_count();
    }
    return scrollbar_geometry(state().frame, rows, total, extra, rt.scroll_offset);
}

bool TerminalView::is_pointer_over_scrollbar(int x, int y) {
    auto m = current_scrollbar();
    if (!m || !m->visible) return false;
    const Rect f = state().frame;
    // The sensitive area runs from hit_left to the right edge of the frame, not just across the
    // three pixels that are drawn.
    return x >= m->hit_left && x < f.x + f.w && y >= m->track_top && y < m->track_top + m->track_height;
}

// Maps the pointer to a line so that the grabbed point of the thumb stays under it. With a travel
// of 200 pixels, a range of 1000 lines and a thumb offset of 50, the top is 250.
void TerminalView::scroll_with_scrollbar(int y) {
    auto m = current_scrollbar();
    if (!m || !m->visible || !session_id_) return;
    const int offset = std::clamp(y - m->track_top - scrollbar_grab_, 0, m->travel);
    // A thumb that cannot move has a travel of zero, which would otherwise be the divisor.
    const std::uint64_t top = m->travel == 0 ? 0 : m->range * static_cast<std::uint64_t>(offset) / m->travel;
    // The bar counts unloaded history above the loaded lines; absolute lines start at the loaded ones.
    std::uint64_t line = 0;
    {
        const auto& s = ui::model();
        auto it = s.session_runtimes.find(*session_id_);
        if (it == s.session_runtimes.end()) return;
        const std::uint64_t extra = it->second.hidden_history_line_estimate();
        const std::uint64_t floor = it->second.history_floor;
        line = top > extra ? floor + top - extra : floor;
    }
    ui::post_ui(um::ScrollSessionToLine{*session_id_, line});
    invalidate();
}

bool TerminalView::over_confirm_button(int x, int y) const {
    if (!confirm_visible_) return false;
    const Rect f = state().frame;
    return Rect{f.x + f.w - 98, f.y + 8, 90, 28}.contains(x, y);
}

// Keys, reports, drops and the button all reach the session through here. Mouse reports and key
// releases pass false, so that they do not clear a selection the user has made.
void TerminalView::send_bytes(std::string bytes, bool clear_selection) {
    if (!session_id_ || bytes.empty()) return;
    ui::post_ui(um::TypeIntoSession{*session_id_, std::move(bytes), clear_selection});
    invalidate();
}

void TerminalView::send_text(std::string_view text) {
    if (text.empty() || !session_id_) return;
    send_bytes(std::string(text), true);
}

// The order of the tests decides who gets the press: the button, a program with mouse reports, the
// menu, the scrollbar, then link and selection. The first two drawn controls win over the program,
// hence the scrollbar test before reporting.
EventResult TerminalView::on_mouse_down(const MouseEvent& e) {
    request_focus();
    update_terminal_insertion_point();
    if (!session_id_) return EventResult::Consume;
    const SessionId id = *session_id_;
    using K = quarn::ui::MouseButton::Kind;
    if (e.button.kind == K::Left && over_confirm_button(e.x, e.y)) {
        confirm_visible_ = confirm_hovered_ = false;
        send_bytes("\r", true);
        return EventResult::Consume;
    }
    const bool over_bar = is_pointer_over_scrollbar(e.x, e.y);
    if (auto ctx = mouse_report_context(e.shift); ctx.encoding && !over_bar) {
        const auto [col, row] = viewport_cell_at(e.x, e.y);
        const auto button = report_button(e.button);
        // X10 compatibility mode reports presses only, without modifiers.
        const bool x10 = ctx.mode == emulator::MouseMode::X10;
        // A position or button the encoding cannot express gives no report. The press is still
        // consumed, but report_press_ stays unset, so no release follows for a press the program
        // did not see.
        if (auto report =
                input::encode_mouse_report(*ctx.encoding, {input::MouseEventKind::Press, button}, col, row,
                                           e.shift && !x10, e.ctrl && !x10, e.alt && !x10)) {
            send_bytes(std::move(*report), false);
            report_press_ = button;
            last_report_cell_ = std::pair{col, row};
            set_dragged(true);
        }
        return EventResult::Consume;
    }
    if (e.button.kind == K::Right) {
        show_context_menu(e.x, e.y);
        return EventResult::Consume;
    }
    if (over_bar) {
        scrollbar_hovered_ = scrollbar_dragging_ = true;
        set_dragged(true);
        // A press on the thumb keeps its distance from the thumb's top: thumb at 100, press at
        // 110, grab 10. A press elsewhere on the track takes half the thumb's height, so the thumb
        // jumps to be centred on the pointer.
        auto m = current_scrollbar();
        if (m && e.y >= m->thumb_top && e.y < m->thumb_top + m->thumb_height)
            scrollbar_grab_ = e.y - m->thumb_top;
        else
            scrollbar_grab_ = m ? m->thumb_height / 2 : 0;
        selection_anchor_.reset();
        selection_dragged_ = false;
        scroll_with_scrollbar(e.y);
        invalidate();
        return EventResult::Consume;
    }
    // The link is just remembered here and opened on release, so that a drag starting on a link
    // can select its text.
    pressed_link_ = e.button.kind == K::Left && !e.is_double_click ? detect_link_at(e.x, e.y) : std::nullopt;
    selection_anchor_ = absolute_cell_at(e.x, e.y);
    requested_selection_.reset();
    selection_dragged_ = false;
    set_dragged(true);
    (void)id;
    return EventResult::Consume;
}

// Posts the range between the anchor and the cell under the pointer, with its ends put in order.
// While the pointer is still in the anchor cell nothing happens, so a small tremble stays a click.
void TerminalView::extend_selection_to(int x, int y) {
    if (!selection_anchor_ || !session_id_) return;
    auto cell = absolute_cell_at(x, y);
    if (!cell) return;
    const auto a = *selection_anchor_;
    if (cell->line == a.line && cell->col == a.col) return;
    selection_dragged_ = true;
    std::size_t sl, sc, el, ec;
    if (cell->line == a.line) {
        sl = el = a.line;
        sc = std::min(a.col, cell->col);
        // On the anchor's line a drag to the right leaves out the cell under the pointer: from
        // column 5 to 9 the range is 5 to 8. A drag to the left from 5 to 2 gives 2 to 5, with
        // both cells.
        ec = cell->col > a.col ? cell->col - 1 : a.col;
    } else if (cell->line < a.line) {
        sl = cell->line, sc = cell->col, el = a.line, ec = a.col;
    } else {
        sl = a.line, sc = a.col, el = cell->line, ec = cell->col;
    }
    const SessionId id = *session_id_;
    Selection current;
    {
        auto term = ui::model().session_terminal(id);
        if (!term) return;
        current = term->read_blocking()->selection_absolute();
    }
    const Selection wanted =
        std::pair{emulator::AbsolutePosition{sl, sc}, emulator::AbsolutePosition{el, ec}};
    // The model may not have applied the last request yet, so both the present selection and the
    // requested one are compared; moves within one cell then post nothing new.
    if (current == wanted || wanted == requested_selection_) return;
    requested_selection_ = wanted;
    ui::post_ui(um::SelectCells{id, sl, sc, el, ec});
    invalidate();
}

EventResult TerminalView::on_mouse_move(const MouseEvent& e) {
    if (!session_id_) return EventResult::Bubble;
    // Kept for poll_selection_autoscroll, which has to go on scrolling while the pointer rests
    // outside the grid and no moves arrive.
    pointer_pos_ = std::pair{e.x, e.y};
    if (scrollbar_dragging_) {
        scroll_with_scrollbar(e.y);
        return EventResult::Consume;
    }
    if (auto ctx = mouse_report_context(e.shift); ctx.encoding) {
        const bool any = ctx.mode == emulator::MouseMode::AnyEvent;
        // In button mode motion is reported just while a reported press is held.
        const bool button_motion = ctx.mode == emulator::MouseMode::ButtonEvent && report_press_;
        if (any || button_motion) {
            const auto cell = viewport_cell_at(e.x, e.y);
            // Programs see cells, not pixels, so one report is sent per cell entered.
            if (last_report_cell_ != cell) {
                last_report_cell_ = cell;
                const auto button = report_press_.value_or(input::MouseButton::NoButton);
                if (auto report =
                        input::encode_mouse_report(*ctx.encoding, {input::MouseEventKind::Motion, button},
                                                   cell.first, cell.second, e.shift, e.ctrl, e.alt))
                    send_bytes(std::move(*report), false);
            }
        }
        // Consumed even without a report: while the program has the mouse, the view shows no hover
        // and extends no selection.
        return EventResult::Consume;
    }
    if (selection_anchor_) extend_selection_to(e.x, e.y);

    const bool over_bar = is_pointer_over_scrollbar(e.x, e.y);
    if (over_bar != scrollbar_hovered_) {
        scrollbar_hovered_ = over_bar;
        invalidate();
    }
    const bool over_confirm = over_confirm_button(e.x, e.y);
    if (over_confirm != confirm_hovered_) {
        confirm_hovered_ = over_confirm;
        invalidate();
    }
    std::optional<HoveredTerminalLink> candidate;
    // Links are not looked up during a selection or over the scrollbar, which also removes the
    // highlight that was there.
    if (!selection_anchor_ && !over_bar) candidate = detect_link_at(e.x, e.y);
    if (!same_link(candidate, hovered_link_)) {
        hovered_link_ = std::move(candidate);
        invalidate();
    }
    return EventResult::Handled;
}

// Ends whichever gesture the press began: a reported press, a scrollbar drag, or a click or
// selection. The first two return early, as they set no anchor.
EventResult TerminalView::on_mouse_up(const MouseEvent& e) {
    auto reset = [&] {
        selection_anchor_.reset();
        requested_selection_.reset();
        selection_dragged_ = false;
        pointer_pos_.reset();
        autoscroll_due_.reset();
        if (dragged()) set_dragged(false);
    };
    if (!session_id_) {
        reset();
        return EventResult::Bubble;
    }
    const SessionId id = *session_id_;
    if (report_press_) {
        const auto button = *report_press_;
        // Cleared before the context is checked, so the press is over even when the program has
        // turned reporting off in the meantime and gets no release.
        report_press_.reset();
        if (auto ctx = mouse_report_context(e.shift); ctx.encoding && ctx.mode != emulator::MouseMode::X10) {
            const auto [col, row] = viewport_cell_at(e.x, e.y);
            if (auto report =
                    input::encode_mouse_report(*ctx.encoding, {input::MouseEventKind::Release, button}, col,
                                               row, e.shift, e.ctrl, e.alt))
                send_bytes(std::move(*report), false);
        }
        last_report_cell_.reset();
        set_dragged(false);
        return EventResult::Consume;
    }
    if (scrollbar_dragging_) {
        scrollbar_dragging_ = false;
        set_dragged(false);
        scrollbar_hovered_ = is_pointer_over_scrollbar(e.x, e.y);
        invalidate();
        return EventResult::Consume;
    }
    using K = quarn::ui::MouseButton::Kind;
    // A link opens when press and release find the same target and share a line, with no selection
    // dragged between. Two separate links to one address on different lines do not count as one
    // click.
    if (e.button.kind == K::Left && pressed_link_ && !selection_dragged_) {
        if (auto released = detect_link_at(e.x, e.y); released && released->target && pressed_link_->target &&
                                                      *released->target == *pressed_link_->target) {
            bool shares_line = false;
            for (const auto& a : released->segments)
                for (const auto& b : pressed_link_->segments)
                    shares_line = shares_line || a.line == b.line;
            if (shares_line && url_opener()) url_opener()(*released->target);
        }
    }
    // Forgotten after each release, so a later one cannot open an old link.
    pressed_link_.reset();
    if (!selection_dragged_) {
        bool had = false;
        if (auto term = ui::model().session_terminal(id))
            had = term->read_blocking()->selection().has_value();
        // A selection the clipboard did not take stays, so that nothing is lost.
        if (had || requested_selection_) {
            ui::post_ui(um::CopySelection{id, true});
            invalidate();
        }
    }
    reset();
    return EventResult::Consume;
}

// Clears the hover marks. The selection anchor and a scrollbar drag stay, since both go on while
// the pointer is outside.
void TerminalView::on_mouse_leave() {
    UIComponent::on_mouse_leave();
    bool changed = false;
    if (!scrollbar_dragging_ && scrollbar_hovered_) scrollbar_hovered_ = false, changed = true;
    if (confirm_hovered_) confirm_hovered_ = false, changed = true;
    if (hovered_link_) hovered_link_.reset(), changed = true;
    pressed_link_.reset();
    if (changed) invalidate();
}

EventResult TerminalView::on_mouse_wheel(const quarn::ui::WheelEvent& e) {
    if (!session_id_ || (e.delta_y == 0 && e.precise_y == 0.0f)) return EventResult::Bubble;
    const auto [cell_w, cell_h] = terminal_metrics(nullptr);
    (void)cell_w;
    // Smooth wheels deliver fractions of a line; wheel_remainder_ is handed in to carry them over
    // between events. An event that does not complete a line is still consumed.
    const std::int32_t lines = e.vertical_lines(static_cast<float>(cell_h), 10, wheel_remainder_);
    if (lines == 0) return EventResult::Consume;
    const int n = std::min(std::abs(lines), 10);
    const SessionId id = *session_id_;
    // A program with mouse reports gets one wheel report per line, joined into a single message.
    // Shift is passed as false, so here it does not bypass the program.
    if (auto ctx = mouse_report_context(false); ctx.encoding) {
        const auto [col, row] = viewport_cell_at(e.x, e.y);
        std::string all;
        const auto dir = lines > 0 ? input::WheelDirection::Up : input::WheelDirection::Down;
        for (int i = 0; i < n; ++i)
            if (auto r = input::encode_mouse_report(
                    *ctx.encoding, {input::MouseEventKind::Wheel, input::MouseButton::NoButton, dir}, col,
                    row, false, false, false))
                all += *r;
        send_bytes(std::move(all), false);
        return EventResult::Consume;
    }
    bool alt = false, app_cursor = false;
    const auto& s = ui::model();
    if (auto term = s.session_terminal(id)) {
        auto t = term->read_blocking();
        alt = t->alt_screen();
        app_cursor = t->cursor_keys_application();
    }
    // The alternate screen has no scrollback to show, so the wheel is turned into arrow keys.
    // Three lines down send ESC [ B three times, or ESC O B when the program has set application
    // cursor keys.
    if (alt) {
        const std::string key = std::string(app_cursor ? "\x1bO" : "\x1b[") + (lines > 0 ? "A" : "B");
        std::string all;
        for (int i = 0; i < n; ++i)
            all += key;
        send_bytes(std::move(all), false);
        return EventResult::Consume;
    }
    ui::post_ui(um::ScrollSession{id, lines});
    // The text moves under a resting pointer, so the hovered and the pressed link no longer belong
    // to that place.
    hovered_link_.reset();
    pressed_link_.reset();
    invalidate();
    return EventResult::Consume;
}

// Finds the link at a position and records which columns it covers on each line, along with the
// revision of those lines so that a later paint can tell whether it still holds.
std::optional<HoveredTerminalLink> TerminalView::detect_link_at(int x, int y) {
    if (!session_id_) return std::nullopt;
    auto cell = absolute_cell_at(x, y);
    if (!cell) return std::nullopt;
    const auto& s = ui::model();
    auto it = s.session_runtimes.find(*session_id_);
    if (it == s.session_runtimes.end() || !it->second.terminal) return std::nullopt;
    auto term = it->second.terminal_read();
    const std::uint64_t revision = term->next_revision();
    // Pointer moves come far more often than the cell or the terminal changes, so the last answer
    // is reused, including the answer that there is no link.
    if (link_probe_ && link_probe_->instance == term->instance_id() && link_probe_->revision == revision &&
        link_probe_->line == cell->line && link_probe_->col == cell->col)
        return link_probe_->result;
    std::optional<HoveredTerminalLink> result;
    if (auto link = emulator::link_at(*term, cell->line, cell->col)) {
        HoveredTerminalLink h;
        h.target = link->target;
        h.instance = term->instance_id();
        for (const auto& c : link->cells) {
            const std::size_t end = c.col + static_cast<std::size_t>(c.width);
            if (!h.segments.empty() && h.segments.back().line == c.line) {
                h.segments.back().end = end;
            } else {
                h.segments.push_back({c.line, c.col, end});
                h.revisions.push_back(term->line_revision(c.line).value_or(0));
            }
        }
        result = std::move(h);
    }
    link_probe_ = LinkProbe{term->instance_id(), revision, cell->line, cell->col, result};
    return result;
}

// Scrolls by at most one line per call while a selection is dragged above or below the grid, and
// returns when the next call is due. An empty result means that there is nothing to wait for.
std::optional<std::chrono::steady_clock::time_point> TerminalView::poll_selection_autoscroll(
    std::chrono::steady_clock::time_point now) {
    if (!session_id_ || !selection_anchor_ || !pointer_pos_) return std::nullopt;
    const auto [cell_w, cell_h] = terminal_metrics(nullptr);
    (void)cell_w;
    std::uint64_t rows = 0;
    const auto& s = ui::model();
    if (auto it = s.session_runtimes.find(*session_id_);
        it != s.session_runtimes.end() && it->second.terminal)
        rows = it->second.visible_rows();
    if (cell_h <= 0 || rows == 0) {
        autoscroll_due_.reset();
        return std::nullopt;
    }
    const Rect f = state().frame;
    const int top = f.y + kTerminalPadding;
    // With a top of 10, a cell height of 18 and 24 rows the bottom is 442; a pointer at 460 is
    // then 18 pixels outside. The distance sets the speed.
    const int bottom = top + cell_h * static_cast<int>(rows);
    const int py = pointer_pos_->second;
    if (py >= top && py < bottom) {
        autoscroll_due_.reset();
        return std::nullopt;
    }
    const bool above = py < top;
    const double distance = above ? top - py : py - bottom;
    // An early call changes nothing and returns the same time, so polling more often does not
    // scroll faster.
    if (autoscroll_due_ && now < *autoscroll_due_) return autoscroll_due_;
    const SessionId id = *session_id_;
    bool moved = false;
    {
        const auto& s = ui::model();
        if (auto it = s.session_runtimes.find(id); it != s.session_runtimes.end()) {
            const std::uint64_t current = it->second.absolute_viewport_start_line();
            const std::uint64_t target =
                above ? (current > 0 ? current - 1 : 0)
                      : std::min(current + 1, it->second.max_absolute_viewport_start_line());
            if (target != current) {
                ui::post_ui(um::ScrollSessionToLine{id, target});
                moved = true;
            }
        }
    }
    if (!moved) {
        autoscroll_due_.reset();
        return std::nullopt;
    }
    const double rate = autoscroll_lines_per_second(distance, cell_h);
    // The rate becomes a waiting time: 20 lines per second give 50 milliseconds.
    autoscroll_due_ = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(1.0 / rate));
    extend_selection_to(pointer_pos_->first, pointer_pos_->second);
    // Set even when the cell under the pointer did not change, so the release is not taken for a
    // click.
    selection_dragged_ = true;
    invalidate();
    return autoscroll_due_;
}

// ---- keys, IME, drops ----------------------------------------------------------------------------------

EventResult TerminalView::on_key_down(const KeyEvent& e) {
    update_terminal_insertion_point();
    // Chords of the view come before the program's keys. A chord whose action reports false falls
    // through and is encoded like any other key.
    if (const auto* chord = input::find_terminal_view_chord(e);
        chord && (session_id_ || !chord->needs_session)) {
        if (run_action(chord->action)) return EventResult::Consume;
    }
    if (!session_id_) return EventResult::Bubble;
    return encode_and_send(e, false);
}

// Returns whether the action was carried out; on_key_down uses this to choose between consuming
// the key and sending it on. Opening a new terminal is the one action that works without a
// session.
bool TerminalView::run_action(input::Action action) {
    using input::Action;
    if (action == Action::NewTerminal) {
        ui::post_ui(um::NewDefaultSessionInWindow{state().window_id});
        invalidate();
        return true;
    }
    if (!session_id_) return false;
    const SessionId id = *session_id_;
    switch (action) {
        case Action::ToggleMouseInput:
            toggle_mouse_input();
            return true;
        case Action::Copy:
            ui::post_ui(um::CopySelection{id});
            break;
        case Action::Cut:
            ui::post_ui(um::CopySelection{id, true});
            break;
        case Action::Paste:
            // Without a paste handler the key goes on to the session as typed.
            if (!paste_handler()) return false;
            paste_handler()(id);
            break;
        default:
            return false;
    }
    invalidate();
    return true;
}

EventResult TerminalView::on_key_up(const KeyEvent& e) {
    if (!session_id_) return EventResult::Bubble;
    return encode_and_send(e, true);
}

// Callers have checked session_id_, which is used here without a test. Press and release share
// this path, and a key that encodes to nothing, such as a release the program did not ask for,
// bubbles on.
EventResult TerminalView::encode_and_send(const KeyEvent& e, bool release) {
    // The program's modes are read under the terminal's lock for each key.
    bool app_cursor = false;
    std::uint16_t flags = 0;
    const auto& s = ui::model();
    auto term = s.session_terminal(*session_id_);
    if (!term) return EventResult::Bubble;
    auto t = term->read_blocking();
    app_cursor = t->cursor_keys_application();
    flags = t->kitty_flags();
    // The payload is a character just for Char keys; other keys pass zero.
    const char32_t character = e.key.key == Key::Char ? static_cast<char32_t>(e.key.payload) : 0;
    auto bytes = input::convert_key_event(e.key, character, e.text, e.modifiers, app_cursor, flags, release);
    if (!bytes || bytes->empty()) return EventResult::Bubble;
    send_bytes(std::move(*bytes), !release);  // a key-up leaves the selection alone
    return EventResult::Consume;
}

EventResult TerminalView::on_compose(std::uint32_t, const std::string&) {
    return EventResult::Consume;
}

// Repaints when the screen of this view's session changes; an event without a session id applies
// to any view. A hidden view leaves the event unconsumed.
void TerminalView::handle_event(quarn::ui::UIEvent& event) {
    const auto* screen = app_state::get_if<app_state::model_event::TerminalScreenChanged>(event);
    if (event.consumed || screen == nullptr) return;
    if (screen->session && (!session_id_ || *screen->session != *session_id_)) return;
    if (!visible()) return;
    invalidate();
    event.consumed = true;
}

// Refuses the same cases as on_dnd_drop, empty text among them, so the drag does not promise a
// drop that would do nothing. File lists are accepted here without looking at the paths.
EventResult TerminalView::on_dnd_move(const quarn::ui::DndInfo& info) {
    if (!usable() || !session_id_) return EventResult::Bubble;
    if (info.content.is_text() && std::get<std::string>(info.content.content).empty())
        return EventResult::Bubble;
    return EventResult::Consume;
}

EventResult TerminalView::on_dnd_drop(const quarn::ui::DndInfo& info) {
    if (!usable() || !session_id_) return EventResult::Bubble;
    if (info.content.is_text()) {
        const auto& text = std::get<std::string>(info.content.content);
        if (text.empty()) return EventResult::Bubble;
        request_focus();
        send_text(text);
        return EventResult::Consume;
    }
    // Small regular files dropped on a session of another server are uploaded there; the server
    // types the stored paths.
    const auto& files = std::get<quarn::ui::DndData::Files>(info.content.content);
    // All or nothing: one folder, unreadable entry or file of 1048576 bytes or more among the
    // paths gives no upload, and the whole drop is typed instead. Local and UART sessions also
    // take the typed paths.
    const auto upload = [&]() -> std::optional<um::UploadDroppedFiles> {
        const auto& s = ui::model();
        const auto* record = s.session_info(*session_id_);
        if (!record || record->is_uart || s.session_is_local(*session_id_) || files.empty() || !s.runtime)
            return std::nullopt;
        um::UploadDroppedFiles intent{
            *session_id_, state().window_id.is_none() ? s.focused_window_id : state().window_id, {}};
        for (const auto& path : files) {
            std::error_code ec;
            if (!std::filesystem::is_regular_file(path, ec) ||
                std::filesystem::file_size(path, ec) >= kDropUploadLimit || ec)
                return std::nullopt;
            intent.paths.push_back(path);
        }
        return intent;
    }();
    if (upload) {
        ui::post_ui(std::move(*upload));
        request_focus();
        return EventResult::Consume;
    }
    // Each path is typed as one quoted word, the words joined by a space.
    std::string typed;
    for (const auto& path : files) {
        if (path.empty()) continue;
        if (!typed.empty()) typed += ' ';
        typed += common::shell_typed_path(path);
    }
    if (typed.empty()) return EventResult::Bubble;
    request_focus();
    send_text(typed);
    return EventResult::Consume;
}

// Tells the platform where the text cursor is, so the IME can place its window there. It does
// nothing without focus, and it runs after each paint and on presses and keys, because the cursor
// moves with output as well as input.
void TerminalView::update_terminal_insertion_point() {
    const Rect f = state().frame;
    if (!focused() || f.w <= 0 || f.h <= 0 || !session_id_) return;
    const auto [cell_w, cell_h] = terminal_metrics(nullptr);
    const auto& s = ui::model();
    auto it = s.session_runtimes.find(*session_id_);
    if (it == s.session_runtimes.end() || !it->second.terminal) return;
    const auto& rt = it->second;
    const std::uint64_t start = rt.absolute_viewport_start_line();
    auto term = rt.terminal_read();
    const std::size_t base = term->alt_screen() ? 0 : term->scrollback_len();
    std::size_t line = term->cursor_row() + base;
    std::size_t col = term->cursor_col();
    if (!term->cursor_visible()) {
        // Programs that draw their own cursor mark it with one inverse cell.
        std::optional<std::pair<std::size_t, std::size_t>> found;
        int count = 0;
        const std::size_t total = term->line_count();
        std::vector<emulator::Cell> cells;
        // Just the last screenful of lines is searched, and the search stops at the second inverse
        // cell: more than one means highlighted text, not a drawn cursor, and the terminal's own
        // cursor position is used.
        for (std::size_t l = total > term->rows() ? total - term->rows() : 0; l < total && count < 2; ++l) {
            if (!term->read_line(l, cells)) continue;
            for (std::size_t c = 0; c < cells.size(); ++c)
                if (cells[c].flags & emulator::cell_flags::inverse) {
                    found = std::pair{l, c};
                    if (++count > 1) break;
                }
        }
        if (count == 1) std::tie(line, col) = *found;
    }
    const std::size_t rows = term->rows();
    const std::size_t cols = std::max<std::size_t>(term->cols(), 1);
    // A cursor scrolled out of view leaves the last point as it was.
    if (line < start || line >= start + rows) return;
    const int x = static_cast<int>(
        std::lround(cell_w * static_cast<float>(std::min(col, cols - 1)) + f.x + kTerminalPadding));
    // The added 1 puts the point at the bottom edge of the cursor's row: for the fourth visible
    // row it is four cell heights below the padding.
    const int y = f.y + kTerminalPadding + cell_h * static_cast<int>(line - start + 1);
    const auto point = std::tuple{x, y, cell_h};
    // The platform is called just when the position or cell height has changed, since this runs on
    // every paint.
    if (ime_point_ == point) return;
    ime_point_ = point;
    quarn::ui::set_focused_ime_insertion_point(x, y, cell_h);
}

}  // namespace quarn::app::terminal
