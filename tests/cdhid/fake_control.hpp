#pragma once
// The fake device service as C++ tests drive it: loaded from its path (the instance the library loads
// through QUARN_CDHID_BACKEND), with the recorded calls as parsed lines.

#include <dlfcn.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cdhid/fake_backend.h"

namespace quarn::test {

struct FakeCall {
    long long ms = 0;  // since the last reset
    std::string name;  // "send", "barrier", "key", ...
    std::string args;  // the rest of the line
};

class FakeCdhid {
public:
    explicit FakeCdhid(const std::string& path) {
        handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) throw std::runtime_error(std::string("cannot load the fake back end: ") + ::dlerror());
        reset_ = reinterpret_cast<FakeCdhidReset>(::dlsym(handle_, "fake_cdhid_reset"));
        set_ = reinterpret_cast<FakeCdhidSet>(::dlsym(handle_, "fake_cdhid_set"));
        devices_ = reinterpret_cast<FakeCdhidSetDevices>(::dlsym(handle_, "fake_cdhid_set_devices"));
        calls_ = reinterpret_cast<FakeCdhidCalls>(::dlsym(handle_, "fake_cdhid_calls"));
    }

    void reset() { reset_(); }
    void set(const char* key, long long value) {
        if (set_(key, value) != 0) throw std::runtime_error(std::string("no fake setting ") + key);
    }
    void devices(const std::string& uuids) { devices_(uuids.c_str()); }

    std::vector<FakeCall> calls() const {
        std::string text(calls_(nullptr, 0) + 1, '\0');
        text.resize(calls_(text.data(), text.size()));
        std::vector<FakeCall> out;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            FakeCall c;
            std::istringstream fields(line);
            fields >> c.ms >> c.name;
            std::getline(fields >> std::ws, c.args);
            out.push_back(std::move(c));
        }
        return out;
    }
    // The calls named `name`, as "name args" texts.
    std::vector<std::string> named(const std::string& name) const {
        std::vector<std::string> out;
        for (const auto& c : calls())
            if (c.name == name) out.push_back(c.args.empty() ? c.name : c.name + " " + c.args);
        return out;
    }
    // Waits (one generous deadline) until at least `count` calls named `name` were recorded.
    bool wait_for(const std::string& name, std::size_t count,
                  std::chrono::seconds limit = std::chrono::seconds(30)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (named(name).size() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    void* handle_ = nullptr;
    FakeCdhidReset reset_ = nullptr;
    FakeCdhidSet set_ = nullptr;
    FakeCdhidSetDevices devices_ = nullptr;
    FakeCdhidCalls calls_ = nullptr;
};

}  // namespace quarn::test
