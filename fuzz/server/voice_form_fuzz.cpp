// Bodies of the Web UI's voice settings PUT, through the router with a real configuration store and no
// speech companion. Beyond not crashing: a body is either refused with a compact
// {"error":"Bad request: ..."} and nothing is stored, or it is stored, and then no provider setting and
// no companion token is kept in clear text.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "web_form_fixture.hpp"

namespace config = quarn::server::config;
namespace web = quarn::server::web;

namespace {

quarn::fuzz::WebFormFixture* fixture = nullptr;

bool protected_or_empty(const std::string& value) {
    return value.empty() || value.starts_with("enc-v2:");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fixture = &quarn::fuzz::web_form_fixture("voice-form-fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    web::HttpRequest request{
        "PUT", "/api/voice", {}, std::string(reinterpret_cast<const char*>(data), size), false};
    auto& store = fixture->store;
    const config::TerminalServerConfig before = store->current();
    auto answer = fixture->runtime->block_on(web::route_request(request, fixture->handles));
    if (!answer) {
        quarn::fuzz::expect_refused_unchanged(answer.error(), *fixture, before);
        return 0;
    }
    if (answer->status != 200) std::abort();
    const config::AsrConfig& asr = store->current().asr;
    for (const auto& [key, value] : asr.provider_config)
        if (!protected_or_empty(value)) std::abort();
    if (asr.access_token && !protected_or_empty(*asr.access_token)) std::abort();
    return 0;
}
