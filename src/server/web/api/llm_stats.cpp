#include "server/web/api/llm_stats.hpp"

#include <spdlog/spdlog.h>

#include "common/async/spawn_blocking.hpp"
#include "common/logging.hpp"
#include "core/json/writer.hpp"
#include "server/addon/llm_stats.hpp"
#include "server/web/api/json_body.hpp"

namespace quarn::server::web::api {

namespace json = ::quarn::core::json;

struct LlmStatsSummary {
    std::int64_t total_requests = 0;
    std::int64_t success_count = 0;
    std::int64_t error_count = 0;
    std::int64_t total_input_tokens = 0;
    std::int64_t total_output_tokens = 0;
    std::int64_t total_tokens = 0;
    double avg_duration_ms = 0;
    std::int64_t estimated_count = 0;
};
QUARN_DESCRIBE(LlmStatsSummary, (total_requests, success_count, error_count, total_input_tokens,
                                 total_output_tokens, total_tokens, avg_duration_ms, estimated_count))
QUARN_JSON_RECORD(LlmStatsSummary, json::camel_keys)

#define QUARN_LLM_STATS_GROUP(Type, label)                                                                \
    struct Type {                                                                                         \
        std::string label;                                                                                \
        std::int64_t request_count = 0;                                                                   \
        std::int64_t total_tokens = 0;                                                                    \
        std::int64_t input_tokens = 0;                                                                    \
        std::int64_t output_tokens = 0;                                                                   \
        std::int64_t success_count = 0;                                                                   \
        double avg_duration_ms = 0;                                                                       \
    };                                                                                                    \
    QUARN_DESCRIBE(Type, (label, request_count, total_tokens, input_tokens, output_tokens, success_count, \
                          avg_duration_ms))                                                               \
    QUARN_JSON_RECORD(Type, json::camel_keys)

QUARN_LLM_STATS_GROUP(LlmStatsByAddon, addon_name)
QUARN_LLM_STATS_GROUP(LlmStatsByCategory, category)
QUARN_LLM_STATS_GROUP(LlmStatsByModel, model_name)
QUARN_LLM_STATS_GROUP(LlmStatsTimeBucket, bucket)
#undef QUARN_LLM_STATS_GROUP

struct LlmStatsResponse {
    LlmStatsSummary summary;
    std::vector<LlmStatsByAddon> by_addon;
    std::vector<LlmStatsByCategory> by_category;
    std::vector<LlmStatsByModel> by_model;
    std::vector<LlmStatsTimeBucket> time_series;
};
QUARN_DESCRIBE(LlmStatsResponse, (summary, by_addon, by_category, by_model, time_series))
QUARN_JSON_RECORD(LlmStatsResponse, json::camel_keys)

namespace {

std::shared_ptr<spdlog::logger> log() {
    static const auto logger = common::logger_for("quarn_server::config::api::llm");
    return logger;
}

template <class Row>
std::vector<Row> rows(const std::vector<addon::LlmStatsGroup>& groups) {
    std::vector<Row> out;
    out.reserve(groups.size());
    for (const auto& g : groups)
        out.push_back(Row{g.label, g.request_count, g.total_tokens, g.input_tokens, g.output_tokens,
                          g.success_count, g.avg_duration_ms});
    return out;
}

LlmStatsResponse to_web(const addon::LlmStatsAnswer& a) {
    return LlmStatsResponse{
        LlmStatsSummary{a.total_requests, a.success_count, a.error_count, a.total_input_tokens,
                        a.total_output_tokens, a.total_tokens, a.avg_duration_ms, a.estimated_count},
        rows<LlmStatsByAddon>(a.by_addon), rows<LlmStatsByCategory>(a.by_category),
        rows<LlmStatsByModel>(a.by_model), rows<LlmStatsTimeBucket>(a.time_series)};
}

std::optional<std::string> param(const std::map<std::string, std::string>& params, const char* name) {
    const auto found = params.find(name);
    if (found == params.end()) return std::nullopt;
    return found->second;
}

HttpResponse failure(const std::string& text) {
    log()->warn("llm/stats query failed: {}", text);
    std::string body;
    json::Writer writer(body);
    writer.begin_object();
    writer.key("error");
    writer.string(text);
    writer.end_object();
    if (writer.failed()) body = R"({"error":"internal server error"})";
    return HttpResponse::json_with_status(500, std::move(body));
}

}  // namespace

Async<RouteResult> get_llm_stats(RouteCall call) {
    const auto params = parse_query_params(call.request.target);
    addon::LlmStatsQuery query{param(params, "fromMs"), param(params, "toMs"), param(params, "category"),
                               param(params, "addon")};
    // A fresh read-only connection per request that may wait out the writer's lock: off the request
    // threads.
    auto job = [query] { return addon::query_llm_stats(query); };
    auto querying = common::async::spawn_blocking(std::move(job));
    auto answer = co_await std::move(querying);
    if (!answer) co_return failure(answer.error());
    co_return json_answer(to_web(*answer));
}

}  // namespace quarn::server::web::api
