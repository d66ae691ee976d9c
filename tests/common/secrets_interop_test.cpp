// The protected form checked against an independent AES-GCM implementation (Python's cryptography).

#include <gtest/gtest.h>

#include "common/secrets/secrets.hpp"
#include "common/test_process.hpp"

namespace secrets = quarn::common::secrets;

namespace {

constexpr const char* kMachine = "0123456789abcdef0123456789abcdef";

// argv: mode ("open" or "seal"), label, machine id, text. Prints the result without a newline.
constexpr const char* kScript = R"PY(
import hashlib, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
mode, label, machine, text = sys.argv[1:5]
key = hashlib.sha256((label + machine).encode()).digest()
if mode == "open":
    assert text.startswith("enc-v2:")
    nonce, payload = text[len("enc-v2:"):].split(":", 1)
    sys.stdout.write(AESGCM(key).decrypt(bytes.fromhex(nonce), bytes.fromhex(payload), None).decode())
else:
    nonce = os.urandom(12)
    sys.stdout.write("enc-v2:" + nonce.hex() + ":" + AESGCM(key).encrypt(nonce, text.encode(), None).hex())
)PY";

std::string python(const std::string& mode, std::string_view label, const std::string& text) {
    const auto r =
        quarn::test::run_process({"python3", "-c", kScript, mode, std::string(label), kMachine, text});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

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
    for (const auto& kind : kinds) {
        const auto ours = kind.seal(plain);
        ASSERT_TRUE(ours) << ours.error();
        EXPECT_EQ(python("open", kind.label, *ours), plain) << kind.label;

        const std::string theirs = python("seal", kind.label, plain);
        const auto opened = kind.open(theirs);
        ASSERT_TRUE(opened) << kind.label << ": " << opened.error();
        EXPECT_EQ(*opened, plain);
    }
}
