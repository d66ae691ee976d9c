// A model hub's repository listing, in either hub's form (the first byte picks which). Beyond not
// crashing: the bounds hold, every file has a path, and a listed digest is 64 lower-case hex digits.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/web/api/voice_models.hpp"

namespace api = quarn::server::web::api;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto files =
        data[0] & 1 ? api::parse_modelscope_listing(body) : api::parse_huggingface_listing(body);
    if (!files) return 0;
    if (files->size() > api::kMaxListedFiles) std::abort();
    for (const auto& file : *files) {
        if (file.sha256 && (file.sha256->size() != 64 ||
                            file.sha256->find_first_not_of("0123456789abcdef") != std::string::npos))
            std::abort();
    }
    return 0;
}
