#pragma once
// A child process run to its end with bounded capture: it leads a session of its own, so a time-out
// kills it and everything it started; at most `keep` bytes of each stream are kept and the rest only
// counted.

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/expected.hpp"

namespace quarn::agent {

struct BoundedOutput {
    std::optional<int> exit_code;  // nothing when a signal ended it
    bool timed_out = false;
    std::string out, err;
    std::size_t out_total = 0, err_total = 0;  // bytes written, kept or not
    std::string out_tail;                      // the last bytes of standard output, kept or not
};

struct BoundedRun {
    std::string program;
    std::vector<std::string> args;  // without the program
    std::string cwd;
    std::map<std::string, std::string> env;  // added to the server's environment
    std::chrono::steady_clock::time_point deadline;
    std::size_t keep = 0;
};

// Fails only when the child cannot be started (the system's text).
quarn::expected<BoundedOutput, std::string> run_bounded(const BoundedRun& run);

}  // namespace quarn::agent
