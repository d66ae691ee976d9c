#pragma once
// Helpers shared by the configuration tests.

#include <filesystem>
#include <optional>
#include <string>

#include "common/secrets/secrets.hpp"

namespace quarn::test {

// Pins the machine identifier that keys the protected values; nullopt makes it unreadable.
class PinnedMachineId {
public:
    explicit PinnedMachineId(std::optional<std::string> id = std::string("config-test-machine")) {
        previous_ = common::secrets::set_machine_id_source([id]() -> expected<std::string, std::string> {
            if (!id) return unexpected(std::string("no identifier on this machine"));
            return *id;
        });
    }
    ~PinnedMachineId() { common::secrets::set_machine_id_source(std::move(previous_)); }
    PinnedMachineId(const PinnedMachineId&) = delete;
    PinnedMachineId& operator=(const PinnedMachineId&) = delete;

private:
    common::secrets::MachineIdSource previous_;
};

inline std::filesystem::path config_fixture(const std::string& name) {
    return std::filesystem::path(QUARN_SOURCE_DIR) / "tests/server/config_fixtures" / name;
}

}  // namespace quarn::test

#include <vector>

#include "core/json/reader.hpp"

namespace quarn::test {

// The keys, in order, of the object reached from the root of `text` through `path` (object keys);
// empty when the path does not lead to an object.
inline std::vector<std::string> object_keys(std::string_view text,
                                            const std::vector<std::string>& path = {}) {
    core::json::Reader r(text);
    for (std::size_t depth = 0;; ++depth) {
        if (!r.begin_object()) return {};
        std::vector<std::string> keys;
        bool descended = false;
        for (bool first = true;; first = false) {
            std::string_view key;
            const auto next = r.next_member(first, key);
            if (next != core::json::Reader::Next::Item) break;
            if (depth < path.size() && key == path[depth]) {
                descended = true;
                break;
            }
            keys.emplace_back(key);
            if (!r.skip_value()) return {};
        }
        if (depth == path.size()) return keys;
        if (!descended) return {};
    }
}

}  // namespace quarn::test
