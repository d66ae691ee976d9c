// The statistics query that the Web UI's route calls: filters bound as parameters, time buckets by
// range, zeros without a database; and the write side under concurrent calls.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <thread>
#include <vector>

#include "addon_test_support.hpp"
#include "server/addon/llm_stats.hpp"

namespace addon = quarn::server::addon;
using quarn::test::TempHome;

namespace {

void add(const std::string& category, const std::string& addon_name, std::int64_t at_ms, bool success) {
    addon::LlmRequestStats row;
    row.addon_name = addon_name;
    row.model_name = "m";
    row.category = category;
    row.requested_at_ms = at_ms;
    row.duration_ms = 100;
    row.input_tokens = 10;
    row.output_tokens = 5;
    row.total_tokens = 15;
    row.success = success;
    if (!success) row.error = "failed";
    addon::record_llm_request(row);
}

}  // namespace

TEST(LlmStats, MissingDatabaseAnswersZeros) {
    TempHome home;
    auto answer = addon::query_llm_stats({});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->total_requests, 0);
    EXPECT_EQ(addon::llm_stats_json(*answer),
              R"({"summary":{"totalRequests":0,"successCount":0,"errorCount":0,"totalInputTokens":0,)"
              R"("totalOutputTokens":0,"totalTokens":0,"avgDurationMs":0E0,"estimatedCount":0},"byAddon":[],)"
              R"("byCategory":[],"byModel":[],"timeSeries":[]})");
    ::unsetenv("HOME");
    EXPECT_EQ(addon::query_llm_stats({}).error(), "stats database path not available");
}

TEST(LlmStats, FiltersAndBuckets) {
    TempHome home;
    const std::int64_t day = 86'400'000;
    add("it's", "openai-llm", 0, true);
    add("it's", "openai-llm", day, false);
    add("git", "other", 3 * day, true);
    add("x' OR '1'='1", "openai-llm", 3 * day + 1, true);

    auto all = addon::query_llm_stats({});
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(all->total_requests, 4);
    EXPECT_EQ(all->error_count, 1);
    EXPECT_EQ(all->total_tokens, 60);
    ASSERT_EQ(all->by_addon.size(), 2u);
    EXPECT_EQ(all->by_addon[0].label, "openai-llm");
    EXPECT_EQ(all->by_addon[0].request_count, 3);
    ASSERT_EQ(all->time_series.size(), 1u);
    EXPECT_EQ(all->time_series[0].label, "1970-01");

    // A quote in a filter matches exactly; text that reads as SQL stays text.
    auto quoted = addon::query_llm_stats({.category = "it's"});
    EXPECT_EQ(quoted->total_requests, 2);
    auto injected = addon::query_llm_stats({.category = "x' OR '1'='1"});
    EXPECT_EQ(injected->total_requests, 1);
    auto by_addon = addon::query_llm_stats({.category = "it's", .addon = "other"});
    EXPECT_EQ(by_addon->total_requests, 0);

    // Exactly three days: hourly buckets; one millisecond more: daily.
    auto hourly = addon::query_llm_stats({.from_ms = "0", .to_ms = std::to_string(3 * day)});
    ASSERT_EQ(hourly->time_series.size(), 3u);
    EXPECT_EQ(hourly->time_series[0].label, "1970-01-01 00:00");
    EXPECT_EQ(hourly->total_requests, 3);
    auto daily = addon::query_llm_stats({.from_ms = "0", .to_ms = std::to_string(3 * day + 1)});
    ASSERT_EQ(daily->time_series.size(), 3u);
    EXPECT_EQ(daily->time_series[2].label, "1970-01-04");
    EXPECT_EQ(daily->time_series[2].request_count, 2);
    auto unparsable = addon::query_llm_stats({.from_ms = "soon"});
    EXPECT_EQ(unparsable->total_requests, 4);
}

// Calls that end together all keep their row, also while the Web UI reads the figures.
TEST(LlmStats, ConcurrentCallsKeepEveryRow) {
    TempHome home;
    constexpr int kThreads = 32;
    constexpr int kRows = 25;
    std::atomic<bool> writing{true};
    std::atomic<int> read_failures{0};
    std::thread reader([&] {
        while (writing)
            if (auto answer = addon::query_llm_stats({}); !answer && ++read_failures == 1)
                ADD_FAILURE() << answer.error();
    });
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t)
        callers.emplace_back([t] {
            for (int i = 0; i < kRows; ++i)
                add("burst", "addon-" + std::to_string(t), i, true);
        });
    for (auto& caller : callers)
        caller.join();
    writing = false;
    reader.join();

    auto answer = addon::query_llm_stats({});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->total_requests, kThreads * kRows);
    EXPECT_EQ(answer->by_addon.size(), static_cast<std::size_t>(kThreads));
    EXPECT_EQ(read_failures, 0);
}

// Deleting the database to start afresh: the next call writes to a new file, not the deleted one.
TEST(LlmStats, DeletedDatabaseStartsAfresh) {
    TempHome home;
    add("git", "openai-llm", 1, true);
    add("git", "openai-llm", 2, true);
    std::filesystem::remove(home.stats_db());
    add("git", "openai-llm", 3, false);
    auto answer = addon::query_llm_stats({});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->total_requests, 1);
    EXPECT_EQ(answer->error_count, 1);
}

// Rows written without pause keep the write-ahead log bounded; every row is kept.
TEST(LlmStats, LogStaysBoundedUnderSustainedWrites) {
    TempHome home;
    constexpr int kRows = 6000;  // about 24000 log pages if nothing were checkpointed
    std::uintmax_t largest = 0;
    for (int i = 0; i < kRows; ++i) {
        add("burst", "openai-llm", i, true);
        if (i % 500 == 499) {
            std::error_code ec;
            largest = std::max(largest, std::filesystem::file_size(home.stats_db().string() + "-wal", ec));
        }
    }
    EXPECT_LT(largest, std::uintmax_t{20} << 20);
    auto answer = addon::query_llm_stats({});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->total_requests, kRows);
}
