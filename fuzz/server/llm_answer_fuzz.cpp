// Feeds arbitrary text as a model's answer to what the LLM executor reads of it: the content, error and
// model, and the token counts of the statistics row. Beyond not crashing: counts are never negative and
// the total is never below what it sums when estimated.

#include <boost/json.hpp>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/addon/llm_executor.hpp"
#include "server/addon/llm_stats.hpp"

namespace addon = quarn::server::addon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    boost::system::error_code ec;
    boost::json::value answer = boost::json::parse(text, ec);
    if (ec) answer = nullptr;
    auto read = addon::read_chat_answer(answer);
    addon::ChatCompletionResult result;
    result.content = read.content;
    result.error = read.error;
    result.success = read.content.has_value();
    auto row = addon::completion_stats("a", read.model.value_or(""), std::string("c"), 0, {}, text, "{}",
                                       &answer, result);
    if (!row) std::abort();
    if (row->tokens_estimated &&
        (row->input_tokens < 0 || row->output_tokens < 0 || row->total_tokens < row->input_tokens))
        std::abort();
    if (addon::estimate_tokens(text) < 0 ||
        addon::estimate_tokens(text) > static_cast<std::int64_t>(size / 4 + 1))
        std::abort();
    return 0;
}
