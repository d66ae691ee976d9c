// Speech models recognised in a models folder by their files, and the scan the Web UI lists.

#include "server/web/api/voice_models.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "common/async/runtime.hpp"

namespace quarn::server::web::api {
namespace {

namespace fs = std::filesystem;

// Each test writes a small tree of model folders to disk, runs discovery, path resolution or the
// HTTP listing on it, and compares the resulting ids and paths. The fixture owns the temporary
// root, which is created before each test and removed after it, so no test sees another's folders.
class VoiceModelsTest : public ::testing::Test {
protected:
    // The process id keeps test processes running at the same time out of each other's folders.
    // Tests in one process reuse the same path.
    fs::path root = fs::temp_directory_path() / ("quarn-voice-models-" + std::to_string(::getpid()));

    void SetUp() override { fs::create_directories(root); }
    void TearDown() override { fs::remove_all(root); }

    // Parent folders come first because an ofstream does not create them and would fail silently.
    // The default text leaves an empty file, enough where only its presence matters.
    void put(const std::string& relative, const std::string& text = "") {
        fs::create_directories((root / relative).parent_path());
        std::ofstream(root / relative) << text;
    }
};

TEST_F(VoiceModelsTest, FoldersAreRecognisedByTheirFiles) {
    // 18 encoder layers give the 0.6b id and 8 bits the -8bit suffix. Here the audio settings sit
    // under thinker_config, while e/big has them at the top level and its bits in a separate file.
    const std::string qwen = R"({"thinker_config":{"audio_config":{"encoder_layers":18},"text_config":{}}, )"
                             R"("quantization":{"bits":8}})";
    put("a/qwen/config.json", qwen);
    put("a/qwen/model.safetensors");
    put("a/qwen/inner/config.json",
        R"({"architectures":["ParakeetForTDT"]})");  // inside a model: not searched
    put("b/deep/fun/config.yaml", "use_low_frame_rate: true\n");
    put("b/deep/fun/model.pt");
    put("c/parakeet/config.json", R"({"architectures":["ParakeetForTDT"]})");
    put("d/mlt/config.json", R"({"model_type":"funasr","quantization_config":{"bits":4}})");
    put("d/mlt/README.md", "# Fun-ASR-MLT-Nano-2512");
    put("e/big/config.json", R"({"audio_config":{"encoder_layers":24},"text_config":{}})");
    put("e/big/quantization_config.json", R"({"bits":4})");
    // 12 layers match neither size used above, so this folder must be absent from the result.
    put("f/unknown/config.json", R"({"audio_config":{"encoder_layers":12},"text_config":{}})");
    put("g/funasr-no-bits/config.json", R"({"model_type":"funasr"})");
    fs::create_directories(root / "links");
    // The link reaches a model that is also found directly; the result must keep the real path.
    fs::create_directory_symlink(root / "c/parakeet", root / "links/parakeet");

    // Discovery does not require weights: c, d and e have none and are still expected.
    const auto found = discover_models(root);
    const std::map<std::string, fs::path> expected = {
        {"qwen3-asr-0.6b-8bit", root / "a/qwen"},      {"fun-asr-nano-2512", root / "b/deep/fun"},
        {"parakeet-tdt-0.6b-v3", root / "c/parakeet"}, {"fun-asr-mlt-nano-2512-4bit", root / "d/mlt"},
        {"qwen3-asr-1.7b-4bit", root / "e/big"},
    };
    EXPECT_EQ(found, expected);
    EXPECT_EQ(resolve_case_insensitive(root / "A/QWEN"), root / "a/qwen");
    EXPECT_EQ(resolve_case_insensitive(root / "A/none"), std::nullopt);
    // Only the 4-bit variant was found, so the plain id gets a new folder under the root.
    EXPECT_EQ(model_destination(root, "qwen3-asr-1.7b", found), root / "qwen3-asr-1.7b");
}

TEST_F(VoiceModelsTest, TheModelPathIsResolvedByWeightsThenCaseThenModelId) {
    put("tiny/model.pt");
    put("small/config.json");  // no weights
    put("nested/deep/config.json", R"({"audio_config":{"encoder_layers":24},"text_config":{}})");
    put("nested/deep/model.safetensors");
    const std::string models = root.string();
    const struct {
        std::string relative;
        std::string expected;
    } cases[] = {
        {" tiny ", models + "/tiny"},
        {"TINY", models + "/tiny"},                   // a case-insensitive match with weights
        {"qwen3-asr-1.7b", models + "/nested/deep"},  // a model id: the discovered folder
        {"small", models + "/small"},                 // nothing better: the joined folder
        {"  ", models},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve_model_path(models, c.relative), c.expected) << c.relative;
    // An empty models folder gives an empty path, even with a relative name.
    EXPECT_EQ(resolve_model_path("", "tiny"), "");
}

TEST_F(VoiceModelsTest, TheScanListsTheCatalogueWithWhatIsComplete) {
    put("qwen3-asr-0.6b/config.json", R"({"audio_config":{"encoder_layers":18},"text_config":{}})");
    put("qwen3-asr-0.6b/model.safetensors");
    put("Qwen3-ASR-1.7B/config.json", R"({"audio_config":{"encoder_layers":24},"text_config":{}})");
    put("Qwen3-ASR-1.7B/model.safetensors");
    put("Qwen3-ASR-1.7B/downloading");                                // still arriving
    put("parakeet/config.json", R"({"model_type":"parakeet_tdt"})");  // no weights

    common::async::Runtime runtime{common::async::Runtime::Options{.worker_threads = 1}};
    const WebHandles handles;
    HttpRequest request{"GET", "/api/voice/models?directory=" + root.string(), {}, "", false};
    auto result = runtime.block_on(route_request(request, handles));
    ASSERT_TRUE(result) << result.error().to_string();
    const std::string& body = result->body;
    // The match includes key order and indentation. In the unavailable rows below, the newline
    // straight after false shows that no path follows.
    EXPECT_NE(body.find("\"id\": \"qwen3-asr-0.6b\",\n      \"available\": true,\n      \"path\": \"" +
                        (root / "qwen3-asr-0.6b").string() + "\""),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("\"id\": \"qwen3-asr-1.7b\",\n      \"available\": false\n"), std::string::npos)
        << body;
    EXPECT_NE(body.find("\"id\": \"parakeet-tdt-0.6b-v3\",\n      \"available\": false\n"), std::string::npos)
        << body;
    // Counting the quoted key proves that every catalogue entry is listed, including those with no
    // folder on disk.
    std::size_t rows = 0;
    for (std::size_t at = body.find("\"id\""); at != std::string::npos; at = body.find("\"id\"", at + 1))
        ++rows;
    EXPECT_EQ(rows, kVoiceModels.size());
}

}  // namespace
}  // namespace quarn::server::web::api
