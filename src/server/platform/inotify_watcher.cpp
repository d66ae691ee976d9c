#include "server/platform/inotify_watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/async/thread_name.hpp"
#include "common/errno_text.hpp"

namespace quarn::server::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                      IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                      IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

bool within(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

struct WdInfo {
    fs::path dir;
    int folder_refs = 0;                    // non-recursive watches of this very folder
    std::vector<fs::path> recursive_roots;  // recursive watches whose tree holds it
    std::map<std::string, int> file_names;  // files of this folder watched through it
    bool in_use() const { return folder_refs > 0 || !recursive_roots.empty() || !file_names.empty(); }
    bool whole_folder() const { return folder_refs > 0 || !recursive_roots.empty(); }
};

struct Registration {
    enum class Kind { Folder, File, Recursive } kind = Kind::Folder;
    int wd = -1;       // Folder, File
    std::string name;  // File
};

// The events of one read, grouped by kind and watched root in order of first appearance.
class Batch {
public:
    void add(FsEventKind kind, const fs::path& key, fs::path path) {
        const auto group_key = std::to_string(static_cast<int>(kind)) + '\0' + key.native();
        auto found = open_.find(group_key);
        if (found == open_.end()) {
            groups_.push_back(Group{FsEvent{kind, {}}, {}});
            found = open_.emplace(group_key, groups_.size() - 1).first;
        }
        auto& group = groups_[found->second];
        if (!group.seen.insert(path.native()).second) return;
        group.event.paths.push_back(std::move(path));
        if (group.event.paths.size() >= InotifyWatcher::kMaxPathsPerEvent) open_.erase(found);
    }
    void overflow() {
        open_.clear();
        groups_.push_back(Group{FsEvent{FsEventKind::Overflow, {}}, {}});
    }
    std::vector<FsEvent> take() {
        std::vector<FsEvent> events;
        events.reserve(groups_.size());
        for (auto& group : groups_)
            events.push_back(std::move(group.event));
        groups_.clear();
        open_.clear();
        return events;
    }

private:
    struct Group {
        FsEvent event;
        std::unordered_set<std::string> seen;
    };
    std::vector<Group> groups_;
    std::unordered_map<std::string, std::size_t> open_;
};

}  // namespace

struct InotifyWatcher::State {
    int fd = -1;
    int stop_fd = -1;
    Callback callback;
    std::size_t budget = 0;
    std::thread thread;

    mutable std::mutex mutex;
    std::unordered_map<int, WdInfo> wds;
    std::map<fs::path, Registration> registrations;

    ~State() {
        if (thread.joinable()) {
            const std::uint64_t one = 1;
            (void)::write(stop_fd, &one, sizeof one);
            thread.join();
        }
        if (fd >= 0) ::close(fd);
        if (stop_fd >= 0) ::close(stop_fd);
    }

    enum class AddFailure { None, Budget, Kernel, Other };

    // The descriptor of `dir`, added when new. `failure` says why there is none.
    int add_wd(const fs::path& dir, AddFailure& failure, int& error) {
        const int wd = ::inotify_add_watch(fd, dir.c_str(), kFolderMask);
        if (wd < 0) {
            error = errno;
            failure = error == ENOSPC ? AddFailure::Kernel : AddFailure::Other;
            return -1;
        }
        if (auto found = wds.find(wd); found != wds.end()) {
            // The same folder under another name (a bind mount): keep the name it was added with.
            return wd;
        }
        if (wds.size() >= budget) {
            ::inotify_rm_watch(fd, wd);
            failure = AddFailure::Budget;
            error = ENOSPC;
            return -1;
        }
        wds.emplace(wd, WdInfo{dir, 0, {}, {}});
        return wd;
    }

    void release_if_unused(int wd) {
        auto found = wds.find(wd);
        if (found == wds.end() || found->second.in_use()) return;
        ::inotify_rm_watch(fd, wd);
        wds.erase(found);
    }

    // Adds `top` and every folder below it to the recursive watch of `root`, ".git" first. With
    // `report`, every entry found is added to `batch` as created. False when `top` itself could not be
    // watched (`error` says why).
    bool add_tree(const fs::path& top, const fs::path& root, bool report, Batch* batch, int& error,
                  AddFailure* top_failure = nullptr) {
        std::deque<fs::path> pending{top};
        bool first = true;
        while (!pending.empty()) {
            auto dir = std::move(pending.front());
            pending.pop_front();
            AddFailure failure = AddFailure::None;
            int add_error = 0;
            const int wd = add_wd(dir, failure, add_error);
            if (wd < 0) {
                if (first) {
                    error = add_error;
                    if (top_failure) *top_failure = failure;
                    return false;
                }
                if (failure == AddFailure::Budget || failure == AddFailure::Kernel) {
                    if (failure == AddFailure::Budget)
                        spdlog::warn(
                            "[fs-watch] watch budget of {} inotify watches reached under {}; {} and the "
                            "folders "
                            "not yet added are not watched",
                            budget, root.string(), dir.string());
                    else
                        spdlog::warn(
                            "[fs-watch] the system's inotify watch limit (fs.inotify.max_user_watches) was "
                            "reached under {}; {} and the folders not yet added are not watched",
                            root.string(), dir.string());
                    return true;
                }
                continue;  // gone or unreadable meanwhile
            }
            first = false;
            auto& roots = wds[wd].recursive_roots;
            if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(root);

            DIR* handle = ::opendir(dir.c_str());
            if (!handle) continue;
            std::vector<fs::path> subfolders;
            while (const dirent* entry = ::readdir(handle)) {
                const std::string_view name = entry->d_name;
                if (name == "." || name == "..") continue;
                auto path = dir / name;
                bool is_dir = entry->d_type == DT_DIR;
                if (entry->d_type == DT_UNKNOWN) {
                    struct stat st {};
                    is_dir = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
                }
                if (report && batch) batch->add(FsEventKind::Created, root, path);
                if (!is_dir) continue;
                if (name == ".git")
                    pending.push_front(std::move(path));
                else
                    subfolders.push_back(std::move(path));
            }
            ::closedir(handle);
            for (auto& sub : subfolders)
                pending.push_back(std::move(sub));
        }
        return true;
    }

    // Drops the folders at and below `top` from every recursive watch of `roots`.
    void drop_tree(const fs::path& top, const std::vector<fs::path>& roots) {
        std::vector<int> emptied;
        for (auto& [wd, info] : wds) {
            if (!within(info.dir, top)) continue;
            std::erase_if(info.recursive_roots, [&](const fs::path& root) {
                return std::find(roots.begin(), roots.end(), root) != roots.end();
            });
            if (!info.in_use()) emptied.push_back(wd);
        }
        for (int wd : emptied)
            release_if_unused(wd);
    }

    void handle_event(const inotify_event& event, Batch& batch) {
        if (event.mask & IN_Q_OVERFLOW) {
            batch.overflow();
            return;
        }
        auto found = wds.find(event.wd);
        if (found == wds.end()) return;
        if (event.mask & IN_IGNORED) {
            wds.erase(found);
            return;
        }
        const WdInfo& info = found->second;
        const fs::path key = !info.recursive_roots.empty() ? info.recursive_roots.front() : info.dir;

        if (event.len == 0 || event.name[0] == '\0') {
            if (!info.whole_folder()) return;
            FsEventKind kind = FsEventKind::Modified;
            if (event.mask & IN_DELETE_SELF)
                kind = FsEventKind::Removed;
            else if (event.mask & IN_MOVE_SELF)
                kind = FsEventKind::NameChanged;
            batch.add(kind, key, info.dir);
            return;
        }
        const std::string name(event.name);
        if (!info.whole_folder() && !info.file_names.contains(name)) return;
        auto path = info.dir / name;
        FsEventKind kind = FsEventKind::Modified;
        if (event.mask & IN_CREATE)
            kind = FsEventKind::Created;
        else if (event.mask & IN_DELETE)
            kind = FsEventKind::Removed;
        else if (event.mask & (IN_MOVED_FROM | IN_MOVED_TO))
            kind = FsEventKind::NameChanged;
        const auto roots = info.recursive_roots;  // `info` may move when folders are added
        batch.add(kind, info.file_names.contains(name) && !info.whole_folder() ? path : key, path);

        if (!(event.mask & IN_ISDIR) || roots.empty()) return;
        if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
            for (const auto& root : roots) {
                int error = 0;
                add_tree(path, root, true, &batch, error);
            }
        } else if (event.mask & IN_MOVED_FROM) {
            drop_tree(path, roots);
        }
    }

    void run() {
        common::async::set_current_thread_name("quarn-fs-watch");
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                spdlog::warn("[fs-watch] polling the inotify descriptor failed: {}",
                             common::errno_text(errno));
                return;
            }
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got <= 0) {
                if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                spdlog::warn("[fs-watch] reading the inotify descriptor failed: {}",
                             common::errno_text(errno));
                return;
            }
            Batch batch;
            {
                std::lock_guard lock(mutex);
                for (ssize_t at = 0; at < got;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                    handle_event(*event, batch);
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
            }
            for (const auto& event : batch.take())
                callback(event);
        }
    }
};

std::size_t default_watch_budget() {
    std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
    std::size_t limit = 0;
    if (in >> limit && limit >= 2) return limit / 2;
    return 8192;
}

expected<std::unique_ptr<InotifyWatcher>, std::string> InotifyWatcher::create(Callback callback,
                                                                              Options options) {
    auto state = std::make_unique<State>();
    state->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (state->fd < 0) return unexpected("inotify_init1: " + common::errno_text(errno));
    state->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->stop_fd < 0) return unexpected("eventfd: " + common::errno_text(errno));
    state->callback = std::move(callback);
    state->budget = options.watch_budget ? options.watch_budget : default_watch_budget();
    auto* raw = state.get();
    state->thread = std::thread([raw] { raw->run(); });
    return std::unique_ptr<InotifyWatcher>(new InotifyWatcher(std::move(state)));
}

InotifyWatcher::InotifyWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}
InotifyWatcher::~InotifyWatcher() = default;

expected<void, InotifyWatcher::WatchError> InotifyWatcher::watch(const fs::path& path, bool recursive) {
    auto& s = *state_;
    std::lock_guard lock(s.mutex);
    const auto fail = [&](State::AddFailure failure, int error) {
        WatchError out;
        if (failure == State::AddFailure::Budget) {
            out.limit = true;
            out.reason = "the server's budget of " + std::to_string(s.budget) + " inotify watches is used up";
        } else if (failure == State::AddFailure::Kernel) {
            out.limit = true;
            out.reason = "the system's inotify watch limit (fs.inotify.max_user_watches) is reached";
        } else {
            out.reason = common::errno_text(error);
        }
        out.message = path.string() + ": " + out.reason;
        return unexpected(std::move(out));
    };
    if (s.registrations.contains(path))
        return unexpected(WatchError{path.string() + ": already watched", false, "already watched"});
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(State::AddFailure::Other, errno);
    if (S_ISDIR(st.st_mode)) {
        if (recursive) {
            int error = 0;
            State::AddFailure failure = State::AddFailure::None;
            s.registrations[path] = Registration{Registration::Kind::Recursive, -1, {}};
            if (!s.add_tree(path, path, false, nullptr, error, &failure)) {
                s.registrations.erase(path);
                return fail(failure, error);
            }
            return {};
        }
        State::AddFailure failure = State::AddFailure::None;
        int error = 0;
        const int wd = s.add_wd(path, failure, error);
        if (wd < 0) return fail(failure, error);
        ++s.wds[wd].folder_refs;
        s.registrations[path] = Registration{Registration::Kind::Folder, wd, {}};
        return {};
    }
    State::AddFailure failure = State::AddFailure::None;
    int error = 0;
    const int wd = s.add_wd(path.parent_path(), failure, error);
    if (wd < 0) return fail(failure, error);
    const auto name = path.filename().string();
    ++s.wds[wd].file_names[name];
    s.registrations[path] = Registration{Registration::Kind::File, wd, name};
    return {};
}

expected<void, std::string> InotifyWatcher::unwatch(const fs::path& path) {
    auto& s = *state_;
    std::lock_guard lock(s.mutex);
    auto found = s.registrations.find(path);
    if (found == s.registrations.end()) return unexpected(path.string() + ": not watched");
    const auto registration = found->second;
    s.registrations.erase(found);
    switch (registration.kind) {
        case Registration::Kind::Folder:
            if (auto wd = s.wds.find(registration.wd); wd != s.wds.end()) {
                if (wd->second.folder_refs > 0) --wd->second.folder_refs;
                s.release_if_unused(registration.wd);
            }
            break;
        case Registration::Kind::File:
            if (auto wd = s.wds.find(registration.wd); wd != s.wds.end()) {
                auto& names = wd->second.file_names;
                if (auto name = names.find(registration.name); name != names.end() && --name->second <= 0)
                    names.erase(name);
                s.release_if_unused(registration.wd);
            }
            break;
        case Registration::Kind::Recursive: {
            std::vector<int> emptied;
            for (auto& [wd, info] : s.wds) {
                std::erase(info.recursive_roots, path);
                if (!info.in_use()) emptied.push_back(wd);
            }
            for (int wd : emptied)
                s.release_if_unused(wd);
            break;
        }
    }
    return {};
}

std::size_t InotifyWatcher::descriptor_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->wds.size();
}

std::size_t InotifyWatcher::watch_budget() const {
    return state_->budget;
}

}  // namespace quarn::server::platform
