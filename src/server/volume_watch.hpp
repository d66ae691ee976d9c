#pragma once
// Volume watch: when a file system is mounted or unmounted, or a mount moves, the server rescans its
// recent project folders. A monitor thread watches the mount table (/proc/self/mountinfo, which
// reports every change of the mount namespace to poll) and posts an empty notice per relevant change;
// the debounce thread waits until notices stop for the quiet period and then calls `on_settled` once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "common/async/channel.hpp"

namespace quarn::server::volume_watch {

struct MountEntry {
    std::uint64_t mount_id = 0;
    std::string mount_point;  // with the table's octal escapes (\040 for a space) decoded
    friend bool operator==(const MountEntry&, const MountEntry&) = default;
};

// The mounts of a mountinfo text; lines that do not parse are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

struct MountChange {
    std::string mount_point;
    bool mounted = false;  // false: unmounted
    friend bool operator==(const MountChange&, const MountChange&) = default;
};

// Mounts that appeared or went away between two tables, keyed by mount id and mount point, in table
// order (removals first). A remount that changes only options or flags is no change.
std::vector<MountChange> diff_mounts(const std::vector<MountEntry>& before,
                                     const std::vector<MountEntry>& after);

using Notice = std::monostate;

// The debounce loop: waits for a notice, then until `quiet` passes without another (or the channel
// closes), logs and calls `on_settled`; ends when the channel is closed and empty. Once `stopping` is
// set it calls nothing more.
void run_debounce(common::async::Receiver<Notice>& notices, std::chrono::milliseconds quiet,
                  const std::function<void()>& on_settled, const std::atomic<bool>* stopping = nullptr);

struct Options {
    // A file of the mountinfo format. The proc file signals changes to poll; any other file is
    // watched for whole rewrites (close after writing, or a rename onto it).
    std::filesystem::path mountinfo = "/proc/self/mountinfo";
    std::chrono::milliseconds quiet_period{750};
};

// The two threads; the destructor stops and joins them.
class VolumeWatch {
public:
    // Never fails: a mount table that cannot be watched is logged and the watch runs without it.
    static std::unique_ptr<VolumeWatch> spawn(std::function<void()> on_settled, Options options = {});
    ~VolumeWatch();
    VolumeWatch(const VolumeWatch&) = delete;
    VolumeWatch& operator=(const VolumeWatch&) = delete;

    // True while the mount table is being watched.
    bool watching() const { return monitor_.joinable(); }

private:
    VolumeWatch() = default;
    int stop_fd_ = -1;
    std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
    std::thread monitor_;
    std::thread debounce_;
};

}  // namespace quarn::server::volume_watch
