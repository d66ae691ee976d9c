/*
 * Covers loading, repairing, saving and encrypting the client's JSON settings, plus the helpers
 * for the local server entry, local addresses, the locale and the home folder. The file tests put
 * text into a temporary home, load or persist it, and compare both the resulting struct and the
 * bytes on disk. Environment variables and the machine id source belong to the whole process, so
 * the tests change them through scoped objects or put them back by hand. The last test runs the
 * real server program to check that both programs agree on the stored key.
 */
#include "app/client_config.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "app/support/fixtures.hpp"
#include "common/secrets/secrets.hpp"

namespace quarn::app {
namespace {

using test::read_file;
using test::write_file;

// Compared byte for byte with freshly created files, so a new key, another key order or other
// indentation also needs a change in this data file.
const std::string kGolden =
    test::read_file(std::string(QUARN_SOURCE_DIR) + "/tests/app/data/client_config_default.json");

TEST(ClientConfig, MissingFileIsCreatedWithTheDefaultsPrivately) {
    test::TempHome home;
    auto loaded = load_client_config();
    EXPECT_EQ(loaded.config, ClientConfig{});
    const auto path = home.config_dir() / "client.json";
    EXPECT_EQ(read_file(path), kGolden);  // sixteen keys in order, two-space indentation
    EXPECT_EQ(test::mode_of(path), 0600u);
    EXPECT_EQ(test::mode_of(home.config_dir()), 0700u);
}

TEST(ClientConfig, OverrideInAMissingFolderIsCreated) {
    test::TempHome home;
    // Neither "a" nor "b" exists yet, so loading has to create the whole chain of folders before
    // it can write the defaults.
    const auto path = home.path() / "a" / "b" / "settings.json";
    testing::ScopedEnv env("TERMINAL_CLIENT_CONFIG_FILE", path.string());
    ASSERT_EQ(*config_file_path(), path);
    load_client_config();
    EXPECT_EQ(read_file(path), kGolden);
}

TEST(ClientConfig, BadValuesResetOnlyTheirOwnKeys) {
    // The warnings are compared by index, so the paths in warned must stand in the order the
    // parser reports them. Each warning has to begin with its path and a colon.
    struct Case {
        const char* name;
        const char* text;
        std::vector<std::string> warned;  // JSON paths named by the warnings
        std::function<void(const ClientConfig&)> check;
    };
    const std::vector<Case> cases = {
        {"empty object", "{}", {}, [](const ClientConfig& c) { EXPECT_EQ(c, ClientConfig{}); }},
        {"capitalised enum keeps the servers",
         R"({"theme_mode": "Dark", "terminal_font_size": 18,
             "servers": [{"id": "a", "name": "A", "host": "wss://a:1", "strict_tls": true}]})",
         {"theme_mode"},
         [](const ClientConfig& c) {
             // "Dark" is not accepted for theme_mode, which falls back to System, while the font
             // size and the server from the same text survive.
             EXPECT_EQ(c.theme_mode, ThemeModeConfig::System);
             EXPECT_EQ(c.terminal_font_size, 18);
             ASSERT_EQ(c.servers.size(), 1u);
             EXPECT_EQ(c.servers[0].host, "wss://a:1");
             EXPECT_TRUE(c.servers[0].strict_tls);
         }},
        {"one bad field of one server",
         R"({"servers": [{"id": "a", "strict_tls": "yes", "ca_pem": "PEM"}, 7, {"id": "b"}], "unknown": [1]})",
         {"servers[0].strict_tls", "servers[1]"},
         [](const ClientConfig& c) {
             // The number 7 is no server object and is dropped, so "b", third in the text, becomes
             // servers[1] in the result. The warning path servers[1] counts positions in the text
             // instead. The unknown key raises no warning.
             ASSERT_EQ(c.servers.size(), 2u);
             EXPECT_EQ(c.servers[0].id, "a");
             EXPECT_FALSE(c.servers[0].strict_tls);
             EXPECT_EQ(c.servers[0].ca_pem, "PEM");
             EXPECT_EQ(c.servers[1].id, "b");
         }},
        {"out of range and wrong types",
         R"({"terminal_font_size": 70000, "server_index": "1", "language": "De", "window_theme": "Cyber",
             "servers": {"id": "x"}, "linux_file_manager_context_menu": true})",
         {"terminal_font_size", "server_index", "servers"},
         [](const ClientConfig& c) {
             // 70000 and the string "1" give way to the defaults 14 and -1. The capitalised "De"
             // and "Cyber" are valid spellings for these two enums, unlike "Dark" for theme_mode,
             // so they bring no warning. An object in place of the servers array leaves the list
             // empty.
             EXPECT_EQ(c.terminal_font_size, 14);
             EXPECT_EQ(c.server_index, -1);
             EXPECT_EQ(c.language, LocaleConfig::De);
             EXPECT_EQ(c.window_theme, WindowThemeConfig::Cyber);
             EXPECT_TRUE(c.servers.empty());
             EXPECT_TRUE(c.linux_file_manager_context_menu);
         }},
        {"a key given twice keeps its first value",
         R"({"font": "A", "font": "B"})",
         {"font"},
         [](const ClientConfig& c) { EXPECT_EQ(c.font, "A"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_client_config(c.text);
        ASSERT_TRUE(parsed) << parsed.error();
        // Stops the test on a different count, which keeps the index in the loop below within both
        // vectors.
        ASSERT_EQ(parsed->warnings.size(), c.warned.size());
        for (std::size_t i = 0; i < c.warned.size(); ++i)
            EXPECT_TRUE(parsed->warnings[i].starts_with(c.warned[i] + ":")) << parsed->warnings[i];
        c.check(parsed->config);
    }
}

TEST(ClientConfig, UnparseableFileIsKeptBesideItBeforeAnyRewrite) {
    // Four ways to be unreadable: cut off, a top level that is no object, text after the object,
    // and an empty file. An empty file therefore gets a broken copy, while an absent one is simply
    // created.
    for (const char* text : {"{\"font\": \"A\",", "[1, 2]", "{} trailing", ""}) {
        SCOPED_TRACE(text);
        test::TempHome home;
        const auto path = home.config_dir() / "client.json";
        write_file(path, text);
        auto loaded = load_client_config();
        EXPECT_EQ(loaded.config, ClientConfig{});
        ASSERT_TRUE(loaded.broken_copy);
        EXPECT_TRUE(std::regex_match(loaded.broken_copy->filename().string(),
                                     std::regex(R"(client\.json\.broken-\d+)")));
        EXPECT_EQ(read_file(*loaded.broken_copy), text);
        EXPECT_EQ(test::mode_of(*loaded.broken_copy), 0600u);
        EXPECT_EQ(read_file(path), text);  // left in place until the next persist
    }
}

TEST(ClientConfig, SecretKeysAreStoredEncrypted) {
    test::PinnedMachineId machine;
    test::TempHome home;
    const auto path = home.config_dir() / "client.json";
    // An older file with a key in clear still loads; the next write encrypts it.
    write_file(
        path,
        R"({"servers": [{"id": "a", "secret_key": " plain-key-123 "}, {"id": "h", "secret_key": "sha256:ab"}]})");
    auto loaded = load_client_config();
    ASSERT_EQ(loaded.config.servers.size(), 2u);
    // Loading trims the blanks around the clear key.
    EXPECT_EQ(loaded.config.servers[0].secret_key, "plain-key-123");
    ASSERT_TRUE(persist_to_path(path, loaded.config));
    const std::string stored = read_file(path);
    // The clear key is gone from the file and an encrypted value stands in its place, while the
    // value with the sha256 prefix is written as it was. Loading again gives back the same
    // servers, so encryption does not show in the loaded struct.
    EXPECT_EQ(stored.find("plain-key-123"), std::string::npos);
    EXPECT_NE(stored.find("\"secret_key\": \"enc-v2:"), std::string::npos);
    EXPECT_NE(stored.find("\"secret_key\": \"sha256:ab\""), std::string::npos);
    EXPECT_EQ(load_client_config().config.servers, loaded.config.servers);

    // Without a machine key nothing is written rather than a key in clear.
    common::secrets::set_machine_id_source(
        []() -> expected<std::string, std::string> { return unexpected(std::string("no id")); });
    auto refused = persist_to_path(path, loaded.config);
    EXPECT_FALSE(refused);
    // The refused save leaves the earlier file untouched, byte for byte.
    EXPECT_EQ(read_file(path), stored);
}

// A machine without /etc/machine-id (its path points nowhere here): the per-user key file stands in,
// so a server's secret is saved encrypted and read back, and the file sits beside client.json.
TEST(ClientConfig, ASecretIsKeptWithoutAMachineId) {
    test::TempHome home;
    const auto hidden = (home.path() / "no-machine-id").string();
    // The call hands back the source it replaces, which the last line of the test reinstalls. The
    // checks in between are EXPECT and not ASSERT: an ASSERT would return early on failure and
    // leave this source in place for later tests.
    const auto previous = common::secrets::set_machine_id_source(
        [hidden] { return common::secrets::machine_identifier_from(hidden); });
    const auto path = home.config_dir() / "client.json";
    ClientConfig config;
    config.servers = {{.id = "a", .host = "wss://a:1", .secret_key = "abcdefghijkl"}};
    auto saved = persist_to_path(path, config);
    EXPECT_TRUE(saved) << saved.error();
    EXPECT_EQ(read_file(path).find("abcdefghijkl"), std::string::npos);
    EXPECT_EQ(load_client_config().config.servers, config.servers);
    EXPECT_TRUE(std::filesystem::is_regular_file(home.config_dir() / "machine-key"));
    common::secrets::set_machine_id_source(previous);
}

TEST(ClientConfig, AFailedWriteLeavesTheOldFileWhole) {
    test::TempHome home;
    const auto path = home.config_dir() / "client.json";
    ClientConfig old;
    old.font = "Old Font";
    ASSERT_TRUE(persist_to_path(path, old));
    const std::string before = read_file(path);
    ClientConfig changed;
    changed.font = "New Font";
    // The rename over the file fails after the new text was written beside it.
    auto failing_rename = [](const std::filesystem::path& target,
                             std::string_view text) -> expected<void, std::string> {
        // Stands in for the real writer: it creates a temporary file next to the target, removes
        // it again and reports an error without touching the target.
        auto temp = target;
        temp += ".tmp-test";
        write_file(temp, std::string(text));
        std::filesystem::remove(temp);
        return unexpected(std::string("Failed to rename: injected"));
    };
    auto result = persist_to_path(path, changed, failing_rename);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Failed to rename: injected");
    EXPECT_EQ(read_file(path), before);
    // One directory entry means that only client.json is left, with no temporary file beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.config_dir()), {}), 1);
}

TEST(ClientConfig, LocalServerEntry) {
    test::PinnedMachineId machine;
    // Encrypted once here and pasted into one of the rows below, where local_default has to
    // decrypt it under a fresh home. The pinned machine id keeps both steps on the same
    // identifier.
    auto encrypted = common::secrets::normalize_server_secret_key_for_storage("local-key-1234");
    ASSERT_TRUE(encrypted);
    struct Case {
        std::string server_json;
        ClientManagedServer expected;
    };
    // A missing or unparseable file gives the plain defaults. A relay_port of the wrong type
    // discards the whole server section, so the key "k" beside it is lost too. A blank name
    // becomes "Local", ids and clear keys are trimmed, and an encrypted value that cannot be
    // decrypted yields an empty key.
    const Case cases[] = {
        {"", {"local", "Local", "wss://localhost:7878", "", false, ""}},
        {"{not json", {"local", "Local", "wss://localhost:7878", "", false, ""}},
        {R"({"server": {"relay_port": "x", "secret_key": "k"}})",
         {"local", "Local", "wss://localhost:7878", "", false, ""}},
        {R"({"server": {"server_id": " srv-1 ", "name": "", "relay_port": 9000, "secret_key": "sha256:abcd"}, "mcp": {}})",
         {"srv-1", "Local", "wss://localhost:9000", "sha256:abcd", false, ""}},
        {R"({"server": {"relay_port": 7000, "secret_key": ")" + *encrypted + R"("}})",
         {"local", "Local", "wss://localhost:7000", "local-key-1234", false, ""}},
        {R"({"server": {"secret_key": "enc-v2:00:00"}})",
         {"local", "Local", "wss://localhost:7878", "", false, ""}},
        {R"({"server": {"secret_key": "  clear  "}})",
         {"local", "Local", "wss://localhost:7878", "clear", false, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server_json);
        test::TempHome home;
        // An empty text stands for the absent file, so nothing is written for it.
        if (!c.server_json.empty()) write_file(home.config_dir() / "server.json", c.server_json);
        EXPECT_EQ(ClientManagedServer::local_default(), c.expected);
    }
}

TEST(ClientConfig, LocalAddressMatches) {
    // Blanks, letter case, port and path do not matter, and a missing scheme or an empty address
    // still counts as local. The IPv6 loopback needs its brackets, https is not an accepted
    // scheme, and the host must match whole, so "localhost.example" fails.
    const std::pair<const char*, bool> cases[] = {
        {"  WSS://LocalHost:7878/  ", true},
        {"wss://[::1]:7878", true},
        {"127.0.0.1", true},
        {"", true},
        {"ws://localhost/x", true},
        {"::1", false},
        {"wss://192.168.1.5:7878", false},
        {"wss://localhost.example:1", false},
        {"https://localhost", false},
    };
    for (const auto& [address, local] : cases)
        EXPECT_EQ(local_address_matches(address), local) << address;
    // The value is trimmed before the test for emptiness, so blanks alone select the fallback.
    EXPECT_EQ(non_empty_or("  x ", "f"), "x");
    EXPECT_EQ(non_empty_or(" \t", "f"), "f");
}

TEST(ClientConfig, LanguageOfTheSystemLocale) {
    using L = i18n::Locale;
    // For Chinese, the script or the region decides: zh_Hant and zh_HK give the traditional
    // variant, zh_Hans the simplified one. Encoding and "@" suffixes are ignored, and a language
    // without a translation, such as fi_FI, falls back to English.
    const std::pair<const char*, L> cases[] = {
        {"zh_TW.UTF-8", L::ZhTw}, {"zh_CN.UTF-8", L::ZhCn}, {"zh_Hant_TW", L::ZhTw}, {"zh-Hans-CN", L::ZhCn},
        {"zh_HK", L::ZhTw},       {"pt_BR", L::Pt},         {"fi_FI", L::En},        {"C", L::En},
        {"POSIX", L::En},         {"de_DE@euro", L::De},    {" AR_EG ", L::Ar},      {"", L::En},
    };
    for (const auto& [id, locale] : cases)
        EXPECT_EQ(locale_from_identifier(id), locale) << id;

    // An empty LC_ALL is skipped, then LC_MESSAGES wins over LANG, which gives Japanese here. A
    // language set in the configuration ignores all three variables.
    testing::ScopedEnv all("LC_ALL", "");
    testing::ScopedEnv messages("LC_MESSAGES", "ja_JP.UTF-8");
    testing::ScopedEnv lang("LANG", "de_DE.UTF-8");
    EXPECT_EQ(locale_from_config(LocaleConfig::System), L::Ja);
    EXPECT_EQ(locale_from_config(LocaleConfig::Uk), L::Uk);
    EXPECT_EQ(locale_to_config(L::ZhTw), LocaleConfig::ZhTw);
    // These override variables that are already overridden above. Scoped objects end in reverse
    // order, so the earlier values come back first and the original ones last.
    testing::ScopedEnv no_messages("LC_MESSAGES", std::nullopt);
    testing::ScopedEnv no_lang("LANG", std::nullopt);
    EXPECT_EQ(locale_from_config(LocaleConfig::System), L::En);
}

TEST(ClientConfig, HomeFolder) {
    testing::ScopedEnv profile("USERPROFILE", "");
    testing::ScopedEnv home("HOME", "/home/a");
    EXPECT_EQ(*user_home_dir(), "/home/a");  // an empty USERPROFILE falls back here
    testing::ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(user_home_dir().error(), "unable to determine user home directory");
    testing::ScopedEnv no_override("TERMINAL_CLIENT_CONFIG_FILE", std::nullopt);
    // With no override and no home folder there is nothing to build a path from, so the lookup
    // reports an error.
    EXPECT_FALSE(config_file_path());
}

}  // namespace
}  // namespace quarn::app

namespace quarn::app {
namespace {

// The key that quarn-server itself stores (encrypted for this user and machine) opens the local entry.
TEST(ClientConfig, LocalEntryReadsTheKeyTheServerStored) {
    test::TempHome home;
    // The server runs as a separate process and creates server.json in the temporary home, so this
    // must come before the file is read.
    auto set = quarn::test::run_process({QUARN_SERVER_BIN, "--set-secret-key", "abcdefghijkl"});
    ASSERT_EQ(set.exit_code, 0) << set.err;
    const auto path = home.config_dir() / "server.json";
    std::string text = test::read_file(path);
    ASSERT_NE(text.find("\"secret_key\": \"enc-v2:"), std::string::npos);
    const auto port_at = text.find("\"relay_port\": 7878");
    ASSERT_NE(port_at, std::string::npos);
    // 18 is the length of the text being replaced, quotes and blank included. Only the port
    // changes, so the encrypted key stays exactly as the server wrote it, and the new number
    // proves that the entry comes from this file and not from the default 7878.
    text.replace(port_at, 18, "\"relay_port\": 41234");
    test::write_file(path, text);

    auto entry = ClientManagedServer::local_default();
    EXPECT_EQ(entry.host, "wss://localhost:41234");
    EXPECT_EQ(entry.secret_key, "abcdefghijkl");
    EXPECT_NE(entry.id.find('-'), std::string::npos);  // the server's own id
}

}  // namespace
}  // namespace quarn::app
