// A model folder's config.json (a downloaded file) read by the speech-model recognition: the input is
// the file's text, the first byte picks which companions lie beside it. Beyond not crashing: a folder is
// recognised as at most one model, and only as one of the catalogue.

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "server/web/api/voice_models.hpp"

namespace fs = std::filesystem;
namespace api = quarn::server::web::api;

namespace {

fs::path folder;

void write(const fs::path& file, const char* data, std::size_t size) {
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(data, static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/quarn-voice-model-fuzz-XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    folder = pattern;
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(folder, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t choice = data[0];
    const char* text = reinterpret_cast<const char*>(data + 1);
    std::error_code ec;
    for (const char* name : {"quantization_config.json", "README.md", "model.safetensors"})
        fs::remove(folder / name, ec);
    write(folder / "config.json", text, size - 1);
    if (choice & 1)
        write(folder / "quantization_config.json", choice & 2 ? R"({"bits":8})" : R"({"bits":4})", 10);
    if (choice & 4) write(folder / "README.md", "Fun-ASR-Nano", 12);
    if (choice & 8) write(folder / "model.safetensors", "", 0);

    const auto found = api::discover_models(folder);
    if (found.size() > 1) std::abort();
    for (const auto& [id, where] : found) {
        if (where != folder) std::abort();
        if (std::none_of(api::kVoiceModels.begin(), api::kVoiceModels.end(),
                         [&](const api::VoiceModel& model) { return model.id == id; }))
            std::abort();
    }
    return 0;
}
