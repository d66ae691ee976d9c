// Bodies of the Web UI's LLM settings PUT and of an addon's settings PUT, through the router with a real
// configuration store and the real addon host. The first byte picks the route. Beyond not crashing: a
// body is either refused with a compact {"error":"Bad request: ..."} and nothing is stored, or it is
// stored, and then the failure limits hold their floors, no provider is blank, and the settings of an
// installed addon are never kept in clear text.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/unicode_trim.hpp"
#include "server/addon/host.hpp"
#include "web_form_fixture.hpp"

namespace config = quarn::server::config;
namespace web = quarn::server::web;

namespace {

quarn::fuzz::WebFormFixture* fixture = nullptr;

bool protected_or_empty(const std::string& value) {
    return value.empty() || value.starts_with("enc-v2:");
}

void check_selection(const config::LlmProviderConfig& s) {
    if (s.max_failures < 3 || s.retry_cooldown_secs < 10) std::abort();
    if (s.provider && quarn::common::trim_unicode_whitespace(*s.provider).empty()) std::abort();
    if (s.provider && *s.provider == "openai-llm")
        for (const auto& [key, value] : s.user_config)
            if (!protected_or_empty(value)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fixture = &quarn::fuzz::web_form_fixture("llm-addon-form-fuzz");
    auto context = std::make_shared<quarn::server::runtime::ServerContext>(*fixture->handles.context);
    context->addon_host = quarn::server::addon::AddonHost::with_dir(fixture->folder / "addons");
    fixture->handles.context = context;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool llm = data[0] % 2 == 0;
    web::HttpRequest request{"PUT",
                             llm ? "/api/llm" : "/api/addons/openai-llm/config",
                             {},
                             std::string(reinterpret_cast<const char*>(data + 1), size - 1),
                             false};
    auto& store = fixture->store;
    const config::TerminalServerConfig before = store->current();
    auto answer = fixture->runtime->block_on(web::route_request(request, fixture->handles));
    if (!answer) {
        quarn::fuzz::expect_refused_unchanged(answer.error(), *fixture, before);
        return 0;
    }
    if (answer->status != 200) std::abort();
    const config::TerminalServerConfig now = store->current();
    if (llm) {
        const auto& l = now.llm;
        for (const config::LlmProviderConfig* s :
             {static_cast<const config::LlmProviderConfig*>(&l.terminal),
              static_cast<const config::LlmProviderConfig*>(&l.git),
              static_cast<const config::LlmProviderConfig*>(&l.git_conflict), &l.chat, &l.voice_polish,
              static_cast<const config::LlmProviderConfig*>(&l.code_analysis),
              static_cast<const config::LlmProviderConfig*>(&l.translation)})
            check_selection(*s);
    } else {
        const auto entry = now.addons.entries.find("openai-llm");
        if (entry == now.addons.entries.end()) std::abort();
        for (const auto& [key, value] : entry->second.user_config)
            if (!protected_or_empty(value)) std::abort();
    }
    return 0;
}
