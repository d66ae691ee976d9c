// The login proof against values computed independently (Python's hashlib and hmac), its trimming
// rules, and the comparison of proofs.

#include "common/login_challenge.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "test_process.hpp"

using namespace quarn::common;

namespace {

struct Pair {
    std::string key;
    std::string nonce;
};

const std::vector<Pair> kPairs = {
    {"correct horse battery", "3f2a9c1e-nonce"},
    {"  spaced key \n", "n"},
    {"inner  space", ""},
    {"\xC2\xA0\xE3\x80\x80unicode-k\xC3\xA9y\xF0\x9F\x94\x91\xE2\x80\x83", "  padded nonce  "},
    {std::string(200, 'x'), std::string(300, 'y')},
};

}  // namespace

TEST(LoginChallenge, MatchesAnIndependentComputation) {
    // One line per pair: key and nonce as hex, so any byte survives the trip.
    auto hex = [](const std::string& s) {
        std::ostringstream o;
        for (unsigned char c : s)
            o << std::hex << (c >> 4) << (c & 15);
        return o.str();
    };
    std::string input;
    for (const auto& p : kPairs)
        input += hex(p.key) + " " + hex(p.nonce) + "\n";
    const std::string script =
        "import sys, hashlib, hmac\n"
        "prefix = sys.argv[1].encode()\n"
        "for line in sys.stdin:\n"
        "    k_hex, n_hex = line.rstrip('\\n').split(' ')\n"
        "    k, n = bytes.fromhex(k_hex).decode(), bytes.fromhex(n_hex).decode()\n"
        "    h = hashlib.sha256(k.strip().encode()).hexdigest()\n"
        "    print(h, hmac.new(h.encode(), prefix + n.encode(), hashlib.sha256).hexdigest())\n";
    auto r = quarn::test::run_process({"python3", "-c", script, std::string(kSecretKeyProofPrefix)}, input);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::istringstream lines(r.out);
    for (const auto& p : kPairs) {
        std::string hash, proof;
        lines >> hash >> proof;
        EXPECT_EQ(hash_secret_key(p.key), hash);
        EXPECT_EQ(secret_key_challenge_response(p.key, p.nonce), proof);
    }
}

TEST(LoginChallenge, OpensslAgreesOnTheKeyedHash) {
    const std::string hash = hash_secret_key("open sesame 42");
    const std::string message = std::string(kSecretKeyProofPrefix) + "nonce-1";
    auto r = quarn::test::run_process({"openssl", "dgst", "-sha256", "-hmac", hash, "-r"}, message);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 64), secret_key_challenge_response("open sesame 42", "nonce-1"));
}

TEST(LoginChallenge, TrimsKeyAndHashButNotNonce) {
    EXPECT_EQ(hash_secret_key(" key \n"), hash_secret_key("key"));
    EXPECT_EQ(hash_secret_key("\t\xE3\x80\x80key\xC2\xA0"), hash_secret_key("key"));
    EXPECT_NE(hash_secret_key("k ey"), hash_secret_key("key"));
    const std::string h = hash_secret_key("key");
    EXPECT_EQ(h.size(), 64u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);

    for (const auto& p : kPairs) {
        EXPECT_EQ(secret_key_challenge_response(p.key, p.nonce),
                  secret_key_challenge_response_from_hash(hash_secret_key(p.key), p.nonce));
        const std::string padded_hash = std::string(" ").append(hash_secret_key(p.key)).append("\n");
        EXPECT_EQ(secret_key_challenge_response_from_hash(padded_hash, p.nonce),
                  secret_key_challenge_response(p.key, p.nonce));
    }
    EXPECT_NE(secret_key_challenge_response("key", " nonce"), secret_key_challenge_response("key", "nonce"));
    EXPECT_NE(secret_key_challenge_response("key", "nonce "), secret_key_challenge_response("key", "nonce"));
}

TEST(LoginChallenge, VerifiesOnlyExactProofs) {
    const std::string proof = secret_key_challenge_response("key", "nonce");
    std::string upper = proof;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string last_changed = proof;
    last_changed.back() = last_changed.back() == '0' ? '1' : '0';
    struct Case {
        std::optional<std::string> received;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {std::nullopt, false},   {proof, true},         {"  " + proof + "\n", true},
        {upper, upper == proof}, {last_changed, false}, {proof.substr(0, 63), false},
        {proof + "0", false},    {"", false},
    };
    for (const auto& c : cases) {
        const auto received = c.received ? std::optional<std::string_view>(*c.received) : std::nullopt;
        EXPECT_EQ(verify_secret_key_challenge_response(proof, received), c.accepted)
            << c.received.value_or("<none>");
    }
    EXPECT_TRUE(verify_secret_key_challenge_response(" " + proof, proof));
    EXPECT_FALSE(verify_secret_key_challenge_response(proof, secret_key_challenge_response("key2", "nonce")));
}
