#pragma once
// Fixtures of the application tests: a temporary HOME, a pinned machine identifier, small file helpers.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "common/scoped_env.hpp"
#include "common/secrets/secrets.hpp"
#include "common/test_process.hpp"

namespace quarn::app::test {

// A fresh HOME for one test, without USERPROFILE or a client.json override.
class TempHome {
public:
    TempHome() = default;
    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path config_dir() const { return dir_.path() / ".ostrelterminal"; }

private:
    quarn::test::TempDir dir_;
    quarn::testing::ScopedEnv home_{"HOME", dir_.path().string()};
    quarn::testing::ScopedEnv profile_{"USERPROFILE", std::nullopt};
    quarn::testing::ScopedEnv config_{"TERMINAL_CLIENT_CONFIG_FILE", std::nullopt};
};

// Keys are encrypted for this identifier during the test, whatever the machine.
class PinnedMachineId {
public:
    explicit PinnedMachineId(std::string id = "quarn-test-machine") {
        previous_ = common::secrets::set_machine_id_source(
            [id]() -> expected<std::string, std::string> { return id; });
    }
    ~PinnedMachineId() { common::secrets::set_machine_id_source(std::move(previous_)); }

private:
    common::secrets::MachineIdSource previous_;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

}  // namespace quarn::app::test
