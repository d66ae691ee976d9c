// Feeds arbitrary bytes as a zip image to the inspection of its central directory. Beyond not
// crashing: a chosen entry is never empty, and every refusal is an invalid-argument error.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "bridge/image_source.hpp"

namespace bridge = quarn::bridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto bytes = bridge::zip_image_bytes(std::span<const std::uint8_t>(data, size), "fuzz.zip");
    if (bytes) {
        if (*bytes == 0) std::abort();
        return 0;
    }
    if (bytes.error().kind() != bridge::BridgeError::Kind::InvalidArgument) std::abort();
    if (!bytes.error().to_string().starts_with("invalid argument: ")) std::abort();
    return 0;
}
