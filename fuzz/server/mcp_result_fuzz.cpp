// Feeds arbitrary text as an MCP addon's tool result to the spill step, and as a daemon's reply to the
// bridge. Beyond not crashing: a rewritten result is a JSON object whose "content" is an array with no
// text item above the size cap, and every answer a script gets is a JSON object with a boolean "ok".

#include <unistd.h>

#include <boost/json.hpp>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "server/addon/spill.hpp"
#include "server/mcp/bridge_hub.hpp"

namespace addon = quarn::server::addon;
namespace mcp = quarn::server::mcp;

namespace {

const std::filesystem::path& spill_dir() {
    static const std::filesystem::path dir = [] {
        char pattern[] = "/tmp/quarn-mcp-result-fuzz-XXXXXX";
        return std::filesystem::path(::mkdtemp(pattern)) / "spill";
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    const std::string out = addon::spill_oversized_items(text, "fuzz tool", spill_dir());
    if (out != text) {
        boost::system::error_code ec;
        const auto parsed = boost::json::parse(out, ec);
        if (ec || !parsed.is_object()) std::abort();
        const auto* content = parsed.get_object().if_contains("content");
        if (!content || !content->is_array()) std::abort();
        for (const auto& item : content->get_array()) {
            const auto* fields = item.if_object();
            const auto* type = fields ? fields->if_contains("type") : nullptr;
            const auto* body = fields ? fields->if_contains("text") : nullptr;
            if (type && type->is_string() && type->get_string() == "text" && body && body->is_string() &&
                body->get_string().size() > addon::kSpillThreshold)
                std::abort();
        }
    }

    const auto answer = mcp::bridge_answer_text(mcp::read_bridge_reply(text));
    boost::system::error_code ec;
    const auto parsed = boost::json::parse(answer, ec);
    if (ec || !parsed.is_object()) std::abort();
    const auto* ok = parsed.get_object().if_contains("ok");
    if (!ok || !ok->is_bool()) std::abort();
    return 0;
}
