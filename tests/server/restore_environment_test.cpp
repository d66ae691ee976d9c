// Many tests point HOME, PATH or SHELL somewhere of their own; one that fails before it puts them
// back would send every later test in the binary to a deleted folder. Each test ends with the
// environment and working folder it started with.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

extern char** environ;

namespace {

std::map<std::string, std::string> environment() {
    std::map<std::string, std::string> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const auto eq = text.find('=');
        if (eq != std::string::npos) out.emplace(text.substr(0, eq), text.substr(eq + 1));
    }
    return out;
}

class RestoreEnvironment : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override {
        saved_ = environment();
        std::error_code ec;
        cwd_ = std::filesystem::current_path(ec);
    }

    void OnTestEnd(const testing::TestInfo&) override {
        const auto now = environment();
        for (const auto& [name, value] : now)
            if (!saved_.contains(name)) ::unsetenv(name.c_str());
        for (const auto& [name, value] : saved_) {
            const auto it = now.find(name);
            if (it == now.end() || it->second != value) ::setenv(name.c_str(), value.c_str(), 1);
        }
        std::error_code ec;
        if (!cwd_.empty() && std::filesystem::current_path(ec) != cwd_)
            std::filesystem::current_path(cwd_, ec);
    }

    std::map<std::string, std::string> saved_;
    std::filesystem::path cwd_;
};

const bool registered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new RestoreEnvironment);
    return true;
}();

}  // namespace
