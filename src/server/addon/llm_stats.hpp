#pragma once
// Usage statistics of LLM calls: one row per labelled call in <home>/.ostrelterminal/llm_stats.sqlite,
// written best effort on the calling thread, and the summary the Web UI shows.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"

namespace boost::json {
class value;
class object;
}  // namespace boost::json

namespace quarn::server::addon {

struct ChatCompletionResult;

struct LlmRequestStats {
    std::string addon_name;
    std::string model_name;
    std::string category;
    std::int64_t requested_at_ms = 0;
    std::int64_t duration_ms = 0;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::int64_t total_tokens = 0;
    bool tokens_estimated = false;
    bool success = false;
    std::optional<std::string> error;
};

std::optional<std::filesystem::path> stats_db_path();
// Unicode characters / 4, rounded up.
std::int64_t estimate_tokens(std::string_view text);
std::int64_t unix_timestamp_millis();
std::int64_t duration_millis(std::chrono::nanoseconds elapsed);
// The value of the first key, in list order, whose value is an integer.
std::optional<std::int64_t> first_i64(const boost::json::object& object,
                                      std::initializer_list<std::string_view> keys);

// The row of one call; nothing when `category` is absent.
std::optional<LlmRequestStats> completion_stats(const std::string& addon_id, const std::string& model,
                                                const std::optional<std::string>& category,
                                                std::int64_t start_ms, std::chrono::nanoseconds elapsed,
                                                std::string_view messages_json, std::string_view options_json,
                                                const boost::json::value* answer,
                                                const ChatCompletionResult& result);
void record_completion_stats(const std::string& addon_id, const std::string& model,
                             const std::optional<std::string>& category, std::int64_t start_ms,
                             std::chrono::nanoseconds elapsed, std::string_view messages_json,
                             std::string_view options_json, const boost::json::value* answer,
                             const ChatCompletionResult& result);
void record_llm_request(const LlmRequestStats& row);

// The filters of the statistics query, as the route receives them.
struct LlmStatsQuery {
    std::optional<std::string> from_ms;
    std::optional<std::string> to_ms;
    std::optional<std::string> category;
    std::optional<std::string> addon;
};

struct LlmStatsGroup {
    std::string label;  // addon, category, model or time bucket
    std::int64_t request_count = 0;
    std::int64_t total_tokens = 0;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::int64_t success_count = 0;
    double avg_duration_ms = 0;
};

struct LlmStatsAnswer {
    std::int64_t total_requests = 0;
    std::int64_t success_count = 0;
    std::int64_t error_count = 0;
    std::int64_t total_input_tokens = 0;
    std::int64_t total_output_tokens = 0;
    std::int64_t total_tokens = 0;
    double avg_duration_ms = 0;
    std::int64_t estimated_count = 0;
    std::vector<LlmStatsGroup> by_addon;
    std::vector<LlmStatsGroup> by_category;
    std::vector<LlmStatsGroup> by_model;
    std::vector<LlmStatsGroup> time_series;
};

// The statistics in the database at `path` (stats_db_path() when absent); a missing file answers zeros.
expected<LlmStatsAnswer, std::string> query_llm_stats(
    const LlmStatsQuery& query, std::optional<std::filesystem::path> path = std::nullopt);
// The answer's JSON text with the keys the Web UI reads (summary, byAddon, byCategory, byModel, timeSeries).
std::string llm_stats_json(const LlmStatsAnswer& answer);

}  // namespace quarn::server::addon
