// A model's answer as the agent reads it: whatever is accepted writes back out and reads again to the
// same record, and the reasoning cut of its content never grows the text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/callback_client.hpp"
#include "agent/session.hpp"
#include "agent/types.hpp"

namespace agent = quarn::agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (agent::strip_think_tags(std::string(text)).size() > text.size()) std::abort();
    auto response = agent::read_chat_completion_response(text);
    if (!response) return 0;
    std::vector<agent::ChatMessage> messages;
    for (const auto& choice : response->choices)
        messages.push_back(choice.message);
    (void)agent::token_estimate(messages);
    if (response->usage) (void)response->usage->total();
    // Messages go back to the model as they came: they must write and read back unchanged.
    auto written = agent::write_messages_json(messages);
    if (!written) return 0;  // text that is not UTF-8 cannot be written
    std::string wrapped = "{\"choices\":[";
    for (std::size_t i = 0; i < messages.size(); ++i) {
        auto one = agent::write_messages_json({messages[i]});
        if (i) wrapped += ',';
        wrapped += "{\"message\":" + one->substr(1, one->size() - 2) + "}";
    }
    wrapped += "]}";
    auto again = agent::read_chat_completion_response(wrapped);
    if (!again || again->choices.size() != messages.size()) std::abort();
    for (std::size_t i = 0; i < messages.size(); ++i)
        if (!(again->choices[i].message == messages[i])) std::abort();
    return 0;
}
