// The find-in-files panel on a model connected to a real quarn-server over a real folder: three quick
// keystrokes send one FindFiles with the whole query, the results arrive in chunks and the summary
// counts what ripgrep counts with the same options, and "Match Case" searches again.

// The model's test support says `ui::` inside quarn::app: read it before quarn::app::ui exists.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/support/harness.hpp"
#include "app/support/servers.hpp"
#include "app/ui/search/search_panel.hpp"
#include "app_widgets/support/ui_root.hpp"
#include "common/test_deadline.hpp"
#include "common/test_process.hpp"
#include "core/protocol/messages.hpp"
#include "ui/text_measurer.hpp"

namespace quarn::app::ui::search {
namespace {

using app_state::AppState;
using test::Harness;
using namespace std::chrono_literals;

constexpr WindowId kWindow{1};

// Matching lines and files as ripgrep counts them (the server sends one hit per matching line) over the folder (plain files, nothing hidden or ignored).
std::pair<std::uint64_t, std::uint64_t> ripgrep_counts(const std::filesystem::path& folder,
                                                       const std::string& query, bool case_sensitive) {
    std::vector<std::string> argv = {"rg", "--count", "--fixed-strings", "--no-messages"};
    argv.push_back(case_sensitive ? "--case-sensitive" : "--ignore-case");
    argv.insert(argv.end(), {"--", query, folder.string()});
    const auto r = quarn::test::run_process(argv);
    std::uint64_t matches = 0, files = 0;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.rfind(':');
        if (colon == std::string::npos) continue;
        matches += std::stoull(line.substr(colon + 1));
        ++files;
    }
    return {matches, files};
}

TEST(SearchPanelOnARealServer, DebouncedQueryChunkedResultsAndMatchCase) {
    test::TempHome home;
    // 120 files: more than two chunks of 50; "needle" and "Needle" on some lines.
    const auto folder = home.path() / "proj";
    std::filesystem::create_directories(folder / "src");
    for (int i = 0; i < 120; ++i) {
        std::ofstream out(folder / "src" / fmt::format("f{:03}.txt", i));
        out << "first line\n";
        for (int k = 0; k <= i % 3; ++k)
            out << (k % 2 ? "Needle here\n" : "a needle\n");
    }
    test::TestServer server(home.path());
    ASSERT_TRUE(server.ready());
    Harness h;
    h.state()->search_debounce_delay = 220ms;
    h.connect();
    core::SessionId session;
    ASSERT_TRUE(h.run_until([&](AppState& s) {
        const auto id = s.active_session_id_for_window(kWindow);
        if (id) session = *id;
        return s.client && id;
    }));

    fw::set_text_measurer(std::make_shared<fw::FixedAdvanceTextMeasurer>());
    ::quarn::ui::testing::BareRoot root;
    SearchPanel panel(kWindow);
    root.register_child(&panel);
    panel.propagate_window_id(kWindow);
    panel.register_children();
    panel.arrange(Rect{0, 0, 320, 800});
    const std::string root_path = std::filesystem::canonical(folder).string();
    panel.set_search_folder_path(root_path);

    // Hands the model's new events to the panel, as the window's root does each turn.
    std::size_t seen = 0;
    auto until = [&](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + ::quarn::test::kDeadline;
        while (std::chrono::steady_clock::now() < deadline) {
            h.turn();
            for (; seen < h.events.size(); ++seen) {
                UIEvent e(h.events[seen].what);
                panel.handle_event(e);
            }
            if (done()) return true;
        }
        return false;
    };
    auto sent_finds = [&] { return h.client()->sent_of<core::protocol::FindFiles>(); };

    auto& input = panel.search_box().search_input();
    input.insert_text("n");
    input.insert_text("e");
    input.insert_text("e");
    h.turn(0ms);  // the three intents, applied together as the main loop does
    ASSERT_TRUE(until([&] { return !sent_finds().empty(); }));
    // Nothing else is on its way: one request, carrying the whole query.
    h.settle(500ms);
    auto finds = sent_finds();
    ASSERT_EQ(finds.size(), 1u);
    EXPECT_EQ(finds[0].query, "nee");
    EXPECT_EQ(finds[0].root_path, root_path);
    EXPECT_EQ(finds[0].max_results, 10000u);

    input.insert_text("dle");
    const auto [matches, files] = ripgrep_counts(folder, "needle", false);
    ASSERT_GT(files, 100u);
    const std::string summary = fmt::format("{} results in {} files", matches, files);
    auto& list = panel.result_list();
    ASSERT_TRUE(until([&] { return list.summary_text() == summary; }))
        << list.summary_text() << " vs " << summary;

    // "Match Case" searches again with the option.
    const Rect c = panel.search_box().case_btn().frame();
    panel.on_mouse_down(::quarn::ui::testing::mouse_at(c.x + 5, c.y + 5));
    panel.on_mouse_up(::quarn::ui::testing::mouse_at(c.x + 5, c.y + 5));
    const auto [exact, exact_files] = ripgrep_counts(folder, "needle", true);
    const std::string exact_summary = fmt::format("{} results in {} files", exact, exact_files);
    ASSERT_NE(exact_summary, summary);
    ASSERT_TRUE(until([&] { return list.summary_text() == exact_summary; }))
        << list.summary_text() << " vs " << exact_summary;
    EXPECT_TRUE(sent_finds().back().case_sensitive);
    fw::set_text_measurer(nullptr);
}

}  // namespace
}  // namespace quarn::app::ui::search
