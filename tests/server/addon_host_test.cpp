// The addon registry: built-ins, the reload of the addons folder, uploads through install_zip (packages
// built with Python's zipfile), deletion and source overrides.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <iterator>

#include "addon_test_support.hpp"
#include "process_fixtures/support.hpp"
#include "server/addon/host.hpp"
#include "server/addon/zip.hpp"

namespace addon = quarn::server::addon;
using quarn::test::TempHome;
using quarn::test::write_file;

namespace {

// Binary mode keeps the archive's bytes as they are. A file that cannot be opened gives an empty
// vector instead of an error.
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads the exact bytes, so the comparisons below include line ends. A missing file reads as an
// empty string, so absence is checked with exists() instead.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A template for manifest(), which fills in the "%s" by text replacement and not through printf.
// It holds the fields an upload's manifest needs, so a test can spoil one thing at a time.
constexpr const char* kManifest =
    R"({"id": "%s", "name": "N", "description": "d", "author": "a", "email": "e",
"date": "2025-05-01", "type": "llm"})";

// Replaces the two characters of "%s" with the id. The id is not escaped, so it must be plain text
// that can stand inside a JSON string.
std::string manifest(const std::string& id) {
    std::string text = kManifest;
    text.replace(text.find("%s"), 2, id);
    return text;
}

}  // namespace

TEST(AddonHost, BuiltinsAreRegisteredInOrder) {
    // The capture must exist before the host, because the registration messages are logged while
    // with_dir builds it.
    quarn::test::LogCapture capture;
    auto host = addon::AddonHost::with_dir(std::nullopt);
    auto all = host->instances();
    ASSERT_EQ(all.size(), 11u);
    EXPECT_TRUE(capture.contains("AddonHost ready with 11 builtin addon(s)"));
    EXPECT_TRUE(capture.contains("AddonHost reloaded: 11 addon(s) live"));
    // The position is kept from one id to the next, so each search starts just after the line that
    // matched the previous id. An id logged too early is therefore not found, which checks the
    // order as well as the presence.
    std::size_t at = 0;
    for (const auto id : addon::kBuiltinAddonIds) {
        // The comma after the id keeps an id from matching a longer one that begins with the same
        // letters.
        const std::string needle = "Registering builtin addon: id=" + std::string(id) + ",";
        bool found = false;
        auto lines = capture.lines();
        for (; at < lines.size() && !found; ++at)
            found = lines[at].find(needle) != std::string::npos;
        EXPECT_TRUE(found) << id << " not registered in order";
        auto instance = host->get_instance(std::string(id));
        ASSERT_TRUE(instance) << id;
        EXPECT_TRUE(instance->builtin);
        EXPECT_FALSE(instance->modified);
        EXPECT_EQ(instance->manifest.author, "Ostrel Terminal");
    }
    EXPECT_TRUE(
        capture.contains("Registering builtin addon: id=openai-llm, name=OpenAI Compatible LLM, type=llm"));
    EXPECT_TRUE(capture.contains(
        "Addon 'openai-llm' config fields: api_key (Password), base_url (Text), model (Text), "
        "extra_body (Textarea), temperature (Number)"));
    EXPECT_EQ(host->config_field_default("openai-llm"), "60");
    EXPECT_EQ(host->config_field_default("easyeda"), "120");
    // An addon without this default and an addon that does not exist give the same empty answer;
    // the caller cannot tell them apart here.
    EXPECT_EQ(host->config_field_default("cloudflare-ddns"), std::nullopt);
    EXPECT_EQ(host->config_field_default("missing"), std::nullopt);
    EXPECT_NE(host->get_source("openai-llm")->find("function chat_completion"), std::string::npos);
    EXPECT_EQ(host->require_dir().error(), "no addons directory configured");
    // The bytes are empty too, yet the error is about the folder: it is checked before the archive
    // is read.
    EXPECT_EQ(host->install_zip({}).error(), "no addons directory configured");
}

TEST(AddonHost, AddonsFolderFromTheEnvironment) {
    TempHome home;
    EXPECT_EQ(addon::default_addons_dir(), home.addons());
    ::setenv("USERPROFILE", "/profile", 1);
    // USERPROFILE wins over the home directory that TempHome provides. The variable belongs to the
    // whole process, so it is removed again at the end for the tests that follow.
    EXPECT_EQ(addon::default_addons_dir(), std::filesystem::path("/profile/.ostrelterminal/addons"));
    ::setenv("USERPROFILE", "", 1);  // an empty USERPROFILE is not passed over for HOME
    EXPECT_EQ(addon::default_addons_dir(), std::nullopt);
    ::unsetenv("USERPROFILE");
}

TEST(AddonHost, ReloadOfTheAddonsFolder) {
    TempHome home;
    quarn::test::LogCapture capture;
    // A folder that does not exist: the built-ins only, without a warning.
    auto host = addon::AddonHost::with_dir(home.addons());
    EXPECT_EQ(host->instances().size(), 11u);

    // The host already exists when these files are written, so they take effect only at the
    // reload() below. Each rejected group is spoiled in one way, so that its message names that
    // reason.
    const auto dir = home.addons();
    write_file(dir / "foo.json", manifest("foo"));       // no foo.js
    write_file(dir / "mismatch.json", manifest("bar"));  // id differs from the stem
    write_file(dir / "mismatch.js", "1");
    // The id matches the stem, which leaves the missing fields as the ground for rejection; the
    // message names the first one, `name`.
    write_file(dir / "broken.json", "{\"id\": \"broken\"}");  // fields missing
    write_file(dir / "broken.js", "1");
    write_file(dir / "codex.js", "// my codex\n");       // a built-in's override
    write_file(dir / "codex.json", manifest("codex"));   // ignored
    write_file(dir / "other.js", "// names nothing\n");  // ignored silently
    write_file(dir / "good.json", manifest("good"));
    write_file(dir / "good.js", "function chat_completion() { return '{}'; }");
    write_file(dir / "README.md", "ignored");
    host->reload();

    EXPECT_TRUE(capture.contains("Skipping uploaded addon 'foo': manifest present but no matching .js"));
    EXPECT_TRUE(capture.contains(
        "Uploaded addon 'mismatch' ignored: manifest id 'bar' does not match filename stem"));
    EXPECT_TRUE(
        capture.contains("Skipping uploaded addon 'broken': invalid manifest JSON: missing field `name`"));
    // A manifest beside a built-in's override is passed over without a message, while the script
    // next to it is still used.
    EXPECT_FALSE(capture.contains("uploaded addon 'codex'"));
    // This searches each captured line for the bare word, so no message at all may contain
    // "other".
    EXPECT_FALSE(capture.contains("other"));
    // 12 is the 11 built-ins plus "good". The codex override replaces a source and adds no addon.
    EXPECT_TRUE(capture.contains("AddonHost reloaded: 12 addon(s) live"));
    // "bar" is in the list because the mismatched manifest must not be registered under its inner
    // id either.
    for (const char* absent : {"foo", "bar", "mismatch", "broken", "other"})
        EXPECT_FALSE(host->get_instance(absent)) << absent;
    auto codex = host->get_instance("codex");
    ASSERT_TRUE(codex);
    EXPECT_TRUE(codex->builtin);
    EXPECT_TRUE(codex->modified);
    EXPECT_EQ(codex->source, "// my codex\n");
    EXPECT_EQ(codex->manifest.name, "Codex");  // the built-in manifest stays
    auto good = host->get_instance("good");
    ASSERT_TRUE(good);
    EXPECT_FALSE(good->builtin);
    // modified marks a built-in whose script was replaced; an upload has no built-in source to
    // differ from.
    EXPECT_FALSE(good->modified);
}

TEST(AddonHost, UploadsThroughInstallZip) {
    TempHome home;
    const auto zips = home.path() / "zips";
    auto made = quarn::test::run_process(
        {"python3", (quarn::test::kAddonFixtures / "make_zips.py").string(), zips.string()});
    // The rest of the test reads the archives this script writes, so it stops here if they could
    // not be made.
    ASSERT_EQ(made.exit_code, 0) << made.err;
    auto host = addon::AddonHost::with_dir(home.addons());

    // The outcome is compared in full when it is an id, but only as a beginning when it is an
    // error, since some errors go on with the text of a parser or the zip reader.
    struct Case {
        const char* zip;
        std::string outcome;  // the installed id, or the error's start
    };
    // id_64 and id_65 sit on both sides of the length limit. Capitals are accepted in an id, as in
    // Tool_Mixed-1, but not in a type, as 'LLM' shows. nested_only and nested_source expect the
    // same errors as archives that lack the file.
    const Case cases[] = {
        {"good", "tool"},
        {"nested_only", "zip must contain a .json manifest"},
        {"nested_source", "zip must contain a .js source file"},
        {"no_source", "zip must contain a .js source file"},
        {"case_mixed", "Tool_Mixed-1"},
        {"two_manifests", "first"},
        {"different_stems", "zip manifest ('one.json') and source ('two.js') must share the same basename"},
        {"bad_json", "manifest is not valid JSON: "},
        {"bad_field_type", "manifest is not valid JSON: unknown variant `Text`"},
        {"id_64", std::string(64, 'a')},
        {"id_65", "addon id cannot exceed 64 characters"},
        {"id_empty", "addon id cannot be empty"},
        {"id_dot", "addon id 'my.addon' must contain only a-z, 0-9, '-' or '_'"},
        {"id_traversal", "addon id '../evil' must contain only a-z, 0-9, '-' or '_'"},
        {"type_tool",
         "unsupported addon type 'tool'; expected one of: app, llm, asr, stt, voice, ddns, dns, mcp"},
        {"type_case", "unsupported addon type 'LLM'"},
        {"bad_utf8", "failed to read source bytes: "},
        {"crc_error", "failed to read source bytes: CRC error"},
        {"bomb", "failed to read source bytes: entry too large"},
        {"not_zip", "invalid zip archive: "},
    };
    for (const auto& c : cases) {
        // ru_maxrss is the peak of the whole process, in KiB on Linux, and never falls. The
        // difference is thus the growth this one package caused, and 48 * 1024 allows 48 MiB.
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        auto installed = host->install_zip(read_bytes(zips / (std::string(c.zip) + ".zip")));
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        // Nothing inflates beyond the entry bound (the bomb would take 256 MiB).
        EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 48 * 1024) << c.zip;
        // No case says whether it should succeed. A package accepted by mistake fails because its
        // id is compared with the error text, and one refused by mistake fails because its error
        // does not start with the id.
        if (installed) {
            EXPECT_EQ(installed->id, c.outcome) << c.zip;
            EXPECT_TRUE(host->get_instance(installed->id)) << c.zip;
        } else {
            EXPECT_TRUE(installed.error().starts_with(c.outcome)) << c.zip << ": " << installed.error();
        }
    }
    // The id '../evil' joined to the addons folder would name a file one level up, which is this
    // path. Its absence shows that the refusal came before any write.
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".ostrelterminal" / "evil.json"));

    // The manifest is written back pretty, with every key; the instance is live at once.
    EXPECT_EQ(read_text(home.addons() / "tool.json"), R"({
  "id": "tool",
  "name": "Tool",
  "description": "d",
  "author": "a",
  "email": "e",
  "date": "2025-05-01",
  "type": "llm",
  "config_fields": [
    {
      "key": "timeout",
      "label": "T",
      "field_type": "text",
      "required": false,
      "default_value": "9",
      "description": null
    }
  ]
})");
    EXPECT_EQ(host->config_field_default("tool"), "9");
    // The reload reads back what install_zip wrote, so the saved manifest and its file name must
    // satisfy the same checks as files put there by hand.
    host->reload();
    EXPECT_TRUE(host->get_instance("tool"));
    EXPECT_TRUE(host->get_instance("Tool_Mixed-1"));
}

TEST(AddonHost, UploadsUnderABuiltinIdAreRefused) {
    // Such a package would run with the built-in's stored settings and, after a restart, stay as the
    // built-in's script: refused before anything is written.
    TempHome home;
    const auto zips = home.path() / "zips";
    ASSERT_EQ(quarn::test::run_process(
                  {"python3", (quarn::test::kAddonFixtures / "make_zips.py").string(), zips.string()})
                  .exit_code,
              0);
    auto host = addon::AddonHost::with_dir(home.addons());
    auto installed = host->install_zip(read_bytes(zips / "builtin_id.zip"));
    // The next line reads the error, which is there only when the install failed, so the test must
    // stop here otherwise.
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(),
              "addon id 'codex' belongs to a built-in addon; a package must use another id");
    EXPECT_FALSE(std::filesystem::exists(home.addons() / "codex.js"));
    EXPECT_FALSE(std::filesystem::exists(home.addons() / "codex.json"));
    auto live = host->get_instance("codex");
    EXPECT_TRUE(live->builtin);
    EXPECT_FALSE(live->modified);
    // Asks the validator directly about each built-in id, since the archive covers codex alone.
    // The type is an accepted one, so it cannot be the ground for refusal. The local variable
    // hides the manifest() helper inside this loop.
    for (const auto id : addon::kBuiltinAddonIds) {
        addon::AddonManifest manifest;
        manifest.id = std::string(id);
        manifest.type = "llm";
        EXPECT_FALSE(addon::validate_upload(manifest)) << id;
    }
}

TEST(AddonHost, DeleteOverrideAndReset) {
    TempHome home;
    quarn::test::LogCapture capture;
    auto host = addon::AddonHost::with_dir(home.addons());
    // A copy taken before the override, for comparison after the reset.
    const auto pristine = *host->get_source("openai-llm");

    EXPECT_EQ(host->delete_addon("nothing").error(), "addon not found: nothing");
    EXPECT_EQ(host->delete_addon("codex").error(), "cannot delete builtin addon: codex");
    EXPECT_EQ(host->save_source_override("nothing", "x").error(), "addon not found: nothing");
    // "good" is not registered yet at this point. An unknown id gets the same "non-builtin"
    // message as an upload would, unlike the two calls above that answer "addon not found".
    EXPECT_EQ(host->reset_source_override("good").error(), "cannot reset non-builtin addon: good");

    // The 8 bytes in the log are the seven characters of "// mine" and the newline.
    ASSERT_TRUE(host->save_source_override("openai-llm", "// mine\n"));
    EXPECT_TRUE(capture.contains("Addon 'openai-llm' source override saved (8 bytes)"));
    // The live instance changes at once, without a reload.
    auto overridden = host->get_instance("openai-llm");
    EXPECT_TRUE(overridden->modified);
    EXPECT_EQ(overridden->source, "// mine\n");
    EXPECT_EQ(read_text(home.addons() / "openai-llm.js"), "// mine\n");
    // A second host on the same folder stands for a restart: it knows of the override only through
    // the file.
    EXPECT_TRUE(addon::AddonHost::with_dir(home.addons())->get_instance("openai-llm")->modified);

    ASSERT_TRUE(host->reset_source_override("openai-llm"));
    // The reset removes the file and also puts the built-in source back into the live instance.
    EXPECT_FALSE(std::filesystem::exists(home.addons() / "openai-llm.js"));
    EXPECT_EQ(*host->get_source("openai-llm"), pristine);
    EXPECT_FALSE(host->get_instance("openai-llm")->modified);
    EXPECT_TRUE(host->reset_source_override("openai-llm"));  // nothing to remove is fine

    write_file(home.addons() / "good.json", manifest("good"));
    write_file(home.addons() / "good.js", "1");
    // Files written past the host are unknown to it until a reload, and save_source_override
    // refuses an unknown id.
    host->reload();
    ASSERT_TRUE(host->save_source_override("good", "2"));
    EXPECT_FALSE(host->get_instance("good")->modified);  // an upload rewrites its own source
    // Deleting takes away the live instance and both files; a file left behind would be seen again
    // at the next reload.
    ASSERT_TRUE(host->delete_addon("good"));
    EXPECT_TRUE(capture.contains("Addon 'good' deleted"));
    EXPECT_FALSE(host->get_instance("good"));
    EXPECT_FALSE(std::filesystem::exists(home.addons() / "good.json"));
    EXPECT_FALSE(std::filesystem::exists(home.addons() / "good.js"));
}

TEST(AddonHost, FileStems) {
    // Only the last extension is cut, whatever its case, so "a.b.js" keeps "a.b". A name whose
    // only dot comes first has no extension and stays whole, and an empty name has no stem.
    EXPECT_EQ(addon::file_stem("Tool.JSON"), "Tool");
    EXPECT_EQ(addon::file_stem("a.b.js"), "a.b");
    EXPECT_EQ(addon::file_stem(".js"), ".js");
    EXPECT_EQ(addon::file_stem(""), std::nullopt);
}
