// Feeds arbitrary server.json documents to the loader the server starts with: read, brought up to date
// (legacy keys moved, missing ids and secrets generated), validated and written back. Beyond not
// crashing: whatever loads loads again from the file it wrote, and that second load changes nothing
// (the live copy holds addon secrets in clear only until the next start, so files are compared).

#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/secrets/secrets.hpp"
#include "server/config/store.hpp"

namespace config = quarn::server::config;

namespace {

std::filesystem::path folder;

std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Secrets are protected with keys derived from the machine identifier: a fixed one for this run.
    quarn::common::secrets::set_machine_id_source([] { return quarn::expected<std::string, std::string>("fuzz"); });
    char pattern[] = "/tmp/quarn-config-fuzz-XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    folder = pattern;
    ::setenv("HOME", pattern, 1);
    ::unsetenv("USERPROFILE");
    spdlog::set_level(spdlog::level::off);
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = folder / "server.json";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    if (!config::ConfigManager::load_from_path_blocking(path)) return 0;
    const std::string written = read(path);
    // The next start reads what this one wrote and has nothing left to bring up to date.
    if (!config::ConfigManager::load_from_path_blocking(path) || read(path) != written) std::abort();
    return 0;
}
