/*
 * Watches the kernel's mount table and calls a callback once a burst of mounts or unmounts has
 * died down. Two threads share the work: the monitor re-reads the table on each wake-up, compares
 * it with the last one it parsed and sends an empty notice if they differ, and the debounce thread
 * folds notices into one callback per quiet period. The channel between them also carries
 * shutdown, because the debounce loop ends when the monitor's sender is gone. Setup failures are
 * logged, not returned, so the caller still gets an object, one that may never call back.
 */
#include "server/volume_watch.hpp"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <set>
#include <system_error>

#include "common/async/thread_name.hpp"

namespace quarn::server::volume_watch {

namespace {

// Mount points are written with awkward bytes as a backslash and three octal digits, which keeps
// spaces free as field separators. For "\040" the value runs 0, 4, 32, a space. A backslash
// without three octal digits after it, or with a value above 255 such as "\400", is copied
// unchanged.
std::string decode_octal_escapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            int value = 0;
            bool octal = true;
            for (std::size_t k = 1; k <= 3; ++k) {
                const char c = text[i + k];
                if (c < '0' || c > '7') {
                    octal = false;
                    break;
                }
                value = value * 8 + (c - '0');
            }
            if (octal && value < 256) {
                out += static_cast<char>(value);
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// Reads a whole file from its start; procfs tables are read in pieces until the end.
bool read_all(int fd, std::string& out) {
    out.clear();
    if (::lseek(fd, 0, SEEK_SET) < 0) return false;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return true;
        } else if (errno != EINTR) {
            return false;
        }
    }
}

// State of the monitor thread, filled in by spawn before the thread starts and used by that thread
// alone afterwards, so it needs no lock.
struct Monitor {
    int mount_fd = -1;
    int inotify_fd = -1;  // for a plain file: its folder's close-after-write and rename events
    // Borrowed from VolumeWatch, which closes it after joining the thread; the destructor here
    // leaves it alone.
    int stop_fd = -1;
    std::string file_name;
    std::filesystem::path path;
    // The last table parsed, against which the next one is compared.
    std::vector<MountEntry> table;

    ~Monitor() {
        if (mount_fd >= 0) ::close(mount_fd);
        if (inotify_fd >= 0) ::close(inotify_fd);
    }

    // True when the plain file was rewritten; drains the inotify queue.
    bool file_rewritten() {
        alignas(inotify_event) char buffer[4096];
        bool hit = false;
        for (;;) {
            // The descriptor is non-blocking, so an empty queue ends the loop with an error
            // instead of stalling the thread.
            const ssize_t n = ::read(inotify_fd, buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // The folder watch reports every file in it, so events are matched by bare name.
                // An event with no name has len 0 and must not be read as one.
                if (event->len > 0 && file_name == event->name) hit = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return hit;
    }

    void run(common::async::UnboundedSender<Notice> notices) {
        common::async::set_current_thread_name("quarn-mountinfo");
        std::string text;
        for (;;) {
            // A procfs mount table signals a change as POLLPRI on the open descriptor, while a
            // plain file gives no such signal and is followed through inotify.
            pollfd fds[2] = {{stop_fd, POLLIN, 0},
                             inotify_fd >= 0 ? pollfd{inotify_fd, POLLIN, 0} : pollfd{mount_fd, POLLPRI, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                spdlog::warn("[volume] Mount table watch stopped: {}", std::strerror(errno));
                return;
            }
            // Checked before the table, so a stop request wins over a change that arrives together
            // with it.
            if (fds[0].revents != 0) return;
            if (fds[1].revents == 0) continue;
            if (inotify_fd >= 0) {
                if (!file_rewritten()) continue;
                // A rewrite by rename replaces the file: read the new one.
                const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                // If the path cannot be opened just now, the old descriptor and table stay in
                // place until a later event.
                if (fd < 0) continue;
                ::close(mount_fd);
                mount_fd = fd;
            }
            if (!read_all(mount_fd, text)) continue;
            auto next = parse_mountinfo(text);
            const auto changes = diff_mounts(table, next);
            // Replaced even when nothing differed; a failed read above leaves the old table as the
            // baseline.
            table = std::move(next);
            for (const auto& change : changes) {
                spdlog::info("[volume] mount change at {} ({})", change.mount_point,
                             change.mounted ? "mounted" : "unmounted");
            }
            if (!changes.empty()) (void)notices.send(Notice{});
        }
    }
};

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
    std::vector<MountEntry> entries;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const auto line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        // "36 35 98:0 /root /mount/point options ... - fstype source super-options"
        std::string_view fields[5];
        std::string_view rest = line;
        bool complete = true;
        for (auto& field : fields) {
            while (rest.starts_with(' '))
                rest.remove_prefix(1);
            const auto space = rest.find(' ');
            if (rest.empty()) {
                complete = false;
                break;
            }
            field = rest.substr(0, space);
            rest = space == std::string_view::npos ? std::string_view() : rest.substr(space);
        }
        // Lines with fewer than five fields, blank ones included, are skipped without giving up on
        // the rest.
        if (!complete) continue;
        MountEntry entry;
        const auto [end, error] =
            std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), entry.mount_id);
        // The whole first field must be a number: "36" passes, "36x" drops the line.
        if (error != std::errc() || end != fields[0].data() + fields[0].size()) continue;
        entry.mount_point = decode_octal_escapes(fields[4]);
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Entries match on id and path together, so a path remounted between two reads still shows up: 36
// at /mnt/a becoming 40 at /mnt/a gives an unmount followed by a mount. Unmounts come first in the
// result.
std::vector<MountChange> diff_mounts(const std::vector<MountEntry>& before,
                                     const std::vector<MountEntry>& after) {
    auto key = [](const MountEntry& e) { return std::pair(e.mount_id, e.mount_point); };
    std::set<std::pair<std::uint64_t, std::string>> old_keys, new_keys;
    for (const auto& e : before)
        old_keys.insert(key(e));
    for (const auto& e : after)
        new_keys.insert(key(e));
    std::vector<MountChange> changes;
    for (const auto& e : before)
        if (!new_keys.contains(key(e))) changes.push_back({e.mount_point, false});
    for (const auto& e : after)
        if (!old_keys.contains(key(e))) changes.push_back({e.mount_point, true});
    return changes;
}

// Runs until the channel closes. With a quiet period of 500 ms and notices at 0, 300 and 600 ms,
// on_settled runs once, at about 1100 ms. It runs on this thread, so notices sent meanwhile wait
// in the channel and start another round.
void run_debounce(common::async::Receiver<Notice>& notices, std::chrono::milliseconds quiet,
                  const std::function<void()>& on_settled, const std::atomic<bool>* stopping) {
    while (notices.receive_blocking()) {
        // Every further notice within the quiet period starts the wait again.
        while (notices.receive_blocking_for(quiet)) {
        }
        // The inner wait also ends when the channel closes, so this flag keeps a shutdown from
        // passing for a settled change.
        if (stopping != nullptr && stopping->load()) return;
        spdlog::info("volume change settled; rescanning recent projects");
        on_settled();
    }
}

std::unique_ptr<VolumeWatch> VolumeWatch::spawn(std::function<void()> on_settled, Options options) {
    std::unique_ptr<VolumeWatch> watch(new VolumeWatch());
    auto [sender, receiver] = common::async::make_unbounded_channel<Notice>();

    auto monitor = std::make_unique<Monitor>();
    monitor->path = options.mountinfo;
    monitor->file_name = options.mountinfo.filename().string();
    // The first failure, as the system describes it; empty while everything works.
    std::string failure;
    // Returns true when the step succeeded, so calls can guard the next step. It reads errno and
    // must directly follow the call it judges.
    auto fail_if = [&](bool failed) {
        if (failed && failure.empty()) failure = std::strerror(errno);
        return !failed;
    };
    monitor->mount_fd = ::open(options.mountinfo.c_str(), O_RDONLY | O_CLOEXEC);
    if (fail_if(monitor->mount_fd < 0)) {
        struct statfs fs {};
        if (::fstatfs(monitor->mount_fd, &fs) == 0 && fs.f_type != PROC_SUPER_MAGIC) {
            monitor->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            // The folder is watched, not the file, because a rename puts a new inode at the path
            // and a watch on the old one would miss it. A bare file name has an empty parent,
            // hence ".".
            const auto folder = options.mountinfo.parent_path().empty() ? std::filesystem::path(".")
                                                                        : options.mountinfo.parent_path();
            if (fail_if(monitor->inotify_fd < 0)) {
                fail_if(::inotify_add_watch(monitor->inotify_fd, folder.c_str(),
                                            IN_CLOSE_WRITE | IN_MOVED_TO) < 0);
            }
        }
    }
    std::string text;
    // The baseline is read after the inotify watch is in place, so a rewrite in between is queued,
    // not lost.
    if (failure.empty() && fail_if(!read_all(monitor->mount_fd, text))) {
        monitor->table = parse_mountinfo(text);
        watch->stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
        monitor->stop_fd = watch->stop_fd_;
        fail_if(watch->stop_fd_ < 0);
    }
    const bool usable = failure.empty();
    if (!usable) {
        spdlog::warn("[volume] Cannot watch the mount table {}: {}; volume watch disabled",
                     options.mountinfo.string(), failure);
    } else {
        try {
            watch->monitor_ =
                std::thread([monitor = std::move(monitor), sender = std::move(sender)]() mutable {
                    monitor->run(std::move(sender));
                });
        } catch (const std::system_error& error) {
            spdlog::warn("[volume] Cannot start the mount table watch: {}", error.what());
        }
    }
    // Started even when the watch is disabled: the unused sender is destroyed on return, which
    // closes the channel and lets this thread finish.
    try {
        watch->debounce_ =
            std::thread([receiver = std::move(receiver), quiet = options.quiet_period,
                         on_settled = std::move(on_settled), stopping = watch->stopping_]() mutable {
                common::async::set_current_thread_name("quarn-vol-watch");
                run_debounce(receiver, quiet, on_settled, stopping.get());
            });
    } catch (const std::system_error& error) {
        spdlog::warn("cannot spawn the volume-watch debounce thread: {}", error.what());
    }
    return watch;
}

// The flag is set before the monitor is woken, so it is already visible when the channel closes.
// Joining the debounce thread waits for a running on_settled, so the object must not be destroyed
// from inside that callback.
VolumeWatch::~VolumeWatch() {
    stopping_->store(true);
    if (stop_fd_ >= 0) {
        const std::uint64_t one = 1;
        (void)::write(stop_fd_, &one, sizeof one);
    }
    // The monitor's end drops the last sender, which ends the debounce thread.
    if (monitor_.joinable()) monitor_.join();
    if (debounce_.joinable()) debounce_.join();
    // Closed only after the join, since the monitor polls this descriptor until it exits.
    if (stop_fd_ >= 0) ::close(stop_fd_);
}

}  // namespace quarn::server::volume_watch
