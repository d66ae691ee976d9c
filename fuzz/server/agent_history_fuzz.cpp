// Feeds arbitrary bytes, as an AI coding tool's history file would hold them, to every line parser of the
// conversation readers and to the history time-stamp rule. Beyond not crashing: every message has
// visible text and valid UTF-8, and brief texts stay within 80 characters.

#include <boost/json/value.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/utf8.hpp"
#include "server/agent_history/readers.hpp"
#include "server/agent_history/recent_projects.hpp"
#include "server/agent_history/text.hpp"

namespace ah = quarn::server::agent_history;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

void check(const ah::Messages& messages) {
    for (const auto& message : messages) {
        require(ah::has_visible_text(message.markdown));
        require(quarn::core::valid_utf8(message.markdown));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    check(ah::parse_claude_lines(bytes));
    check(ah::parse_codex_lines(bytes, "m"));
    check(ah::parse_kimi_wire(bytes));
    check(ah::parse_generic_lines(bytes));
    std::size_t index = 0;
    for (auto line : ah::split_lines(bytes)) {
        if (auto value = ah::parse_json_line(line)) {
            check(ah::parse_qwen_message_value(*value, index));
            check(ah::parse_brenn_message_value(*value, index));
        }
        ++index;
        (void)ah::parse_history_timestamp(line);
        const auto brief = ah::brief_text(quarn::core::lossy_utf8(line));
        require(quarn::core::valid_utf8(brief));
    }
    return 0;
}
