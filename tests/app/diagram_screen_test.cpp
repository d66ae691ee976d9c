// Diagrams in the preview as a user sees and drives them, on a private Xvfb with the real programs: a
// ".mmd" file, a markdown file with a flowchart in each direction and one markdown document with every
// other diagram kind (page by page) match reference images, light and dark. Over a diagram its zoom
// buttons show; zooming in enlarges it within its area, a drag pans it, fit brings back the picture of
// before, and zooming out at the fitted size changes nothing. A block that does not parse shows as code.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/support/preview_screen.hpp"

namespace quarn::app::test {
namespace {

class DiagramScreenTest : public PreviewScreenTest {};

constexpr std::string_view kFlowchartFile =
    "flowchart TD\n"
    "    start([Start]) --> check{Valid?}\n"
    "    check -->|yes| save[(Store)]\n"
    "    check -.->|no| fail>Reject]\n"
    "    subgraph out [Outcome]\n"
    "        save ==> done((Done))\n"
    "    end\n";

// One small flowchart per direction.
std::string every_direction() {
    std::string doc;
    for (const char* dir : {"TD", "LR", "BT", "RL"})
        doc += std::string("```mermaid\nflowchart ") + dir + "\n    a[" + dir +
               "] --> b(two)\n    a -.-> c{three}\n```\n\n";
    return doc;
}

// The kinds corpus, one fenced block each in name order.
std::string every_kind() {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(QUARN_DIAGRAM_KINDS_DIR))
        if (entry.path().extension() == ".mmd") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::string doc;
    for (const auto& path : files) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        doc += "```mermaid\n" + text.str() + "```\n\n";
    }
    return doc;
}

class DiagramReference : public DiagramScreenTest,
                         public ::testing::WithParamInterface<widgets::testing::Look> {
protected:
    void open(const std::string& file, std::string_view text) {
        std::ofstream(project / file, std::ios::binary) << text;
        start(look_json(GetParam()));
        if (HasFatalFailure()) return;
        open_first_file();
    }
    // Page after page against "<prefix>-<page>", the wheel moving the document by less than a page each
    // time, until a turn changes nothing. The wheel turns with the pointer in the body's left margin,
    // where no diagram shows its zoom panel.
    void expect_pages(const std::string& prefix) {
        std::optional<xt::Image> previous;
        for (int page = 1; page <= 16; ++page) {
            auto now = settled_body(kReferenceH, 1);
            ASSERT_TRUE(now);
            if (previous && now->rgba == previous->rgba) return;
            expect_body_reference(GetParam().file_name(prefix + "-" + std::to_string(page)));
            if (HasFatalFailure()) return;
            previous = std::move(now);
            at(4, kReferenceH / 2);
            xdotool({"click", "--repeat", "8", "--delay", "20", "5"});
            // Where a reference of the next page exists the turn must move the page, however slowly;
            // the last page does not move, and its wait ends at a short limit.
            const std::string next = GetParam().file_name(prefix + "-" + std::to_string(page + 1));
            const bool more = !widgets::testing::updating_references() &&
                              std::filesystem::exists(std::string(QUARN_APP_REFERENCE_DIR) + "/" + next);
            const auto turned = [&] {
                const auto moved = grab(kBodyX, kBodyY, kBodyW, kReferenceH);
                return moved && moved->rgba != previous->rgba;
            };
            if (more) {
                ASSERT_TRUE(wait_for(turned)) << "the document stopped before " << next;
            } else {
                wait_for(turned, std::chrono::seconds(5));
            }
        }
        ADD_FAILURE() << "the document did not end";
    }
};

TEST_P(DiagramReference, AMermaidFile) {
    open("chart.mmd", kFlowchartFile);
    if (HasFatalFailure()) return;
    expect_body_reference(GetParam().file_name("diagram-file"));
    quit();
}

TEST_P(DiagramReference, AFlowchartInEachDirection) {
    open("directions.md", every_direction());
    if (HasFatalFailure()) return;
    expect_pages("diagram-directions");
    quit();
}

TEST_P(DiagramReference, EveryOtherKindInOneDocument) {
    open("kinds.md", every_kind());
    if (HasFatalFailure()) return;
    expect_pages("diagram-kinds");
    quit();
}

INSTANTIATE_TEST_SUITE_P(Looks, DiagramReference, widgets::testing::looks(WindowThemeConfig::Cosmos),
                         widgets::testing::look_test_name);

// The bounding box of the pixels that differ between two grabs of the same size: x0, y0, x1, y1.
std::optional<std::array<int, 4>> changed_box(const xt::Image& a, const xt::Image& b) {
    std::optional<std::array<int, 4>> box;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            if (std::equal(a.at(x, y), a.at(x, y) + 3, b.at(x, y))) continue;
            if (!box) box = std::array<int, 4>{x, y, x + 1, y + 1};
            auto& r = *box;
            r = {std::min(r[0], x), std::min(r[1], y), std::max(r[2], x + 1), std::max(r[3], y + 1)};
        }
    return box;
}

TEST_F(DiagramScreenTest, ZoomPanFitAndABrokenBlockStaysCode) {
    const std::string broken = "flowchart TD\n    a[open --> b\n";
    std::ofstream(project / "doc.md", std::ios::binary) << "```mermaid\n"
                                                        << kFlowchartFile << "```\n\n```mermaid\n"
                                                        << broken << "```\n";
    start(R"({"theme_mode": "light", "window_theme": "Amber"})");
    if (HasFatalFailure()) return;
    open_first_file();
    if (HasFatalFailure()) return;
    const auto plain = settled_body(kReferenceH);
    ASSERT_TRUE(plain);
    const auto bands = ink_bands(*plain);
    // (Grabs stop above the corner where the connection toasts come and go.)
    ASSERT_GE(bands.size(), 2u);
    // The diagram is the first and tallest run of ink; the broken block's code comes after it.
    const auto diagram = *std::max_element(
        bands.begin(), bands.end(), [](auto a, auto b) { return a.second - a.first < b.second - b.first; });
    const int cx = kBodyW / 2, cy = (diagram.first + diagram.second) / 2;

    // Hovering shows the zoom panel, and only it, at the diagram's top right.
    at(cx, cy);
    std::optional<xt::Image> hovered;
    std::optional<std::array<int, 4>> panel;
    ASSERT_TRUE(wait_for([&] {
        hovered = grab(kBodyX, kBodyY, kBodyW, kReferenceH);
        return hovered && (panel = changed_box(*plain, *hovered));
    })) << "no zoom panel over the diagram";
    hovered = settled_body(kReferenceH);
    panel = changed_box(*plain, *hovered);
    ASSERT_TRUE(panel);
    const auto [px0, py0, px1, py1] = *panel;
    EXPECT_LE(px1 - px0, 82);
    EXPECT_LE(py1 - py0, 34);
    EXPECT_GT(px0, cx);
    const int button_y = (py0 + py1) / 2;
    const int zoom_out_x = px0 + 16, zoom_in_x = px0 + 40, fit_x = px0 + 64;

    // Zooming out at the fitted size changes nothing.
    at(zoom_out_x, button_y);
    xdotool({"click", "1"});
    at(cx, cy);
    EXPECT_TRUE(wait_for([&] {
        const auto now = grab(kBodyX, kBodyY, kBodyW, kReferenceH);
        return now && now->rgba == hovered->rgba;
    }));

    // Twice zoomed in: the picture changes within the diagram's rows only.
    at(zoom_in_x, button_y);
    xdotool({"click", "--repeat", "2", "--delay", "120", "1"});
    at(cx, cy);
    std::optional<xt::Image> zoomed;
    ASSERT_TRUE(wait_for([&] {
        zoomed = grab(kBodyX, kBodyY, kBodyW, kReferenceH);
        return zoomed && zoomed->rgba != hovered->rgba;
    })) << "zooming in changed nothing";
    zoomed = settled_body(kReferenceH);
    const auto grown = changed_box(*hovered, *zoomed);
    ASSERT_TRUE(grown);
    EXPECT_GE((*grown)[1], diagram.first - 8);
    EXPECT_LE((*grown)[3], diagram.second + 8);

    // A drag pans the enlarged picture.
    xdotool({"mousedown", "1"});
    at(cx - 40, cy - 30);
    at(cx - 80, cy - 60);
    xdotool({"mouseup", "1"});
    at(cx, cy);
    std::optional<xt::Image> panned;
    EXPECT_TRUE(wait_for([&] {
        panned = grab(kBodyX, kBodyY, kBodyW, kReferenceH);
        return panned && panned->rgba != zoomed->rgba;
    })) << "the drag did not pan";

    // Fit brings back the fitted picture, pan reset.
    at(fit_x, button_y);
    xdotool({"click", "1"});
    at(cx, cy);
    EXPECT_TRUE(wait_for([&] {
        const auto now = grab(kBodyX, kBodyY, kBodyW, kReferenceH);
        return now && now->rgba == hovered->rgba;
    })) << "fit did not restore the picture";

    // The block that does not parse is code: its copy button copies its text.
    const auto code = bands.back();
    ASSERT_GT(code.first, diagram.second);
    set_clipboard("before");
    at(kBodyW / 2, code.first + 10);
    at(kBodyW - 32, code.first + 4 + 12);
    xdotool({"click", "1"});
    EXPECT_TRUE(wait_for([&] { return clipboard() + "\n" == broken; })) << clipboard();
    quit();
}

}  // namespace
}  // namespace quarn::app::test
