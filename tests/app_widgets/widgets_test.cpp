// Buttons, check box, divider, menu and card geometry, drop-down options and the dialog's Control
// double tap, headless over recorded drawing with the fixed-advance measurer.

#include <chrono>

#include "app/widgets/button.hpp"
#include "app/widgets/checkbox.hpp"
#include "app/widgets/dialogs/confirm_dialog.hpp"
#include "app/widgets/dialogs/dialog.hpp"
#include "app/widgets/dialogs/input_dialog.hpp"
#include "app/widgets/dropdown/select_dropdown.hpp"
#include "app/widgets/icon_button.hpp"
#include "app/widgets/menu/context_menu.hpp"
#include "app/widgets/menu/menu_painter.hpp"
#include "app/widgets/paint_util.hpp"
#include "app/widgets/pane_divider.hpp"
#include "app/widgets/theme/style.hpp"
#include "app_widgets/support/fixed_measurer.hpp"

namespace quarn::app::widgets {
namespace {

using ui::DrawCommand;
using ui::Rect;
namespace cmd = ui::cmd;

// The fixture installs this same record as the current style, so tests can name an expected colour
// by its field.
const ThemeColors kColors = ThemeColors::for_mode(ThemeModeConfig::Light, WindowThemeConfig::Amber);

// Paints once into a fresh context and returns the commands in drawing order, so nothing carries
// over from an earlier paint and indexes into the result mean paint order.
std::vector<DrawCommand> record(ui::UIComponent& c) {
    auto ctx = *ui::DrawContext::begin_recording(1.0f);
    c.paint(ctx);
    return std::move(ctx).finish_recording();
}

// Keeps the commands of one type in their drawing order. Callers mostly use at(0) on the result,
// which throws and fails the test if nothing of that type was drawn.
template <class T>
std::vector<T> all_of(const std::vector<DrawCommand>& cmds) {
    std::vector<T> out;
    for (const auto& c : cmds) {
        if (const auto* p = std::get_if<T>(&c)) out.push_back(*p);
    }
    return out;
}

// The coordinates are in the space the widget was arranged in, not relative to its own corner: a
// divider arranged at x 100 is pressed at 102.
ui::MouseEvent at(std::int32_t x, std::int32_t y) {
    ui::MouseEvent e;
    e.button = ui::MouseButton::left();
    e.x = x;
    e.y = y;
    return e;
}

// The stack must be declared before the scope that refers to it, since members are built in order
// and destroyed in reverse.
class Widgets : public testing::FixedMeasurerTest {
    StyleStack stack_{Style::with_colors(kColors)};
    StyleScope scope_{stack_};
};

TEST_F(Widgets, StateColoursResolveWithFallbacks) {
    const Color n = hex_to_color("#000001"), h = hex_to_color("#000002"), p = hex_to_color("#000003"),
                d = hex_to_color("#000004");
    const StateColors full{n, h, p, d};
    // The arguments are pressed, hovered, disabled. Disabled wins over the other two, and pressed
    // wins over hovered.
    EXPECT_EQ(full.resolve(true, true, true), d);
    EXPECT_EQ(full.resolve(true, false, false), p);
    EXPECT_EQ(full.resolve(false, true, false), h);
    EXPECT_EQ(full.resolve(false, false, false), n);
    const StateColors normal_only{n, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(normal_only.resolve(true, false, false), n) << "pressed falls back to hover, then normal";
    EXPECT_EQ(normal_only.resolve(false, false, true), n);
    EXPECT_EQ((StateColors{n, h, std::nullopt, std::nullopt}.resolve(true, false, false)), h);
    // With no colour set at all the result is empty, which leaves the choice of a default to the
    // caller.
    EXPECT_FALSE(StateColors{}.resolve(false, true, false).has_value());
}

TEST_F(Widgets, ButtonPaintsPerState) {
    Button b("Save");
    b.arrange(Rect{0, 0, 80, 24});
    // Records again on each call, so each check sees the state the button has at that moment.
    auto background = [&] { return all_of<cmd::FillRoundedRect>(record(b)).at(0).color; };
    // Without colours of its own the button rests in the theme's hover colour and moves to active
    // when hovered or pressed.
    EXPECT_EQ(background(), kColors.hover);
    b.set_hovered(true);
    EXPECT_EQ(background(), kColors.active);
    b.set_hovered(false);
    b.set_pressed(true);
    EXPECT_EQ(background(), kColors.active);
    b.set_pressed(false);
    b.set_enabled(false);
    // Disabled without state colours: hover at 40 % of its alpha, never active; text too.
    EXPECT_EQ(background(), scale_alpha(kColors.hover, 0.4f));
    // The hover colour is opaque, so 40 % of its alpha is 255 × 0.4 = 102.
    EXPECT_EQ(background().a(), 102);
    EXPECT_EQ(all_of<cmd::SetTextColor>(record(b)).at(0).color, scale_alpha(kColors.text, 0.4f));
    b.set_enabled(true);
    b.set_bg(hex_to_color("#123456"));
    b.set_bg_hover(hex_to_color("#654321"));
    b.set_hovered(true);
    EXPECT_EQ(background(), hex_to_color("#654321"));
    b.set_border_color(hex_to_color("#ff0000"));
    EXPECT_EQ(all_of<cmd::StrokeRoundedRect>(record(b)).size(), 1u);
}

TEST_F(Widgets, AButtonKindTakesItsColoursFromTheStyleAtEachPaint) {
    Button b("Go");
    b.arrange(Rect{0, 0, 80, 24});
    b.set_bg(hex_to_color("#123456"));
    b.set_kind(ButtonKind::Primary);
    const auto fill = [&] { return all_of<cmd::FillRoundedRect>(record(b)).at(0).color; };
    EXPECT_EQ(fill(), kColors.accent) << "the kind replaces the colours set one by one";
    EXPECT_EQ(all_of<cmd::SetTextColor>(record(b)).at(0).color, kColors.text_on_accent);
    // Another theme needs no restyling: the next paint reads it.
    const ThemeColors dark = ThemeColors::for_mode(ThemeModeConfig::Dark, WindowThemeConfig::Cosmos);
    ASSERT_NE(dark.accent, kColors.accent);
    {
        // The inner scope puts the dark style on top only for this block. The checks after it
        // expect kColors again, so the scope has to end here.
        StyleStack stack{Style::with_colors(dark)};
        StyleScope scope{stack};
        EXPECT_EQ(fill(), dark.accent);
    }
    b.set_kind(ButtonKind::AccentSubtle);
    EXPECT_EQ(fill(), kColors.accent_subtle);
    EXPECT_EQ(all_of<cmd::StrokeRoundedRect>(record(b)).at(0).color, kColors.accent_hover);
    b.set_hovered(true);
    EXPECT_EQ(fill(), kColors.accent_hover);
    EXPECT_EQ(all_of<cmd::SetTextColor>(record(b)).at(0).color, kColors.text_on_accent);
    b.set_kind(ButtonKind::Custom);
    // The button is still hovered here. Only a normal colour was set on it, so the hovered state
    // falls back to that one.
    EXPECT_EQ(fill(), hex_to_color("#123456")) << "Custom paints the colours set again";
}

TEST_F(Widgets, ButtonLayout) {
    Button b("Open");  // 4 characters at 12 points: 24
    const ui::Constraints loose{0, 0, 1000, 1000};
    // The text has 12 of padding on each side, 24 + 24 = 48 wide; the 12-point line plus 8 makes
    // it 20 high.
    EXPECT_EQ(b.measure(loose), (ui::Size{24 + 24, 12 + 8}));
    b.set_hint("⌘O");  // 2 characters at 11 points: 11
    EXPECT_EQ(b.measure(loose).w, 24 + 11 + 8 + 24) << "measure allows 8 for the hint gap, paint uses 6";
    b.set_icon(std::make_shared<IconPainter>(
        [](ui::DrawContext&, std::int32_t, std::int32_t, std::int32_t, Color) {}));
    // The icon adds 14 and a gap of 4 to the width. At 14 it is also taller than the text, so it
    // now sets the height: 14 + 8 = 22.
    EXPECT_EQ(b.measure(loose), (ui::Size{24 + 11 + 8 + 14 + 4 + 24, 14 + 8}));
    // A centred button narrower than its content starts at its padding, never left of it.
    Button c("A very long label");
    c.centered = true;
    c.arrange(Rect{10, 0, 40, 24});
    const auto texts = all_of<cmd::DrawText>(record(c));
    ASSERT_EQ(texts.size(), 1u);
    // The label is 17 × 6 = 102 wide in a button of 40. Plain centring would start it at 10 + (40
    // − 102) / 2 = −21, outside the button.
    EXPECT_EQ(texts[0].rect.x, 10 + 12);
    Button d("Hi");
    d.centered = true;
    d.arrange(Rect{0, 0, 100, 24});
    EXPECT_EQ(all_of<cmd::DrawText>(record(d)).at(0).rect.x, (100 - 12) / 2);
}

TEST_F(Widgets, ButtonClickNeedsAPress) {
    Button b("Go");
    b.arrange(Rect{0, 0, 50, 20});
    int clicks = 0;
    b.set_click_callback([&] { ++clicks; });
    // A release with no press before it is passed on, so a drag that began elsewhere and ends here
    // does not click.
    EXPECT_EQ(b.on_mouse_up(at(5, 5)), ui::EventResult::Bubble);
    b.on_mouse_down(at(5, 5));
    b.on_mouse_up(at(5, 5));
    EXPECT_EQ(clicks, 1);
    IconButton i("<svg/>", 16);
    // The icon of 16 gets 4 on each side, which is also why it is drawn at (4, 4) below.
    EXPECT_EQ(i.measure({0, 0, 100, 100}), (ui::Size{24, 24}));
    i.arrange(Rect{0, 0, 24, 24});
    i.set_active(true);
    const auto cmds = record(i);
    EXPECT_EQ(all_of<cmd::FillRoundedRect>(cmds).at(0).color, kColors.accent_subtle);
    EXPECT_EQ(all_of<cmd::DrawSvgTint>(cmds).at(0).tint, kColors.accent);
    EXPECT_EQ(all_of<cmd::DrawSvgTint>(cmds).at(0).rect, (Rect{4, 4, 16, 16}));
    // Setting the colour it already has (as owners do while painting) asks for no new frame.
    i.set_icon_color(kColors.text);
    // Painting comes first so that the check below concerns only the repeated colour, not the
    // arrange and set_active calls before it.
    record(i);
    i.set_icon_color(kColors.text);
    EXPECT_FALSE(i.collect_damage());
    i.set_icon_color(kColors.accent);
    EXPECT_TRUE(i.collect_damage());
}

TEST_F(Widgets, CheckboxTogglesOnlyOnAReleaseInsideIt) {
    Checkbox c("Auto polish");
    // The label is 11 characters of 6, so 66; measure adds another 16 to this width.
    EXPECT_EQ(c.measure_width(), 22 + 66);
    EXPECT_EQ(c.measure({0, 0, 500, 500}), (ui::Size{22 + 66 + 16, 22}));
    c.set_flag("beta");
    EXPECT_EQ(c.measure_width(), 22 + 66 + 22 + 6);
    c.arrange(Rect{0, 0, 150, 22});
    std::vector<bool> changes;
    c.set_change_callback([&](bool v) { changes.push_back(v); });
    c.on_mouse_down(at(5, 5));
    // The checkbox is 150 wide, so a release at 200 is outside: it must not toggle, and it must
    // also end the press.
    c.on_mouse_up(at(200, 5));
    EXPECT_FALSE(c.checked);
    EXPECT_FALSE(c.pressed());
    // The box ends at x 22, so 100 lies well to the right of it and still counts.
    c.on_mouse_down(at(100, 5));
    c.on_mouse_up(at(100, 5));  // on the label
    EXPECT_TRUE(c.checked);
    EXPECT_EQ(changes, std::vector<bool>{true});
    // Checked: filled accent box with the tick in text_on_accent.
    const auto cmds = record(c);
    // The 14-point box is centred in the 22-point row: (22 − 14) / 2 = 4.
    EXPECT_EQ(all_of<cmd::FillRoundedRect>(cmds).at(0).rect, (Rect{8, 4, 14, 14}));
    EXPECT_EQ(all_of<cmd::FillRoundedRect>(cmds).at(0).color, kColors.accent);
    ASSERT_EQ(all_of<cmd::StrokePolyline>(cmds).size(), 1u);
    EXPECT_EQ(all_of<cmd::StrokePolyline>(cmds)[0].color, kColors.text_on_accent);
    c.checked = false;
    EXPECT_EQ(all_of<cmd::StrokeRoundedRect>(record(c)).at(0).color, kColors.border_strong);
}

TEST_F(Widgets, DividerKeepsItsDragLookUntilRelease) {
    PaneDivider d;
    EXPECT_EQ(d.measure({0, 0, 100, 300}), (ui::Size{6, 300}));
    d.arrange(Rect{100, 0, 6, 300});
    d.on_mouse_enter();
    d.on_mouse_down(at(102, 10));
    EXPECT_TRUE(d.is_dragging());
    // The pointer often runs off a strip 6 wide during a drag, so leaving it must not reset the
    // hover look or the cursor.
    d.on_mouse_leave();
    EXPECT_TRUE(d.hovered());
    EXPECT_EQ(last_pointer_shape(), CursorKind::ResizeLeftRight);
    // The line is the second filled rectangle of a paint, hence index 1.
    const auto line = all_of<cmd::FillRect>(record(d)).at(1);
    EXPECT_EQ(line.color, kColors.accent);
    // Two wide while active and centred in the strip: 100 + (6 − 2) / 2 = 102.
    EXPECT_EQ(line.rect, (Rect{102, 0, 2, 300}));
    d.on_mouse_up(at(102, 10));
    EXPECT_FALSE(d.is_dragging());
    // The pointer left during the drag, so the release clears the hover that was held back until
    // now.
    EXPECT_FALSE(d.hovered());
    EXPECT_EQ(last_pointer_shape(), CursorKind::Arrow);
    EXPECT_EQ(all_of<cmd::FillRect>(record(d)).at(1), (cmd::FillRect{kColors.border, Rect{102, 0, 1, 300}}));
    // Stacked swaps the axes: the line runs across the full width, 2 below the top of the strip,
    // and the cursor changes with it.
    PaneDivider stacked(PaneDivider::Orientation::Stacked);
    stacked.arrange(Rect{0, 50, 300, 6});
    stacked.on_mouse_enter();
    EXPECT_EQ(last_pointer_shape(), CursorKind::ResizeUpDown);
    EXPECT_EQ(all_of<cmd::FillRect>(record(stacked)).at(1).rect, (Rect{0, 52, 300, 2}));
}

TEST_F(Widgets, MenuGeometry) {
    std::vector<MenuEntry> entries = {MenuItem("a", "A"), MenuEntry::separator(), MenuItem("copy", "Copy")};
    auto ctx = ui::DrawContext::new_measuring();
    // Two items of 28 and a separator of 9 make 65. The labels are short, so the width stays at
    // its minimum of 170.
    EXPECT_EQ(menu_painter::compute_menu_size(entries, ctx), (ui::Size{170, 65}));
    entries.push_back(MenuItem::with_submenu("more", std::string(30, 'x'), {MenuItem("b", "B")}));
    // The new label is 30 × 6 = 180 wide, which with 64 for the surroundings exceeds the minimum;
    // its row adds 28 to the height.
    EXPECT_EQ(menu_painter::compute_menu_size(entries, ctx), (ui::Size{180 + 64, 93}));
    auto rows = menu_painter::compute_item_rects(entries, 200);
    ASSERT_EQ(rows.size(), 4u);
    // The separator takes y 28 to 37, with its 1-point line at 32 and inset by 8 on both sides:
    // 200 − 16 = 184.
    EXPECT_EQ(rows[1],
              (menu_painter::RowRect{menu_painter::RowRect::Kind::Separator, 1, Rect{8, 32, 184, 1}, false}));
    EXPECT_EQ(rows[2].rect, (Rect{0, 37, 200, 28}));
    EXPECT_EQ(menu_painter::item_row_at(rows, 10, 33), -1) << "a separator is no row to pick";
    // The result counts the separator, so it can index the entries directly.
    EXPECT_EQ(menu_painter::item_row_at(rows, 10, 40), 2);
    entries[2].item->enabled = false;
    // The rows have to be computed again: item_row_at sees only them, not the entries, so old rows
    // would still offer the item.
    rows = menu_painter::compute_item_rects(entries, 200);
    EXPECT_EQ(menu_painter::item_row_at(rows, 10, 40), -1) << "nor a disabled item";

    // Painting: hovered enabled row in hover with text, a submenu's chevron, muted disabled rows.
    auto rec = *ui::DrawContext::begin_recording(1.0f);
    // The 0 is the hovered row, and the callback decides which items get a chevron.
    menu_painter::paint_menu(rec, entries, 200, 93, 0,
                             [](const MenuItem& i) { return i.submenu.has_value(); });
    const auto cmds = std::move(rec).finish_recording();
    // The border is a filled shape one point larger on every side, 202 × 95 around 200 × 93, not a
    // stroke.
    EXPECT_EQ(all_of<cmd::FillRoundedRect>(cmds).at(0),
              (cmd::FillRoundedRect{kColors.border, Rect{-1, -1, 202, 95}, {7, 7, 7, 7}}));
    EXPECT_EQ(all_of<cmd::FillRect>(cmds).at(0), (cmd::FillRect{kColors.hover, Rect{0, 0, 200, 28}}));
    const auto colors = all_of<cmd::SetTextColor>(cmds);
    // Four entries but three text colours, because the separator has no text. In order they are
    // the hovered, the disabled and the ordinary row.
    ASSERT_EQ(colors.size(), 3u);
    EXPECT_EQ(colors[0].color, kColors.text);
    EXPECT_EQ(colors[1].color, kColors.text_muted);
    EXPECT_EQ(colors[2].color, kColors.text_secondary);
    EXPECT_EQ(all_of<cmd::DrawText>(cmds).at(2).rect, (Rect{34, 65, 200 - 56, 28}));
    EXPECT_EQ(all_of<cmd::StrokePolyline>(cmds).size(), 1u);
}

TEST_F(Widgets, ConfirmCardGeometryAndMessageWrapping) {
    auto ctx = ui::DrawContext::new_measuring();
    // Wrapping measures with the font of the context, so it has to be set first. At 12 points a
    // character is 6 wide: 54 take 324 of the 328, and 55 would take 330.
    ctx.set_font(std::nullopt, 12.0f, false);
    // 54 characters fit in 328 points; a word of 60 is broken between characters.
    EXPECT_EQ(wrap_text_to_lines(ctx, ""), std::vector<std::string>{""});
    EXPECT_EQ(wrap_text_to_lines(ctx, "one\n\ntwo"), (std::vector<std::string>{"one", "", "two"}));
    const std::string word(60, 'w');
    // The long word first moves to a line of its own and is broken only there, so "go" is not
    // followed by a part of it.
    EXPECT_EQ(wrap_text_to_lines(ctx, "go " + word),
              (std::vector<std::string>{"go", std::string(54, 'w'), std::string(6, 'w')}));
    EXPECT_EQ(wrap_text_to_lines(ctx, "a\u00a0b c").size(), 1u);
    std::string three;
    for (int i = 0; i < 30; ++i)
        three += "word ";
    // These are 150 characters in words of five, space included. A line holds ten or eleven words,
    // so thirty words need three lines.
    EXPECT_EQ(wrap_text_to_lines(ctx, three).size(), 3u);
    // Card height: lines × 18 + 97; narrow labels still give 64-wide buttons at 208 and 280.
    ConfirmDialog dialog;
    EXPECT_EQ(dialog.button_widths(), (std::pair<std::int32_t, std::int32_t>{64, 64}));
    InputDialog input;
    EXPECT_EQ(input.button_widths(), (std::pair<std::int32_t, std::int32_t>{64, 64}));
}

TEST_F(Widgets, DropdownOptions) {
    SelectDropdown d("Theme", {"Light", "Dark", "System"}, 9);
    EXPECT_EQ(d.selected_index(), 2u) << "clamped to the last option";
    // The height is 20 for the label above and 30 for the field, as the input's frame further down
    // shows.
    EXPECT_EQ(d.measure({0, 0, 300, 300}), (ui::Size{300, 50}));
    // Blanks around the text are ignored as well, and the value keeps the option's own spelling.
    d.ensure_option(" dark ");
    EXPECT_EQ(d.options().size(), 3u) << "case-insensitive match: nothing added";
    EXPECT_EQ(d.value(), "Dark");
    // An unknown text is put in front and selected, which moves the existing options up by one
    // index.
    d.ensure_option("Solarized");
    EXPECT_EQ(d.options().front(), "Solarized");
    EXPECT_EQ(d.selected_index(), 0u);
    d.set_option_texts({"only one"});
    EXPECT_EQ(d.options().size(), 4u) << "a list of another length changes nothing";
    // The current "Solarized" is not in the new list, and neither is "Custom", so the latter is
    // put in front and selected.
    d.set_options_preserving_selection({"A", "B"}, "Custom");
    EXPECT_EQ(d.options(), (std::vector<std::string>{"Custom", "A", "B"}));
    EXPECT_EQ(d.selected_index(), 0u);
    d.set_selected_index(2);
    // The current "B" matches "b" despite the case, and the value takes the new spelling.
    d.set_options_preserving_selection({"x", "b", "y"}, "");
    EXPECT_EQ(d.value(), "b") << "the current choice is kept";
    // An index past the end is ignored here, whereas the constructor clamps it; clamping would
    // have selected "y".
    d.set_selected_index(7);
    EXPECT_EQ(d.value(), "b");
    // Selections made from code leave no pending change behind.
    EXPECT_FALSE(d.take_pending_change().has_value());
    // The list opens at the top unless the selection lies beyond the first page.
    EXPECT_EQ(DropdownList::initial_scroll(10, 2), 0u);
    // Selections 7 and 5 of ten both give 5, so the list does not simply start at the chosen
    // option. Four options need no scrolling even with the last one chosen.
    EXPECT_EQ(DropdownList::initial_scroll(10, 7), 5u);
    EXPECT_EQ(DropdownList::initial_scroll(10, 5), 5u);
    EXPECT_EQ(DropdownList::initial_scroll(4, 3), 0u);
    d.set_compact(true);
    EXPECT_EQ(d.measure({0, 0, 300, 300}).h, 22);
    // Editable: Enter selects a matching option, or keeps free text.
    SelectDropdown e("Font", {"Mono", "Sans"}, 0);
    e.set_editable();
    e.arrange(Rect{0, 0, 200, 50});
    EXPECT_EQ(e.text_input().frame(), (Rect{0, 20, 200, 30}));
    e.text_input().set_value("sans");
    // Calling on_submit directly stands in for the Enter key, so no window or keyboard focus is
    // needed.
    e.text_input().on_submit();
    EXPECT_EQ(e.selected_index(), 1u);
    EXPECT_EQ(e.value(), "Sans");
    e.text_input().set_value("Serif");
    e.text_input().on_submit();
    EXPECT_EQ(e.value(), "Serif");
}

TEST_F(Widgets, DialogFiresOnADoubleTapOfControl) {
    Dialog dialog;
    auto now = Dialog::Clock::time_point{};
    // The dialog reads the time through this function, so the test moves now by hand and needs no
    // sleeping.
    dialog.clock = [&] { return now; };
    int fired = 0;
    dialog.on_double_ctrl = [&] { ++fired; };
    const ui::KeyEvent ctrl{"", ui::KeyCode::of(ui::Key::LeftCtrl), ui::Modifiers{ui::Modifiers::kCtrl}};
    const ui::KeyEvent a{"a", ui::KeyCode::character(U'a'), {}};
    // Time moves before the tap, and press and release share one instant, so the argument is
    // exactly the gap to the previous tap.
    auto tap = [&](std::chrono::milliseconds after) {
        now += after;
        dialog.handle_event(ui::window_event::KeyDown{ctrl});
        dialog.handle_event(ui::window_event::KeyUp{ctrl});
    };
    using std::chrono::milliseconds;
    tap(milliseconds(0));
    // The taps fall at 0, 299, 399, 699 and 799 ms. The second and the fifth fire; the third and
    // the fourth only open a new pair.
    tap(milliseconds(299));
    EXPECT_EQ(fired, 1);
    tap(milliseconds(100));
    EXPECT_EQ(fired, 1) << "a third tap starts a new count";
    tap(milliseconds(300));
    EXPECT_EQ(fired, 1) << "300 ms is too slow";
    tap(milliseconds(100));
    EXPECT_EQ(fired, 2);
    // Control, A, Control: the A clears the record.
    tap(milliseconds(1000));
    dialog.handle_event(ui::window_event::KeyDown{a});
    // This tap comes only 50 ms after the last one, so it would fire if the A between them had not
    // cleared the record.
    tap(milliseconds(50));
    EXPECT_EQ(fired, 2);
    // Shift held: not a bare Control.
    const ui::KeyEvent shifted{"", ui::KeyCode::of(ui::Key::RightCtrl),
                               ui::Modifiers{ui::Modifiers::kCtrl | ui::Modifiers::kShift}};
    // The long gap keeps these releases from pairing with the last plain tap. The two come at the
    // same instant, so they would fire if Shift were ignored.
    now += milliseconds(1000);
    dialog.handle_event(ui::window_event::KeyUp{shifted});
    dialog.handle_event(ui::window_event::KeyUp{shifted});
    EXPECT_EQ(fired, 2);
}

}  // namespace
}  // namespace quarn::app::widgets
