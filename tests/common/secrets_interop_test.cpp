// The protected form checked against an independent AES-GCM implementation (Python's cryptography).

#include <gtest/gtest.h>

#include <sstream>

#include "common/secrets/secrets.hpp"
#include "common/test_process.hpp"

namespace secrets = quarn::common::secrets;

namespace {

constexpr const char* kMachine = "0123456789abcdef0123456789abcdef";

// argv: machine id, hex of the plain text. Each line of stdin is "label<TAB>sealed text"; for each the
// script prints "hex of the opened text<TAB>its own sealing of the plain text" under that label's key.
// Texts travel as hex so that no locale setting can change them.
constexpr const char* kScript = R"PY(
import hashlib, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
machine, plain = sys.argv[1], bytes.fromhex(sys.argv[2])
for line in sys.stdin.read().splitlines():
    label, sealed = line.split("\t")
    aead = AESGCM(hashlib.sha256((label + machine).encode()).digest())
    assert sealed.startswith("enc-v2:")
    nonce, payload = sealed[len("enc-v2:"):].split(":", 1)
    opened = aead.decrypt(bytes.fromhex(nonce), bytes.fromhex(payload), None).hex()
    n = os.urandom(12)
    print(opened + "\t" + "enc-v2:" + n.hex() + ":" + aead.encrypt(n, plain, None).hex())
)PY";

struct Pinned {
    Pinned() {
        previous = secrets::set_machine_id_source(
            [] { return quarn::expected<std::string, std::string>(kMachine); });
    }
    ~Pinned() { secrets::set_machine_id_source(std::move(previous)); }
    secrets::MachineIdSource previous;
};

}  // namespace

TEST(SecretsInteropTest, PythonOpensWhatWeSealAndViceVersa) {
    Pinned pinned;
    const std::string plain = "p\xC3\xA4ssw\xC3\xB6rd with spaces and : colons";
    struct Kind {
        std::string_view label;
        quarn::expected<std::string, std::string> (*seal)(std::string_view);
        quarn::expected<std::string, std::string> (*open)(std::string_view);
    };
    const Kind kinds[] = {
        {secrets::kAddonConfigKeyLabel, &secrets::encrypt_addon_secret, &secrets::decrypt_addon_secret},
        {secrets::kEnvVarKeyLabel, &secrets::encrypt_env_var_value, &secrets::decrypt_env_var_value},
        {secrets::kSecretKeyKeyLabel, &secrets::normalize_server_secret_key_for_storage,
         &secrets::decrypt_server_secret_key},
    };
    std::string input;
    for (const auto& kind : kinds) {
        const auto ours = kind.seal(plain);
        ASSERT_TRUE(ours) << ours.error();
        input += std::string(kind.label) + "\t" + *ours + "\n";
    }
    const auto r = quarn::test::run_process(
        {"python3", "-c", kScript, kMachine,
         secrets::encode_hex({reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()})},
        input);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::istringstream lines(r.out);
    for (const auto& kind : kinds) {
        std::string opened, theirs;
        ASSERT_TRUE(std::getline(lines, opened, '\t') && std::getline(lines, theirs)) << r.out;
        const auto opened_bytes = secrets::decode_hex(opened);
        ASSERT_TRUE(opened_bytes) << opened;
        EXPECT_EQ(std::string(opened_bytes->begin(), opened_bytes->end()), plain) << kind.label;
        const auto ours = kind.open(theirs);
        ASSERT_TRUE(ours) << kind.label << ": " << ours.error();
        EXPECT_EQ(*ours, plain) << kind.label;
    }
}
