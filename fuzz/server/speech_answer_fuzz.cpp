// Feeds arbitrary text as a speech addon's return envelope and as a recognition service's answer.
// Beyond not crashing: an accepted descriptor has a URL with no white space around it, and a transcript
// read from text that is not JSON is that text unchanged.

#include <boost/json.hpp>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/addon/transcription.hpp"

namespace addon = quarn::server::addon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto descriptor = addon::read_transcription_envelope(text)) {
        const auto& url = descriptor->url;
        constexpr std::string_view kBlank = " \t\r\n";
        if (url.empty() || kBlank.find(url.front()) != kBlank.npos || kBlank.find(url.back()) != kBlank.npos)
            std::abort();
    }
    boost::system::error_code ec;
    boost::json::parse(text, ec);
    auto transcript = addon::read_transcript(text, "text");
    if (ec && (!transcript || *transcript != text)) std::abort();
    return 0;
}
