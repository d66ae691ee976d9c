// Feeds arbitrary adapter output to the DAP frame reader. The first byte picks the size of the reads the
// bytes arrive in. Beyond not crashing: the results do not depend on how the stream is cut, nothing
// follows an end or an error, and every message read comes back equal after being written and read again.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/document.hpp"
#include "server/debug/dap_codec.hpp"

using namespace quarn::server::debug;

namespace {

struct Outcome {
    std::vector<std::string> messages;  // compact texts
    std::string end;                    // "end" or the error chain
};

Outcome read_all(std::string_view bytes, std::size_t step) {
    DapReader reader;
    Outcome out;
    std::size_t pos = 0;
    for (;;) {
        auto next = reader.next();
        switch (next.kind) {
            case DapReader::Next::Kind::Message:
                out.messages.push_back(next.message.to_text());
                break;
            case DapReader::Next::Kind::NeedMore:
                if (pos == bytes.size()) {
                    reader.finish();
                } else {
                    const auto n = std::min(step, bytes.size() - pos);
                    reader.feed(bytes.substr(pos, n));
                    pos += n;
                }
                break;
            case DapReader::Next::Kind::End:
                out.end = "end";
                if (reader.next().kind != DapReader::Next::Kind::End) std::abort();
                return out;
            case DapReader::Next::Kind::Error:
                out.end = next.error->chain();
                if (reader.next().kind != DapReader::Next::Kind::End) std::abort();
                return out;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t step = data[0] % 16 + 1;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    const Outcome whole = read_all(bytes, bytes.size() + 1);
    // A header line past the limit is refused as soon as the reader holds that much of it, so only
    // shorter streams read the same however they are cut.
    if (bytes.size() <= kMaxDapHeaderLine) {
        const Outcome cut = read_all(bytes, step);
        if (whole.messages != cut.messages || whole.end != cut.end) std::abort();
    }

    for (const auto& text : whole.messages) {
        DapReader again;
        auto message = quarn::core::json::read_document<quarn::core::json::Value>(text);
        if (!message) std::abort();
        again.feed(encode_dap_message(*message));
        auto next = again.next();
        if (next.kind != DapReader::Next::Kind::Message || next.message.to_text() != text) std::abort();
    }
    return 0;
}
