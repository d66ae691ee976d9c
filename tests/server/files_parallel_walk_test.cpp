// The walks run on a pool of threads give what they give on one thread, in the same order: the
// ignore-aware walk and find in files on a repository of 50,000 files with ignore files at several
// depths; and the pool itself stops working ahead when its outcomes are not taken, also in the tasks
// a worker goes on with.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "files_test_support.hpp"
#include "server/files/find_files.hpp"
#include "server/files/ignore_walk.hpp"
#include "server/files/ordered_pool.hpp"

namespace quarn::server::files {
namespace {

namespace fs = std::filesystem;
using quarn::test::TempDir;

void put(const fs::path& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

// At least four threads, so that the pool works ahead even on a small machine.
unsigned many_threads() {
    return std::max(4u, walk_threads());
}

class ParallelWalkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        memory_ = new quarn::test::MemoryDir;
        temp_ = new TempDir;
        root_ = (memory_->path().empty() ? temp_->path() : memory_->path()) / "repo";
        fs::create_directories(root_);
        quarn::test::git(root_, {"init", "-q"});
        put(root_ / ".gitignore", "*.log\n!keep*.log\n/t1/s2/\ntmp*/\n");
        std::string text;
        std::size_t made = 0;
        // 10 x 10 x 5 folders of 100 files, with ignore files along the way.
        for (int t = 0; t < 10; ++t) {
            const fs::path top = root_ / ("t" + std::to_string(t));
            for (int s = 0; s < 10; ++s) {
                const fs::path mid = top / ("s" + std::to_string(s));
                for (int u = 0; u < 5; ++u) {
                    const fs::path low = mid / (u == 4 ? "tmp" + std::to_string(s) : "u" + std::to_string(u));
                    fs::create_directories(low);
                    for (int f = 0; f < 100; ++f, ++made) {
                        const char* ext = f % 10 == 0   ? ".log"
                                          : f % 10 == 1 ? ".gen"
                                          : f % 10 == 2 ? ".h"
                                                        : ".txt";
                        const std::string name = (f % 17 == 0   ? "keep"
                                                  : f % 23 == 0 ? ".dot"
                                                                : "f") +
                                                 std::to_string(f) + ext;
                        text = f % 3 == 0 ? "one needle\nnone\nneedle " + std::to_string(made) + "\n"
                                          : "no hit\n";
                        put(low / name, text);
                    }
                }
            }
        }
        put(root_ / "t3" / ".gitignore", "u1/\n*.gen\n");
        put(root_ / "t3" / "s3" / ".gitignore", "!*.gen\n");
        put(root_ / "t4" / "s4" / ".ignore", "f1*\n");
        put(root_ / "t6" / ".ignore", "s[0-4]/u2/\n");
        // A repository inside: the outer ".gitignore" stops at its root.
        quarn::test::git(root_ / "t7" / "s7", {"init", "-q"});
        put(root_ / "t7" / "s7" / ".gitignore", "*.h\n");
        // More files than a search reads.
        fs::create_directories(root_ / "z");
        for (int f = 0; f < 300; ++f)
            put(root_ / "z" / ("more" + std::to_string(f) + ".txt"), "needle at the end\n");
    }

    static void TearDownTestSuite() {
        delete temp_;
        delete memory_;
    }

    static inline quarn::test::MemoryDir* memory_ = nullptr;
    static inline TempDir* temp_ = nullptr;
    static inline fs::path root_;
};

TEST_F(ParallelWalkTest, TheIgnoreWalkKeepsItsOrder) {
    const auto walk = [](unsigned threads) {
        std::vector<std::string> seen;
        IgnoreWalk(root_).run(
            [&](const IgnoreWalkEntry& entry) {
                seen.push_back(std::string(entry.path) + (entry.is_dir ? "/" : "") + " " +
                               std::to_string(entry.depth));
                return WalkStep::Continue;
            },
            threads);
        return seen;
    };
    const auto one = walk(1);
    const auto many = walk(many_threads());
    ASSERT_EQ(one, many);
    // The rules left much out, and not everything.
    EXPECT_GT(one.size(), 20000u);
    EXPECT_LT(one.size(), 50000u);
    // The outer ".gitignore" rules up to the repository inside only.
    const auto logs = [&](std::string_view where) {
        return std::count_if(one.begin(), one.end(), [&](const std::string& s) {
            return s.ends_with(".log 4") && s.find("keep") == s.npos && s.find(where) != s.npos;
        });
    };
    EXPECT_EQ(logs("/t6/"), 0);
    EXPECT_EQ(logs("/t7/s7/"), 45);

    // Stopped part way, both have seen the same.
    const auto stopped = [](unsigned threads) {
        std::vector<std::string> seen;
        IgnoreWalk(root_).run(
            [&](const IgnoreWalkEntry& entry) {
                seen.push_back(std::string(entry.path));
                return seen.size() == 12345 ? WalkStep::Stop : WalkStep::Continue;
            },
            threads);
        return seen;
    };
    EXPECT_EQ(stopped(1), stopped(many_threads()));
}

TEST_F(ParallelWalkTest, FindInFilesKeepsItsOrderAndLimits) {
    struct Case {
        FindRequest request;
        const char* why;
    };
    const std::vector<Case> cases = {
        {{.query = "needle", .max_results = 100000}, "the file limit ends it"},
        {{.query = "needle", .max_results = 777}, "the hit limit ends it inside a file"},
        {{.query = "NEEDLE \\d+7$", .use_regex = true}, "a regex"},
        {{.query = "needle", .include = "*.gen, t3", .exclude = "t3/s1"}, "patterns and a root"},
        {{.query = "one needle\nnone", .max_results = 5000}, "across lines"},
    };
    for (const auto& [request, why] : cases) {
        const auto run = [&](unsigned threads) {
            FindRequest r = request;
            r.root = root_.string();
            r.threads = threads;
            std::vector<std::string> seen;
            const auto outcome = find_in_files(
                r,
                [&](core::FileSearchResult result) {
                    std::string line = result.path + ":";
                    for (const auto& match : result.matches)
                        line += " " + std::to_string(match.line) + " " + match.text;
                    seen.push_back(std::move(line));
                },
                [] { return false; });
            EXPECT_EQ(outcome.error, std::nullopt) << why;
            EXPECT_FALSE(outcome.stopped) << why;
            return seen;
        };
        const auto one = run(1);
        EXPECT_FALSE(one.empty()) << why;
        EXPECT_EQ(one, run(many_threads())) << why;
    }
}

// Folders so large that listing one takes a worker longer than the consumer waits for it: the
// consumer lists them as well, and whichever listing comes first is the one walked.
TEST(ParallelWalk, FoldersListedTwiceAreWalkedOnce) {
    TempDir temp;
    const fs::path root = temp.path() / "wide";
    for (int d = 0; d < 6; ++d) {
        const fs::path folder = root / ("d" + std::to_string(d));
        fs::create_directories(folder / "inner");
        for (int f = 0; f < 4000; ++f)
            put(folder / ("f" + std::to_string(f)), f % 97 == 0 ? "a hit\n" : "none\n");
        put(folder / "inner" / "last", "a hit inside\n");
    }
    const auto run = [&](unsigned threads) {
        FindRequest request{.root = root.string(), .query = "hit", .max_results = 100000, .threads = threads};
        std::vector<std::string> seen;
        const auto outcome = find_in_files(
            request, [&](core::FileSearchResult result) { seen.push_back(result.path); },
            [] { return false; });
        EXPECT_EQ(outcome.error, std::nullopt);
        return seen;
    };
    const auto one = run(1);
    ASSERT_EQ(one.size(), 6u * (4000 / 97 + 1) + 6);
    for (int round = 0; round < 5; ++round)
        ASSERT_EQ(one, run(many_threads())) << "round " << round;
}

// A task that holds a mebibyte until it is taken.
class Heavy : public OrderedPool::Task {
public:
    explicit Heavy(std::atomic<int>& ran) : ran_(ran) {}
    void run(OrderedPool&, unsigned) override { ran_.fetch_add(1); }
    std::size_t held_bytes() const override { return std::size_t{1} << 20; }

private:
    std::atomic<int>& ran_;
};

TEST(OrderedPool, WorkersPauseWhileTheConsumerFallsBehind) {
    std::atomic<int> ran{0};
    OrderedPool pool(many_threads());
    std::vector<std::shared_ptr<Heavy>> tasks;
    for (std::uint32_t i = 0; i < 400; ++i) {
        tasks.push_back(std::make_shared<Heavy>(ran));
        pool.submit(tasks.back(), WalkKey{i});
    }
    // The consumer asks for a late task before taking any: it runs it itself if need be.
    pool.wait(*tasks[300]);
    const int bound =
        static_cast<int>(OrderedPool::kMaxHeldBytes >> 20) + static_cast<int>(pool.threads()) + 1;
    EXPECT_LE(ran.load(), bound);
    pool.consumed(*tasks[300]);
    for (auto& task : tasks) {
        if (task == tasks[300]) continue;
        pool.wait(*task);
        pool.consumed(*task);
    }
    EXPECT_EQ(ran.load(), 400);
}

// A task that, done on a worker, goes on with its children there.
class Parent : public OrderedPool::Task {
public:
    explicit Parent(std::atomic<int>& ran) : ran_(ran) {}
    std::vector<std::shared_ptr<Heavy>> children;
    std::atomic<bool> went_on{false};

    void run(OrderedPool& pool, unsigned) override {
        for (std::uint32_t i = 0; i < 400; ++i) {
            children.push_back(std::make_shared<Heavy>(ran_));
            pool.submit(children.back(), WalkKey{0, i});
        }
    }
    void then(OrderedPool& pool, unsigned worker) override {
        for (auto& child : children)
            if (!pool.run_here(*child, worker)) break;
        went_on = true;
    }

private:
    std::atomic<int>& ran_;
};

TEST(OrderedPool, TasksGoneOnWithKeepTheBoundToo) {
    std::atomic<int> ran{0};
    OrderedPool pool(many_threads());
    auto parent = std::make_shared<Parent>(ran);
    pool.submit(parent, WalkKey{0});
    // Nothing is taken: a worker runs the parent and stops going on once the bound is passed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!parent->went_on && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(parent->went_on);
    const int bound =
        static_cast<int>(OrderedPool::kMaxHeldBytes >> 20) + static_cast<int>(pool.threads()) + 1;
    EXPECT_LE(ran.load(), bound);
    pool.wait(*parent);
    pool.consumed(*parent);
    for (auto& child : parent->children) {
        pool.wait(*child);
        pool.consumed(*child);
    }
    EXPECT_EQ(ran.load(), 400);
}

}  // namespace
}  // namespace quarn::server::files
