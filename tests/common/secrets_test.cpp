#include "common/secrets/secrets.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "common/scoped_env.hpp"
#include "common/test_process.hpp"

namespace secrets = quarn::common::secrets;

namespace {

// Pins the machine identifier for one test; nullopt makes it unreadable.
class MachineId {
public:
    explicit MachineId(std::optional<std::string> id) {
        previous_ = secrets::set_machine_id_source(
            [id]() -> quarn::expected<std::string, std::string> {
                if (!id) return quarn::unexpected(std::string("no identifier on this machine"));
                return *id;
            });
    }
    ~MachineId() { secrets::set_machine_id_source(std::move(previous_)); }

private:
    secrets::MachineIdSource previous_;
};

}  // namespace

TEST(SecretsTest, EncryptionIsFreshEachTimeAndRoundTrips) {
    MachineId id("machine-a");
    const std::string plain = "  api key with spaces \xC3\xA9  ";
    auto a = secrets::encrypt_addon_secret(plain);
    auto b = secrets::encrypt_addon_secret(plain);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    const std::regex form("enc-v2:[0-9a-f]{24}:[0-9a-f]+");
    EXPECT_TRUE(std::regex_match(*a, form)) << *a;
    // Ciphertext is the plain bytes plus a 16-byte tag.
    EXPECT_EQ(a->size(), 7 + 24 + 1 + 2 * (plain.size() + 16));
    // The whole text is encrypted untrimmed; decryption trims only the stored form.
    EXPECT_EQ(secrets::decrypt_addon_secret(*a).value(), plain);
    EXPECT_EQ(secrets::decrypt_addon_secret("\t" + *b + " \n").value(), plain);
}

TEST(SecretsTest, EachKindHasItsOwnKeyAndMachine) {
    std::string addon, env;
    {
        MachineId id("machine-a");
        addon = secrets::encrypt_addon_secret("v").value();
        env = secrets::encrypt_env_var_value("v").value();
        auto wrong_kind = secrets::decrypt_env_var_value(addon);
        ASSERT_FALSE(wrong_kind);
        EXPECT_TRUE(wrong_kind.error().starts_with("failed to decrypt env var value: ")) << wrong_kind.error();
    }
    MachineId other("machine-b");
    auto moved = secrets::decrypt_addon_secret(addon);
    ASSERT_FALSE(moved);
    EXPECT_TRUE(moved.error().starts_with("failed to decrypt addon config value: ")) << moved.error();
    auto moved_env = secrets::decrypt_env_var_value(env);
    ASSERT_FALSE(moved_env);
    EXPECT_TRUE(moved_env.error().starts_with("failed to decrypt env var value: "));
}

TEST(SecretsTest, StoredFormsThatAreNotCiphertext) {
    MachineId id("machine-a");
    struct Case {
        std::string stored;
        std::string addon;  // the value, or the error text after "!"
        std::string env;
    };
    const Case cases[] = {
        {"   ", "", ""},
        {"  plain value ", "plain value", "plain value"},
        {"ENC-V2:abcd:00", "ENC-V2:abcd:00", "ENC-V2:abcd:00"},  // prefix is case-sensitive
        {"enc-v2:0011aabb", "!encrypted addon config value is missing nonce or payload",
         "!encrypted env var value is missing nonce or payload"},
        {"enc-v2::", "!encrypted addon config value has an invalid nonce size",
         "!encrypted env var value has an invalid nonce size"},
        {"enc-v2:abc:00", "!encrypted secret key must contain an even number of hex characters",
         "!encrypted secret key must contain an even number of hex characters"},
        {"enc-v2:00:0g", "!encrypted secret key contains non-hex characters",
         "!encrypted secret key contains non-hex characters"},
    };
    auto outcome = [](const quarn::expected<std::string, std::string>& r) {
        return r ? *r : "!" + r.error();
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(secrets::decrypt_addon_secret(c.stored)), c.addon) << c.stored;
        EXPECT_EQ(outcome(secrets::decrypt_env_var_value(c.stored)), c.env) << c.stored;
    }
    EXPECT_EQ(outcome(secrets::decrypt_server_secret_key("enc-v2:00")),
              "!encrypted secret key is missing nonce or payload");
    EXPECT_EQ(outcome(secrets::decrypt_server_secret_key("enc-v2::")),
              "!encrypted secret key has an invalid nonce size");
}

TEST(SecretsTest, DecryptedBytesMustBeUtf8) {
    MachineId id("machine-a");
    auto sealed = secrets::encrypt_addon_secret("ok \xFF\xFE");
    ASSERT_TRUE(sealed);
    auto plain = secrets::decrypt_addon_secret(*sealed);
    ASSERT_FALSE(plain);
    EXPECT_TRUE(plain.error().starts_with("decrypted addon config value is not valid utf-8: ")) << plain.error();
}

TEST(SecretsTest, WithoutMachineIdentifierNothingIsEncrypted) {
    MachineId id(std::nullopt);
    auto sealed = secrets::encrypt_addon_secret("x");
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error(), "failed to derive machine identifier: no identifier on this machine");
    EXPECT_FALSE(secrets::encrypt_env_var_value("x"));
    // Server keys are never stored in clear: the storage form fails instead of falling back.
    EXPECT_FALSE(secrets::normalize_server_secret_key_for_storage("abcdefghijklmnop"));
    // Values that need no key still pass.
    EXPECT_EQ(secrets::decrypt_addon_secret("plain").value(), "plain");
    EXPECT_EQ(secrets::encrypt_config_value("").value(), "");
    EXPECT_EQ(secrets::encrypt_config_value("enc-v2:aa:bb").value(), "enc-v2:aa:bb");
    EXPECT_EQ(secrets::serialize_env_var_value("").value(), "");
}

TEST(SecretsTest, ServerKeyStorageForms) {
    MachineId id("machine-a");
    const std::string hashed = "sha256:" + std::string(64, 'e');
    EXPECT_EQ(secrets::normalize_server_secret_key_for_storage("  ").value(), "");
    EXPECT_EQ(secrets::normalize_server_secret_key_for_storage(" " + hashed + " ").value(), hashed);
    EXPECT_EQ(secrets::normalize_server_secret_key_for_storage("enc-v9:whatever").value(), "enc-v9:whatever");

    const std::string stored = secrets::normalize_server_secret_key_for_storage("  abcdefghijkl  ").value();
    EXPECT_TRUE(stored.starts_with("enc-v2:"));
    EXPECT_EQ(secrets::deserialize_server_secret_key(stored), "abcdefghijkl");
    EXPECT_EQ(secrets::deserialize_server_secret_key("  plainkey1234 "), "plainkey1234");
    // The key of another kind does not open it: it stays in its stored form.
    EXPECT_FALSE(secrets::decrypt_addon_secret(stored));
    {
        MachineId other("machine-b");
        EXPECT_EQ(secrets::deserialize_server_secret_key(" " + stored + " "), stored);
        EXPECT_TRUE(secrets::is_protected_server_secret_key(stored));
    }

    struct Case {
        std::string key;
        bool hashed;
        bool is_protected;
    };
    for (const auto& c : {Case{" sha256:ab", true, true}, Case{"enc-v1:x", false, true},
                          Case{"enc-v2:x", false, true}, Case{"SHA256:ab", false, false},
                          Case{"plain-key-1234", false, false}, Case{"", false, false}}) {
        EXPECT_EQ(secrets::is_hashed_server_secret_key(c.key), c.hashed) << c.key;
        EXPECT_EQ(secrets::is_protected_server_secret_key(c.key), c.is_protected) << c.key;
    }
}

TEST(SecretsTest, EnvVarReaderDecryptsOnlyThePrefixedForm) {
    MachineId id("machine-a");
    const std::string sealed = secrets::serialize_env_var_value("s3cret").value();
    EXPECT_EQ(secrets::deserialize_env_var_value(sealed).value(), "s3cret");
    // The prefix is checked before trimming; other values are kept exactly.
    EXPECT_EQ(secrets::deserialize_env_var_value(" " + sealed).value(), " " + sealed);
    EXPECT_EQ(secrets::deserialize_env_var_value("  spaced  ").value(), "  spaced  ");
    EXPECT_FALSE(secrets::deserialize_env_var_value("enc-v2:nonsense"));
}

TEST(SecretsTest, RandomTokens) {
    EXPECT_EQ(secrets::generate_random_token(0), "");
    const std::string a = secrets::generate_random_token(32);
    const std::string b = secrets::generate_random_token(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(std::regex_match(a, std::regex("[A-Za-z0-9]{32}")));
    EXPECT_EQ(secrets::generate_server_secret_key().size(), 16u);
}

TEST(SecretsTest, Hex) {
    const std::vector<std::uint8_t> bytes{0x00, 0x7f, 0xa5, 0xff};
    EXPECT_EQ(secrets::encode_hex(bytes), "007fa5ff");
    EXPECT_EQ(secrets::decode_hex("007FA5ff").value(), bytes);
    EXPECT_EQ(secrets::decode_hex("").value(), std::vector<std::uint8_t>{});
    EXPECT_EQ(secrets::from_hex_nibble('g'), -1);
    EXPECT_EQ(secrets::from_hex_nibble('B'), 11);
}

TEST(SecretsTest, MachineIdentifierFile) {
    quarn::common::secrets::set_machine_id_source({});
    if (std::filesystem::exists("/etc/machine-id")) {
        const auto file = secrets::read_machine_id_file("/etc/machine-id");
        ASSERT_TRUE(file);
        EXPECT_EQ(secrets::machine_identifier().value(), *file);
    }
    auto missing = secrets::read_machine_id_file("/nonexistent/machine-id");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("/nonexistent/machine-id"), std::string::npos);
}

// Without a machine identifier the per-user key file stands in: made once (0600 in a 0700 folder),
// read by every later call, so what was encrypted is read back; a link in its place is refused.
TEST(SecretsTest, APerUserKeyFileStandsInForAMissingMachineId) {
    quarn::test::TempDir home;
    quarn::testing::ScopedEnv env("HOME", home.path().string());
    const auto hidden = (home / "no-machine-id").string();
    std::ofstream(home / "blank-machine-id") << "\n";
    for (const std::string& machine_id : {hidden, (home / "blank-machine-id").string()}) {
        auto first = secrets::machine_identifier_from(machine_id);
        ASSERT_TRUE(first) << first.error();
        EXPECT_EQ(secrets::machine_identifier_from(machine_id).value(), *first);
        EXPECT_TRUE(std::regex_match(*first, std::regex("[0-9a-f]{64}")));
    }
    struct stat file {
    }, folder{};
    ASSERT_EQ(::stat((home / ".ostrelterminal/machine-key").c_str(), &file), 0);
    ASSERT_EQ(::stat((home / ".ostrelterminal").c_str(), &folder), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);

    const auto previous =
        secrets::set_machine_id_source([hidden] { return secrets::machine_identifier_from(hidden); });
    auto stored = secrets::normalize_server_secret_key_for_storage("abcdefghijkl");
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(secrets::decrypt_server_secret_key(*stored).value(), "abcdefghijkl");
    secrets::set_machine_id_source(previous);

    // A key file that is a link (or no home's folder can be made) is an error, never a guess.
    std::filesystem::remove(home / ".ostrelterminal/machine-key");
    std::filesystem::create_symlink(home / "blank-machine-id", home / ".ostrelterminal/machine-key");
    auto refused = secrets::machine_identifier_from(hidden);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("machine-key"), std::string::npos) << refused.error();
}
