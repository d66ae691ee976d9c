// The share-link codec against the vectors the Web UI's codec is tested with (tests/web/share_vectors.json).

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/secrets/secrets.hpp"
#include "core/json/document.hpp"
#include "common/share_link.hpp"

namespace quarn::server::cli {
namespace {
using namespace common::share_link;

// One test case: key, nonce and cipher are hex strings, text is the plain input. The member names
// double as the JSON keys through the description below.
struct ShareVector {
    std::string key;
    std::string nonce;
    std::string text;
    std::string cipher;
};
QUARN_DESCRIBE(ShareVector, (key, nonce, text, cipher))
QUARN_JSON_RECORD(ShareVector, core::json::plain)

struct ShareVectors {
    std::vector<ShareVector> vectors;
};
QUARN_DESCRIBE(ShareVectors, (vectors))
QUARN_JSON_RECORD(ShareVectors, core::json::plain)

TEST(ShareVectorsTest, ScrambleAndUnscrambleMatchTheSharedVectors) {
    std::ifstream file(std::string(QUARN_SOURCE_DIR) + "/tests/web/share_vectors.json");
    std::stringstream text;
    text << file.rdbuf();
    auto read = core::json::read_document<ShareVectors>(text.str());
    ASSERT_TRUE(read) << read.error().message();
    // An empty list would let the loop pass without checking anything.
    ASSERT_FALSE(read->vectors.empty());
    for (const ShareVector& v : read->vectors) {
        const auto key_bytes = common::secrets::decode_hex(v.key).value();
        const auto nonce_bytes = common::secrets::decode_hex(v.nonce).value();
        // The copies take their length from the decoded bytes, so a vector's key and nonce must
        // not be longer than these arrays.
        ShareKey key{};
        ShareNonce nonce{};
        std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
        std::copy(nonce_bytes.begin(), nonce_bytes.end(), nonce.begin());
        EXPECT_EQ(encode_hex(scramble(v.text, nonce, key)), v.cipher) << v.text;
        // Decodes the stored cipher instead of reusing scramble's output, so an error made alike
        // in both directions cannot cancel out.
        const auto cipher = common::secrets::decode_hex(v.cipher).value();
        EXPECT_EQ(unscramble(cipher, nonce, key), v.text);
    }
}

}  // namespace
}  // namespace quarn::server::cli
