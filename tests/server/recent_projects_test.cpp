// The recent-project list: scans on their own thread, the scan-state announcement and removal.

#include "server/session/recent_projects.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "common/async/runtime.hpp"
#include "core/protocol/session_messages.hpp"

namespace session = quarn::server::session;
using quarn::core::RecentProjectDirectory;

namespace {

TEST(RecentProjectsTest, ScanReplacesTheListAndAnnouncesIt) {
    std::atomic<int> scans{0};
    session::RecentProjects projects([&] {
        const int n = ++scans;
        return std::vector<RecentProjectDirectory>{{"/p/" + std::to_string(n), 100u + n}};
    });
    auto state = projects.subscribe();
    EXPECT_TRUE(projects.directories().empty());
    EXPECT_FALSE(state.borrow()->directories);  // nothing until a scan has finished

    quarn::common::async::Runtime runtime({.worker_threads = 1});
    projects.start_scan();
    ASSERT_TRUE(runtime.block_on(state.changed()));
    const std::vector<RecentProjectDirectory> first{{"/p/1", 101}};
    EXPECT_EQ(state.borrow()->directories, first);
    EXPECT_EQ(projects.directories(), first);

    // A folder removed by a client comes back with the next scan when the scan finds it.
    projects.scan_now();
    EXPECT_EQ(projects.directories(), (std::vector<RecentProjectDirectory>{{"/p/2", 102}}));
    EXPECT_TRUE(state.has_changed());
}

TEST(RecentProjectsTest, FailingScanKeepsTheListAndAnnouncesNothing) {
    bool fail = false;
    session::RecentProjects projects([&] {
        if (fail) throw std::runtime_error("unreadable history");
        return std::vector<RecentProjectDirectory>{{"/kept", 1}};
    });
    projects.scan_now();
    auto state = projects.subscribe();
    fail = true;
    projects.scan_now();
    EXPECT_EQ(projects.directories(), (std::vector<RecentProjectDirectory>{{"/kept", 1}}));
    EXPECT_FALSE(state.has_changed());
}

TEST(RecentProjectsTest, RemovalAnswersTheRemainingListUnderTheOwnServerId) {
    session::RecentProjects projects([] {
        return std::vector<RecentProjectDirectory>{{"/a", 3}, {"/b", 2}, {"/a", 1}, {"/a/", 0}};
    });
    projects.scan_now();

    quarn::core::protocol::RemoveRecentProjectDirectory request{"some-other-server", "/a"};
    const auto answer = session::remove_recent_project_directory(projects, request, "own-id");
    EXPECT_EQ(answer.server_id, "own-id");
    const std::vector<RecentProjectDirectory> remaining{{"/b", 2}, {"/a/", 0}};
    EXPECT_EQ(answer.directories, remaining);
    EXPECT_EQ(projects.directories(), remaining);

    request.path = "/not-listed";
    EXPECT_EQ(session::remove_recent_project_directory(projects, request, "own-id").directories, remaining);
}

}  // namespace
