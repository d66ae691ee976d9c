#pragma once
// Starting a child process with posix_spawn: where its standard streams come from, its folder, which
// of our descriptors it keeps, its signals, its session and its environment, set up in one place so
// that each caller says only how its child differs.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/expected.hpp"

namespace quarn::common {

// Where one of the child's standard streams comes from.
struct ChildStream {
    enum class Kind : std::uint8_t {
        Inherited,   // ours, as it is
        Null,        // /dev/null: read-only as input, write-only as output
        Descriptor,  // a descriptor of ours (or a stream set up before this one) duplicated onto it
        Opened,      // a file opened onto it
    };
    Kind kind = Kind::Inherited;
    int fd = -1;       // Descriptor
    std::string path;  // Opened
    int flags = 0;     // Opened: open(2) flags

    static ChildStream inherited() { return {}; }
    static ChildStream null() { return {Kind::Null, -1, {}, 0}; }
    static ChildStream descriptor(int fd) { return {Kind::Descriptor, fd, {}, 0}; }
    static ChildStream opened(std::string path, int flags) {
        return {Kind::Opened, -1, std::move(path), flags};
    }
};

// What the child's signal handling starts as. Whatever ours is caught becomes the default at exec in
// any case; what we ignore or block goes along unless it is reset.
enum class ChildSignals : std::uint8_t {
    Inherited,    // our mask and ignored signals, as they are
    PipeDefault,  // SIGPIPE (which a server ignores) back to its default, nothing blocked
    AllDefault,   // every signal at its default, nothing blocked
};

struct SpawnOptions {
    // Standard input, output and error, set up in this order.
    std::array<ChildStream, 3> streams;
    // The child's working folder; nothing: ours.
    std::optional<std::string> cwd;
    // Closes every other descriptor of ours in the child (listeners, connections, log files), after
    // the streams and the folder are set up.
    bool close_other_descriptors = false;
    ChildSignals signals = ChildSignals::Inherited;
    // A session of its own: no controlling terminal, nor our process group's signals.
    bool new_session = false;
    // Looks a program name without a slash up in PATH, as a shell does.
    bool search_path = false;
    // "NAME=value" entries; nothing: ours.
    std::optional<std::vector<std::string>> environment;
};

// Starts `program` with `argv` (argv[0] included): its process id, or the error posix_spawn reports.
expected<pid_t, std::error_code> spawn_process(const std::string& program,
                                               const std::vector<std::string>& argv,
                                               const SpawnOptions& options);

}  // namespace quarn::common
