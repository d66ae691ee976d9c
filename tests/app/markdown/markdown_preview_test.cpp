// The preview component driven by mouse and key events on a recording context: drag selection and
// copy, double clicks, links (opened, refused, scrolled to), the code block's copy button, wheel and
// scrolling limits.

// The widget kit's headers first: inside quarn::app they say `ui::` for the framework, which
// quarn::app::ui hides once declared (so the include sorter must leave them here).
// clang-format off
#include "app/widgets/menu/context_menu.hpp"
#include "app/ui/markdown/markdown_preview.hpp"
// clang-format on

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/widgets/clipboard.hpp"
#include "common/test_deadline.hpp"
#include "ui/draw_context.hpp"

namespace md = quarn::app::ui::markdown;
using quarn::ui::DrawContext;
using quarn::ui::KeyCode;
using quarn::ui::KeyEvent;
using quarn::ui::Modifiers;
using quarn::ui::MouseButton;
using quarn::ui::MouseEvent;

namespace {

class PreviewTest : public ::testing::Test {
protected:
    void SetUp() override {
        quarn::ui::set_text_measurer(std::make_shared<quarn::ui::FixedAdvanceTextMeasurer>());
        quarn::app::widgets::set_clipboard_backend(
            {[this] { return clipboard_; }, [this](std::string_view t) { clipboard_ = std::string(t); }});
        preview_.set_font_size(10);
        preview_.set_url_opener([this](std::string_view url) {
            opened_.emplace_back(url);
            return true;
        });
        preview_.arrange({0, 0, 400, 300});
    }
    void TearDown() override {
        quarn::app::widgets::set_clipboard_backend({});
        quarn::ui::set_text_measurer(nullptr);
    }

    void show(std::string_view text) {
        preview_.set_content(text);
        paint();
    }
    void paint() {
        auto ctx = DrawContext::begin_recording(1.0f);
        preview_.paint(*ctx);
    }
    static MouseEvent at(std::int32_t x, std::int32_t y, bool dbl = false) {
        MouseEvent e{MouseButton::left(), x, y};
        e.is_double_click = dbl;
        return e;
    }
    void click(std::int32_t x, std::int32_t y, bool dbl = false) {
        preview_.on_mouse_down(at(x, y, dbl));
        preview_.on_mouse_up(at(x, y, dbl));
        paint();
    }
    // The window point of a text position's run.
    std::pair<std::int32_t, std::int32_t> point_of(std::size_t pos) const {
        for (const auto& f : preview_.frags()) {
            if (f.start <= pos && pos < f.end)
                return {f.rect.x + md::char_map_x(f.char_map, pos) + 1, f.rect.y + 2};
        }
        return {-1, -1};
    }
    bool ctrl_c() {
        KeyEvent e{"c", KeyCode::character('c'), Modifiers{Modifiers::kLeftCtrl}};
        return preview_.on_key_down(e) == quarn::ui::EventResult::Consume;
    }

    md::MarkdownPreview preview_;
    std::optional<std::string> clipboard_;
    std::vector<std::string> opened_;
};

}  // namespace

TEST_F(PreviewTest, DragSelectingTwoParagraphsCopiesTheirPlainText) {
    show("# Head\n\nfirst *para* here\n\nsecond para\n\nthird");
    const std::string& doc = preview_.doc_text();
    const std::size_t from = doc.find("first"), to = doc.find("third") - 1;
    const auto [x0, y0] = point_of(from);
    const auto [x1, y1] = point_of(doc.find("para", doc.find("second")) + 3);
    preview_.on_mouse_down(at(x0 - 1, y0));
    preview_.on_mouse_move(at(x1 + 5, y1));
    preview_.on_mouse_up(at(x1 + 5, y1));
    paint();
    EXPECT_EQ(preview_.selected_text(), doc.substr(from, to - from));
    EXPECT_TRUE(ctrl_c());
    EXPECT_EQ(clipboard_, "first para here\nsecond para");

    // Super+C copies too; with Shift it is another key. With nothing selected the key is still taken.
    clipboard_.reset();
    KeyEvent shifted{"C", KeyCode::character('C'), Modifiers{Modifiers::kLeftMeta | Modifiers::kLeftShift}};
    EXPECT_EQ(preview_.on_key_down(shifted), quarn::ui::EventResult::Bubble);
    preview_.clear_selection();
    EXPECT_TRUE(ctrl_c());
    EXPECT_FALSE(clipboard_);
}

TEST_F(PreviewTest, DoubleClickSelectsAWordThenItsRowThenTheWordAgain) {
    show("alpha beta gamma");
    const auto [x, y] = point_of(preview_.doc_text().find("beta") + 1);
    click(x, y);
    click(x, y, true);
    EXPECT_EQ(preview_.selected_text(), "beta");
    // Once painted it asks for no further frame (a dirty preview would be repainted without end).
    EXPECT_FALSE(preview_.state().dirty);
    EXPECT_FALSE(preview_.collect_damage());
    click(x, y);
    click(x, y, true);
    EXPECT_EQ(preview_.selected_text(), "alpha beta gamma");
    click(x, y);
    click(x, y, true);
    EXPECT_EQ(preview_.selected_text(), "beta");
}

TEST_F(PreviewTest, RightClickOnTheSelectionOffersCopy) {
    show("alpha beta gamma\n\nother words");
    const std::string& doc = preview_.doc_text();
    const auto entries = [&] { return preview_.menu().entries().size(); };
    const auto right = [&](std::pair<std::int32_t, std::int32_t> p) {
        EXPECT_EQ(preview_.on_mouse_down(MouseEvent{MouseButton::right(), p.first, p.second}),
                  quarn::ui::EventResult::Consume);
    };
    // Without a selection a right click offers nothing.
    right(point_of(doc.find("beta")));
    EXPECT_EQ(entries(), 0u);
    const auto [x, y] = point_of(doc.find("beta") + 1);
    click(x, y);
    click(x, y, true);
    ASSERT_EQ(preview_.selected_text(), "beta");
    // Beside the selection on its own row, and on another row: nothing.
    right(point_of(doc.find("gamma") + 1));
    right(point_of(doc.find("words")));
    EXPECT_EQ(entries(), 0u);
    right(point_of(doc.find("beta") + 2));
    ASSERT_EQ(entries(), 1u);
    const auto& item = *preview_.menu().entries()[0].item;
    EXPECT_EQ(item.id, "copy");
    EXPECT_EQ(item.label, "Copy");
    preview_.menu().select(item);
    EXPECT_EQ(clipboard_, "beta");
}

TEST_F(PreviewTest, LinksOpenOnlyTheirSchemesAndAnchorsScroll) {
    std::string text =
        "[web](https://example.test/a) [bad](javascript:alert(1)) [mail](mailto:a@b.test) [top](# "
        "FAR-away)\n\n";
    for (int i = 0; i < 60; ++i)
        text += "filler " + std::to_string(i) + "\n\n";
    text += "## Far Away\n\nend";
    show(text);
    for (const auto& link : std::vector<md::LinkRegion>(preview_.link_regions())) {
        click(link.rect.x + 1, link.rect.y + 1);
    }
    EXPECT_EQ(opened_, (std::vector<std::string>{"https://example.test/a", "mailto:a@b.test"}));
    ASSERT_FALSE(preview_.layout()->anchors.empty());
    EXPECT_EQ(preview_.scroll(),
              std::min(preview_.layout()->anchors.back().y, preview_.content_height() - preview_.frame().h));
    EXPECT_GT(preview_.scroll(), 0);

    // A press on a link released elsewhere opens nothing and selects nothing.
    preview_.set_scroll(0);
    paint();
    const auto web = preview_.link_regions().at(0);
    opened_.clear();
    preview_.on_mouse_down(at(web.rect.x + 1, web.rect.y + 1));
    preview_.on_mouse_up(at(300, 200));
    EXPECT_TRUE(opened_.empty());
    EXPECT_FALSE(preview_.selected_text());
}

TEST_F(PreviewTest, CopyButtonCopiesTheCodeBlock) {
    show("text\n\n```rust\nfn main() {}\nlet x = 1;\n```");
    ASSERT_EQ(preview_.code_regions().size(), 1u);
    const auto region = preview_.code_regions()[0].rect;
    preview_.on_mouse_move(at(region.x + 5, region.y + 5));
    paint();
    const auto button = preview_.copy_button();
    ASSERT_TRUE(button);
    click(button->x + 2, button->y + 2);
    EXPECT_EQ(clipboard_, "fn main() {}\nlet x = 1;");
}

TEST_F(PreviewTest, ALongDocumentIsLaidOutAsFarAsShownThenBetweenFrames) {
    std::string text;
    for (int i = 0; i < 3000; ++i)
        text += "## Part " + std::to_string(i) + "\n\nrow " + std::to_string(i) + "\n\n";
    show(text);
    ASSERT_TRUE(preview_.layout());
    EXPECT_FALSE(preview_.layout()->complete());
    EXPECT_LT(preview_.layout()->nodes.size(), 100u);
    auto ctx = DrawContext::new_measuring();
    const auto whole = md::build_layout(ctx, md::parse(text), preview_.layout()->width, "Courier New",
                                        md::preview_style(), 10.0f);
    for (int turn = 0; turn < 10000 && !preview_.layout()->complete(); ++turn) {
        preview_.poll_diagram_results();
        paint();
    }
    ASSERT_TRUE(preview_.layout()->complete());
    EXPECT_EQ(preview_.content_height(), whole.height);
    EXPECT_EQ(preview_.layout()->nodes.back().y, whole.nodes.back().y);
}

TEST_F(PreviewTest, WheelAndScrollStayWithinTheContent) {
    std::string text;
    for (int i = 0; i < 100; ++i)
        text += "row " + std::to_string(i) + "\n\n";
    show(text);
    const std::int32_t max = preview_.content_height() - 300;
    ASSERT_GT(max, 0);
    preview_.on_mouse_wheel(quarn::ui::WheelEvent{10, 10, 0, -2});
    EXPECT_EQ(preview_.scroll(), 96);
    preview_.set_scroll(1 << 30);
    EXPECT_EQ(preview_.scroll(), max);
    preview_.set_scroll(-5);
    EXPECT_EQ(preview_.scroll(), 0);
    // A narrow frame lays out at width 10 without failing.
    preview_.arrange({0, 0, 30, 300});
    paint();
    EXPECT_EQ(preview_.layout()->width, 10u);
}

TEST_F(PreviewTest, ADiagramShowsItsSourceUntilTheWorkerHasLaidItOut) {
    // The first paint lays nothing out: the block is its source under a note, until the diagram
    // worker's picture arrives and the next paint lays the document out again.
    std::string chart = "```mermaid\ngraph TD\n%% preview placeholder\n";
    for (int i = 1; i < 200; ++i)
        chart += "n" + std::to_string(i - 1) + " --> n" + std::to_string(i) + "\n";
    chart += "```\n";
    show(chart);
    ASSERT_TRUE(preview_.layout());
    ASSERT_EQ(preview_.layout()->nodes.size(), 1u);
    const auto* placeholder = std::get_if<md::CodeShape>(&preview_.layout()->nodes[0].shape);
    ASSERT_TRUE(placeholder);
    EXPECT_EQ(placeholder->note, "Laying out the diagram…");
    EXPECT_TRUE(preview_.layout()->diagrams_pending);
    EXPECT_TRUE(quarn::test::poll_until([&] {
        preview_.poll_diagram_results();
        paint();
        return std::holds_alternative<md::DiagramShape>(preview_.layout()->nodes[0].shape);
    }));
    EXPECT_FALSE(preview_.layout()->diagrams_pending);

    // One past the budget stays its source, with a note that says why.
    std::string huge = "```mermaid\ngraph TD\n";
    for (int i = 1; i < 5000; ++i)
        huge += "n" + std::to_string(i - 1) + " --> n" + std::to_string(i) + "\n";
    huge += "```\n";
    show(huge);
    const auto* source = std::get_if<md::CodeShape>(&preview_.layout()->nodes[0].shape);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->note, "This diagram is too large to draw here; its source is shown.");
    EXPECT_FALSE(preview_.layout()->diagrams_pending);
    EXPECT_EQ(source->lines.size(), 5000u);
}
