#pragma once
// Helpers of the addon tests: a private home (HOME and the addons folder), the fake model server of
// addon_fixtures/fake_model.py as a child process, and requests to steer and read it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/test_process.hpp"
#include "server/addon/http_client.hpp"

namespace quarn::test {

inline const std::filesystem::path kAddonFixtures =
    std::filesystem::path(QUARN_SOURCE_DIR) / "tests/server/addon_fixtures";

// A temporary HOME (USERPROFILE unset) removed again at the end.
class TempHome {
public:
    TempHome() {
        char pattern[] = "/tmp/quarn-addon-test-XXXXXX";
        path_ = ::mkdtemp(pattern);
        ::setenv("HOME", path_.c_str(), 1);
        ::unsetenv("USERPROFILE");
    }
    ~TempHome() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path addons() const { return path_ / ".ostrelterminal" / "addons"; }
    std::filesystem::path stats_db() const { return path_ / ".ostrelterminal" / "llm_stats.sqlite"; }

private:
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The fake model server on `host`, killed with the object.
class FakeModel {
public:
    explicit FakeModel(const std::string& host = "127.0.0.1")
        : host_(host), process_({"python3", (kAddonFixtures / "fake_model.py").string(), "--host", host}) {
        auto line = process_.wait_for_line("fake model listening on ");
        if (!line) throw std::runtime_error("the fake model did not start: " + process_.transcript());
        port_ = std::stoi(line->substr(line->rfind(' ') + 1));
    }
    std::string url(const std::string& path = "") const {
        return "http://" + host_ + ":" + std::to_string(port_) + path;
    }
    int port() const { return port_; }

    void respond(const std::string& body, int status = 200) {
        boost::json::object answer{{"body", body}, {"status", status}};
        control("/__respond", boost::json::serialize(answer));
    }
    void respond_size(std::size_t size) { control("/__respond", "{\"size\": " + std::to_string(size) + "}"); }
    boost::json::array requests() {
        return boost::json::parse(control("/__requests", std::nullopt)).as_array();
    }

private:
    std::string control(const std::string& path, std::optional<std::string> body) {
        server::addon::AddonHttpRequest request;
        request.method = body ? "POST" : "GET";
        request.url = url(path);
        request.body = std::move(body);
        // Never through a proxy that a test sets up.
        auto response =
            server::addon::send_with(*server::addon::client_for(common::ResolvedProxy::none()), request);
        if (!response) throw std::runtime_error(response.error().text);
        return response->body;
    }

    std::string host_;
    ChildProcess process_;
    int port_ = 0;
};

}  // namespace quarn::test
