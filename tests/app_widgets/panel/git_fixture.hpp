#pragma once
// What the git panel's tests share: the panel over a real AppState with one shown session (its posts
// recorded, not sent), and the panel on a model connected to a real quarn-server over a repository that
// git itself makes and checks.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/app_state/global.hpp"
// The model's test support says `ui::` inside quarn::app: read it before quarn::app::ui exists.
// clang-format off
#include "app/support/harness.hpp"
#include "app/support/model.hpp"
#include "app/support/servers.hpp"
#include "app/ui/git/git_panel.hpp"
// clang-format on
#include "app_widgets/panel/support.hpp"
#include "app_widgets/support/installed_model.hpp"
#include "common/test_deadline.hpp"
#include "core/protocol/messages.hpp"
#include "ui/text_measurer.hpp"

namespace quarn::app::ui::git::testing {

inline constexpr WindowId kGitWindow{1};

// The panel in window 1 whose active tab shows one Linux session working in /repo.
class GitPanelFixture : public ::testing::Test {
protected:
    void SetUp() override {
        model.install(kGitWindow);
        session = core::SessionId::new_random();
        {
            auto s = app_state::global::instance_mut();
            auto& w = *s->windows.at(kGitWindow);
            w.tabs.clear();
            w.tabs.push_back(test::tab_of({session}));
            w.active_tab_id = w.tabs.back().tab_id;
            auto record = test::session(session);
            record.current_working_path = "/repo";
            record.runtime_os = core::SessionTerminalOs::Linux;
            s->sessions.push_back(record);
        }
        panel = std::make_unique<GitPanel>();
        panel->propagate_window_id(kGitWindow);
        panel->register_children();
        panel->arrange(Rect{0, 0, 300, 600});
        (void)model.posted();
    }
    void TearDown() override {
        panel.reset();
        model.uninstall();
    }
    app_state::TabInfo& tab() {
        return *app_state::global::instance_mut()->windows.at(kGitWindow)->active_tab_info();
    }
    // The model applies what the panel posted, as the main loop does between two events.
    void apply_posted() {
        for (auto& m : model.posted())
            (void)app_state::global::instance_mut()->handle_ui_message(std::move(m));
    }
    template <class T>
    std::vector<T> intents() {
        std::vector<T> out;
        for (const auto& m : model.posted())
            if (const auto* x = std::get_if<app_state::ui_message::GitPanelIntent>(&m))
                if (const auto* t = std::get_if<T>(&x->what)) out.push_back(*t);
        return out;
    }
    // Whether the panel's intent is a request that the model sends on to the server.
    static bool is_request(const decltype(app_state::ui_message::GitPanelIntent::what)& what) {
        namespace um = app_state::ui_message;
        return !std::holds_alternative<um::GitPanelStage>(what) &&
               !std::holds_alternative<um::GitPanelDiscard>(what) &&
               !std::holds_alternative<um::GitPanelStashPush>(what) &&
               !std::holds_alternative<um::GitPanelOpenFile>(what) &&
               !std::holds_alternative<um::GitPanelSwitchRepo>(what) &&
               !std::holds_alternative<um::GitPanelReset>(what) &&
               !std::holds_alternative<um::GitPanelClearGenerated>(what) &&
               !std::holds_alternative<um::GitPanelCommitText>(what);
    }
    // The protocol messages the model sent for the requests among `posted`, applied as the main loop
    // does; the panel's other intents are dropped.
    std::vector<core::protocol::Message> sent_for(std::vector<app_state::UiMessage> posted) {
        model.client->sent.clear();
        for (auto& m : posted)
            if (const auto* x = std::get_if<app_state::ui_message::GitPanelIntent>(&m);
                x && is_request(x->what))
                (void)app_state::global::instance_mut()->handle_ui_message(std::move(m));
        return std::exchange(model.client->sent, {});
    }
    // The protocol messages the model sent for the panel's requests, taking the posts.
    std::vector<core::protocol::Message> sent() { return sent_for(model.posted()); }
    struct Request {
        core::protocol::Message message;
    };
    std::vector<Request> requests() {
        std::vector<Request> out;
        for (auto& m : sent())
            out.push_back(Request{std::move(m)});
        return out;
    }

    test::InstalledModel model;
    core::SessionId session;
    std::unique_ptr<GitPanel> panel;
};

// The trimmed standard output of the shell line `script` run in `dir` (the test's own words).
inline std::string sh(const std::filesystem::path& dir, const std::string& script) {
    const std::string cmd = "cd '" + dir.string() + "' && { " + script + "; } 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// git's trimmed standard output in `dir`.
inline std::string git(const std::filesystem::path& dir, const std::string& args) {
    return sh(dir, "git " + args);
}

// A repository with one commit on main in the server's home, the server, and the panel on a model
// connected to it whose window shows a session working there.
class GitServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        fw::set_text_measurer(std::make_shared<fw::FixedAdvanceTextMeasurer>());
        repo = home.path();
        for (const char* step : {"init -q -b main", "config user.name Tester",
                                 "config user.email tester@example.invalid", "config commit.gpgsign false"})
            ASSERT_EQ(std::system(("git -C '" + repo.string() + "' " + step).c_str()), 0) << step;
        test::write_file(repo / "a.txt", "one\n");
        ASSERT_EQ(git(repo, "add a.txt && git -C '" + repo.string() + "' commit -q -m base && echo ok"),
                  "ok");
        server = std::make_unique<test::TestServer>(home.path());
        ASSERT_TRUE(server->ready());
        h.connect();
        ASSERT_TRUE(h.run_until([&](app_state::AppState& s) {
            if (const auto id = s.active_session_id_for_window(ui::testing::kPanelWindow)) session = *id;
            return s.client && s.active_session_id_for_window(ui::testing::kPanelWindow);
        }));
        panel = std::make_unique<GitPanel>();
        panel->propagate_window_id(ui::testing::kPanelWindow);
        panel->register_children();
        panel->arrange(Rect{0, 0, 300, 600});
    }
    void TearDown() override {
        panel.reset();
        fw::set_text_measurer(nullptr);
    }
    bool until_git(const std::string& args, const std::string& expected) {
        return h.run_until([&](app_state::AppState&) { return git(repo, args) == expected; });
    }

    test::TempHome home;
    ::quarn::testing::ScopedEnv shell{"SHELL", "/bin/sh"};
    std::filesystem::path repo;
    std::unique_ptr<test::TestServer> server;
    test::Harness h;
    core::SessionId session;
    std::unique_ptr<GitPanel> panel;
};

}  // namespace quarn::app::ui::git::testing
