/*
 * Gives a test a temporary folder with a JSON board list and a report log, and points the fake HID
 * library at both through environment variables. A test constructs the object, sets the boards,
 * runs the bridge code and then queries the log by serial. Each query parses the log again, so it
 * covers everything logged so far. The variables belong to the whole process, so the object
 * constructed last decides which files are used.
 */
#pragma once
// The fake hidapi's board file and report log in a private folder, for one test.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quarn::bridge::testing {

// One 'W' line of the log: kind, time, serial, then the data as hex digits.
struct LoggedReport {
    std::uint64_t ns = 0;
    std::string sn;
    std::vector<std::uint8_t> bytes;
};

// One 'R' line of the log; here bytes is a number, not the data.
struct LoggedRead {
    std::uint64_t ns = 0;
    std::string sn;
    int timeout_ms = 0;
    int bytes = 0;
};

class FakeBoards {
public:
    FakeBoards() {
        // The program links the fake ahead of the system's library; a build that lost that order would
        // talk to real devices.
        if (!dlsym(RTLD_DEFAULT, "quarn_fake_hidapi"))
            throw std::runtime_error("the fake hidapi is not loaded");
        // A writable array, because mkdtemp replaces the X's in place.
        char name[] = "/tmp/quarn-bridge-test-XXXXXX";
        dir_ = mkdtemp(name);
        devices_ = dir_ / "devices.json";
        log_ = dir_ / "reports.log";
        setenv("QUARN_FAKE_HID_DEVICES", devices_.c_str(), 1);
        setenv("QUARN_FAKE_HID_LOG", log_.c_str(), 1);
        set("[]");
    }
    ~FakeBoards() { std::filesystem::remove_all(dir_); }

    // Replaces the whole list. The temporary stream closes at the end of the statement, so the
    // file is complete on return.
    void set(const std::string& json) { std::ofstream(devices_) << json; }

    // One board with usage page 6 and the given serial, fault and extra members.
    static std::string board(const std::string& serial, const std::string& fault = "",
                             const std::string& extra = "") {
        // Text is pasted in unescaped, so serial and fault must not need JSON escaping; extra
        // holds ready-made members such as "interface": 0.
        return R"({"path": "fake-)" + serial + R"(", "serial": ")" + serial + R"(", "fault": ")" + fault +
               "\"" + (extra.empty() ? "" : ", " + extra) + "}";
    }

    std::vector<LoggedReport> writes(const std::string& sn) const {
        std::vector<LoggedReport> out;
        for (const auto& fields : lines('W')) {
            if (fields[2] != sn) continue;
            LoggedReport report{std::stoull(fields[1]), fields[2], {}};
            // Two hex digits make one byte: "01ff" gives 1 and 255.
            for (std::size_t i = 0; i + 1 < fields[3].size(); i += 2)
                report.bytes.push_back(
                    static_cast<std::uint8_t>(std::stoi(fields[3].substr(i, 2), nullptr, 16)));
            out.push_back(std::move(report));
        }
        return out;
    }

    std::vector<LoggedRead> reads(const std::string& sn) const {
        std::vector<LoggedRead> out;
        for (const auto& fields : lines('R')) {
            if (fields[2] == sn)
                out.push_back(
                    {std::stoull(fields[1]), fields[2], std::stoi(fields[3]), std::stoi(fields[4])});
        }
        return out;
    }

    const std::filesystem::path& dir() const { return dir_; }

private:
    std::vector<std::vector<std::string>> lines(char kind) const {
        std::vector<std::vector<std::string>> out;
        // If the log doesn't exist yet, the loop reads nothing and the result is empty.
        std::ifstream in(log_);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] != kind) continue;
            std::istringstream fields(line);
            std::vector<std::string> parts;
            std::string part;
            while (fields >> part)
                parts.push_back(part);
            out.push_back(std::move(parts));
        }
        return out;
    }

    std::filesystem::path dir_;
    std::filesystem::path devices_;
    std::filesystem::path log_;
};

}  // namespace quarn::bridge::testing
