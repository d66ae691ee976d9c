// The watch service against bare inotify, in one run:
//
//  (a) 10,000 files created in a watched folder: from the last creation to the owner's PathContentList
//      holding all of them, against a bare inotify loop that drains the same burst plus a bare readdir;
//  (b) 10,000 committed files modified in a watched repository: from the last write to the viewers'
//      GitChangedFilesList, against the bare loop plus `git status` alone;
//  (c) a recursive watch on a tree of 5,000 folders, against a bare inotify_add_watch walk.
//
// The service waits 500 ms after the first event of a burst; (a) and (b) report the burst's length, the
// latency from its last change, the time the service took beyond the window (from the window's end, or
// the last change if that came later), the number of answers per burst and the process's CPU time per
// burst. The anchor's loop ends on the burst's last event or, when the kernel's queue overflowed, once
// the queue is drained after the burst (a bare program would then read the folder again, as it does).
//
//   watch_bench [--files=N] [--folders=N] [--runs=N]

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/async/async.hpp"
#include "common/async/runtime.hpp"
#include "core/protocol/messages.hpp"
#include "server/files/fs_watcher/manager.hpp"
#include "server/files/path_listing.hpp"
#include "server/git/repo.hpp"
#include "support/work_dir.hpp"

namespace fs = std::filesystem;
namespace fsw = quarn::server::files::fs_watcher;
namespace proto = quarn::core::protocol;
using Clock = std::chrono::steady_clock;
using quarn::Async;
using quarn::expected;
using quarn::unexpected;

namespace {

// Defaults that main may overwrite from the command line before the first measurement; the burst
// functions read `files` both to write and to know when an answer is complete.
std::size_t files = 10000;
std::size_t folders = 5000;
int runs = 3;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// User plus system time of the whole process, so it covers the writing loop and the runtime's
// threads as well as the watcher. 1.25 s user and 0.5 s system give 1750. Only differences between
// two calls mean anything here.
double cpu_ms() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3 + usage.ru_stime.tv_sec * 1e3 +
           usage.ru_stime.tv_usec / 1e3;
}

// Without text a new file yields a create and a close-write event. On an existing file O_TRUNC
// drops the old content first, so the file ends up holding just `text`. The close comes last,
// which is why the bare loops wait for IN_CLOSE_WRITE.
void touch(const fs::path& path, std::string_view text = {}) {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path.string());
    if (!text.empty() && ::write(fd, text.data(), text.size()) < 0) throw std::runtime_error("write failed");
    ::close(fd);
}

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// The service's needs for one folder or repository, without sessions: listings and git status of the
// real code.
class BenchHost final : public fsw::WatchHost {
public:
    explicit BenchHost(fs::path repo) : repo_(std::move(repo)) {}
    // Paths come back as they were given: the benchmark configures absolute folders itself, so
    // there is no session directory to resolve them against.
    Async<expected<std::string, std::string>> resolve_fs_watch_path(fsw::SessionId,
                                                                    std::string path) override {
        co_return path;
    }
    Async<expected<std::vector<std::string>, std::string>> resolve_fs_watch_paths(
        fsw::SessionId, std::vector<std::string> paths) override {
        co_return paths;
    }
    Async<expected<std::string, GitRootError>> resolve_git_watch_path(fsw::SessionId) override {
        co_return repo_.string();
    }
    // Quick commands, file contents, branches and the log answer with an error or an empty result,
    // which keeps their cost out of the figures.
    Async<expected<CommandPaths, std::string>> command_paths(fsw::SessionId) override {
        co_return unexpected(std::string("no quick commands here"));
    }
    Async<proto::Message> command_list(fsw::SessionId) override {
        co_return proto::Message(proto::QuickCommandListResult{});
    }
    Async<expected<proto::FileContent, std::string>> read_file(fsw::SessionId, std::string,
                                                               std::uint64_t) override {
        co_return unexpected(std::string("not used"));
    }
    // Runs the same status function that the anchor in modification_burst times alone, so the two
    // differ by the watching and delivery around it.
    Async<expected<proto::GitChangedFilesList, std::string>> git_changed_files(
        fsw::SessionId session, std::optional<std::string> commit) override {
        auto items = quarn::server::git::read_working_tree_changed_files(repo_.string());
        if (!items) co_return unexpected(items.error().message());
        co_return proto::GitChangedFilesList{session, commit, repo_.string(), std::move(*items)};
    }
    Async<expected<proto::GitBranchesResult, std::string>> git_branches(fsw::SessionId) override {
        co_return unexpected(std::string("not measured"));
    }
    Async<expected<proto::GitLogList, std::string>> git_log(fsw::SessionId) override {
        co_return unexpected(std::string("not measured"));
    }
    Async<expected<proto::PathContentList, std::string>> list_watched_path_content(
        fsw::SessionId session, std::string path) override {
        // No resolution took place, so both fields of the target get the same path.
        quarn::server::files::ListingTarget target{path, path};
        auto items = quarn::server::files::list_watched_path_content(target);
        if (!items) co_return unexpected(items.error());
        co_return proto::PathContentList{session, path, std::move(*items), 0};
    }
    // Without a viewer the message is dropped and the call still reports true; creation_burst runs
    // that way, since its listings go to the sender passed to update_session_watches.
    Async<bool> send_to_viewers(fsw::SessionId, proto::Message message) override {
        if (viewer) (void)viewer->send(std::move(message));
        co_return true;
    }
    // Set by modification_burst before the watches are registered. It holds a sender of the
    // client's channel, so it must be emptied before that Client is destroyed.
    std::optional<fsw::Viewer> viewer;

private:
    fs::path repo_;
};

// Records when each message arrives.
class Client {
public:
    // The thread starts in the body, when the mutex, the condition variable and the list declared
    // after it already exist. It takes the receiver with it and runs until receive_blocking yields
    // nothing, which happens once the channel has no sender left.
    Client() {
        auto [sender, receiver] = quarn::common::async::make_unbounded_channel<proto::Message>();
        sender_ = std::move(sender);
        thread_ = std::thread([this, receiver = std::move(receiver)]() mutable {
            while (auto message = receiver.receive_blocking()) {
                std::lock_guard lock(mutex_);
                // The time is taken as the message leaves the channel, so a waiter that wakes late
                // does not lengthen the measured latency.
                arrivals_.push_back({Clock::now(), std::move(*message)});
                cv_.notify_all();
            }
        });
    }
    // Dropping the own sender is not enough while a manager or host still holds a copy: join would
    // wait for it. The burst functions therefore release those before the Client goes out of
    // scope.
    ~Client() {
        sender_ = {};
        thread_.join();
    }
    const fsw::Viewer& sender() const { return sender_; }
    // When the first message of `kind` with at least `items` entries came, waiting up to 60 s.
    std::optional<Clock::time_point> wait(proto::MessageKind kind, std::size_t items) {
        std::unique_lock lock(mutex_);
        std::optional<Clock::time_point> at;
        // The predicate searches from the oldest arrival, so an answer that came before the call
        // is found too. Partial answers are passed over: with 10,000 files, a listing of 6,000
        // entries does not end the wait. On timeout `at` stays empty.
        cv_.wait_for(lock, std::chrono::seconds(60), [&] {
            for (const auto& [time, message] : arrivals_) {
                if (message.kind() != kind || size_of(message) < items) continue;
                at = time;
                return true;
            }
            return false;
        });
        return at;
    }
    std::size_t count(proto::MessageKind kind) {
        std::lock_guard lock(mutex_);
        return std::count_if(arrivals_.begin(), arrivals_.end(),
                             [kind](const auto& a) { return a.second.kind() == kind; });
    }
    // Forgets earlier answers, so that neither wait nor count can take one from before the burst
    // for a result of it.
    void clear() {
        std::lock_guard lock(mutex_);
        arrivals_.clear();
    }

private:
    // Other kinds count as 0 entries, so they can only satisfy a wait for 0 items.
    static std::size_t size_of(const proto::Message& message) {
        if (auto* list = message.get_if<proto::PathContentList>()) return list->items.size();
        if (auto* changed = message.get_if<proto::GitChangedFilesList>()) return changed->items.size();
        return 0;
    }
    fsw::Viewer sender_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::pair<Clock::time_point, proto::Message>> arrivals_;
};

// A bare inotify loop on one folder: done when it has read the event `last_mask` for `last_name`, the
// last of the burst, or, once the kernel's queue overflowed (that event may be lost), when the burst is
// over and nothing is left to read.
struct BareLoop {
    int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    std::thread thread;
    // Written by the measuring thread and read by the loop's thread, hence atomic. `overflowed` is
    // plain because others read it only after finish has joined the thread.
    std::atomic<bool> burst_over{false};
    bool overflowed = false;
    // The watch is in place before the constructor returns, so a burst started afterwards is seen
    // from its first file. The thread copies the name and mask, which are constructor parameters.
    BareLoop(const fs::path& folder, std::uint32_t mask, std::string last_name, std::uint32_t last_mask) {
        ::inotify_add_watch(fd, folder.c_str(), mask);
        thread = std::thread([this, last_name, last_mask] {
            // Events are read in place through a cast, so the buffer needs the alignment of
            // inotify_event.
            alignas(inotify_event) char buffer[64 * 1024];
            for (bool seen = false; !seen;) {
                pollfd ready{fd, POLLIN, 0};
                // After an overflow the awaited event may never come, so a quiet 10 ms once the
                // burst is over ends the loop. Without an overflow a timeout just polls again. The
                // last quiet wait is part of the anchor's time in the overflow case.
                if (::poll(&ready, 1, overflowed ? 10 : 100) == 0) {
                    if (overflowed && burst_over) break;
                    continue;
                }
                const ssize_t got = ::read(fd, buffer, sizeof buffer);
                // The descriptor is non-blocking: a read that finds nothing returns -1, and the
                // loop goes back to poll.
                if (got <= 0) continue;
                for (ssize_t at = 0; at < got;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                    if (event->mask & IN_Q_OVERFLOW) overflowed = true;
                    if (event->len && (event->mask & last_mask) && last_name == event->name) seen = true;
                    // Records vary in length, since `len` counts the name with its padding. For
                    // "f9999" the kernel pads to 16 bytes, so with the 16-byte header the next
                    // record starts 32 bytes on. An overflow record has length 0, so the name test
                    // skips it.
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
            }
        });
    }
    ~BareLoop() {
        finish();
        ::close(fd);
    }
    // May be called twice, by the burst function and again by the destructor; joinable makes the
    // second call harmless. It blocks until the last event was read or an overflowed queue is
    // drained.
    void finish() {
        burst_over = true;
        if (thread.joinable()) thread.join();
    }
};

// Leaves out "." and ".." by their first character; the benchmark's own names begin with "f", so
// they all count.
std::size_t readdir_count(const fs::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    std::size_t n = 0;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++n;
    ::closedir(dir);
    return n;
}

// One round's result, times in milliseconds. The anchor fields come from the bare loop and the
// others from the service, both measured in the same round.
struct Figures {
    double burst = 0, latency = 0, beyond = 0, cpu = 0, anchor = 0, anchor_cpu = 0;
    std::size_t answers = 0;
    bool anchor_overflowed = false;
};

// From the burst's start and end and the complete answer's arrival.
void measure(Figures& f, Clock::time_point start, Clock::time_point last, Clock::time_point arrival) {
    f.burst = ms(last - start);
    f.latency = ms(arrival - last);
    // The window ends 500 ms after the burst's start. A burst of 300 ms answered at 620 ms gives a
    // latency of 320 and 120 beyond; one of 700 ms answered at 900 ms gives 200 for both, because
    // the last change came after the window.
    f.beyond = ms(arrival - std::max(last, start + std::chrono::milliseconds(500)));
}

// Taken by value because it is sorted here. The round with the least time beyond the window is
// printed whole, with its own anchor, rather than the best of each column. `all` must hold at
// least one round.
void report(const char* name, std::vector<Figures> all) {
    std::sort(all.begin(), all.end(), [](const Figures& a, const Figures& b) { return a.beyond < b.beyond; });
    const auto& best = all.front();
    std::printf(
        "%s: burst %.1f ms, latency %.1f ms, %.1f ms beyond the window, %zu answer(s), CPU %.1f ms; "
        "anchor %.1f ms%s, CPU %.1f ms; ratio beyond / anchor %.2f\n",
        name, best.burst, best.latency, best.beyond, best.answers, best.cpu, best.anchor,
        best.anchor_overflowed ? " (queue overflowed)" : "", best.anchor_cpu, best.beyond / best.anchor);
}

Figures creation_burst(quarn::common::async::Runtime& runtime, const fs::path& base, int round) {
    Figures f;
    // Each round has its own pair of folders, so every touch creates a file and the listing starts
    // empty.
    const auto folder = base / ("created-" + std::to_string(round));
    const auto anchor_folder = base / ("anchor-created-" + std::to_string(round));
    fs::create_directories(folder);
    fs::create_directories(anchor_folder);

    {  // the anchor
        // The loop lives in its own block, so its thread and watch are gone before the service is
        // measured. It waits for the close of the highest-numbered file, the last one written.
        BareLoop loop(
            anchor_folder,
            IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO,
            "f" + std::to_string(files - 1), IN_CLOSE_WRITE);
        const double cpu0 = cpu_ms();
        for (std::size_t i = 0; i < files; ++i)
            touch(anchor_folder / ("f" + std::to_string(i)));
        const auto last = Clock::now();
        loop.finish();
        // The count checks the result and is also part of the anchor's time: a program on bare
        // inotify would have to list the folder too.
        if (readdir_count(anchor_folder) != files) throw std::runtime_error("anchor readdir short");
        f.anchor = ms(Clock::now() - last);
        f.anchor_cpu = cpu_ms() - cpu0;
        f.anchor_overflowed = loop.overflowed;
    }

    auto host = std::make_shared<BenchHost>(base);
    auto manager = fsw::FsWatcherManager::create(host, {});
    if (!manager) throw std::runtime_error(manager.error());
    auto loop = runtime.spawn((*manager)->run());
    Client client;
    quarn::core::FsWatchConfig config;
    config.directories = {folder.string()};
    // Blocks until the update has finished, so the burst starts only after the registration
    // reported success.
    auto set = runtime.block_on(
        (*manager)->update_session_watches(quarn::core::SessionId::new_random(), config, client.sender()));
    if (!set) throw std::runtime_error(set.error().message);
    const double cpu0 = cpu_ms();
    const auto start = Clock::now();
    for (std::size_t i = 0; i < files; ++i)
        touch(folder / ("f" + std::to_string(i)));
    const auto last = Clock::now();
    auto at = client.wait(proto::MessageKind::PathContentList, files);
    if (!at) throw std::runtime_error("no complete listing");
    measure(f, start, last, *at);
    // Read before the sleep below, so that CPU time spent on later answers stays out of the
    // figure.
    f.cpu = cpu_ms() - cpu0;
    // Longer than two 500 ms windows, so that further answers to the same burst still arrive and
    // are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    f.answers = client.count(proto::MessageKind::PathContentList);
    // Resets the pointer inside the expected, not the expected itself. It has to happen before the
    // end of the function, where `client` is destroyed first and waits for the remaining senders.
    manager->reset();
    return f;
}

Figures modification_burst(quarn::common::async::Runtime& runtime, const fs::path& repo, int round) {
    Figures f;
    const std::string text = "round " + std::to_string(round) + "\n";
    {  // the anchor: the same writes seen by a bare loop, then git status alone
        // An inotify watch covers just the folder itself, so git's work inside .git raises no
        // events here.
        BareLoop loop(repo, IN_MODIFY | IN_CLOSE_WRITE, "f" + std::to_string(files - 1), IN_CLOSE_WRITE);
        const double cpu0 = cpu_ms();
        for (std::size_t i = 0; i < files; ++i)
            touch(repo / ("f" + std::to_string(i)), text + "x");
        const auto last = Clock::now();
        loop.finish();
        auto status = quarn::server::git::read_working_tree_changed_files(repo.string());
        // Every file must be listed as changed, else the anchor would have timed a smaller job
        // than the service gets.
        if (!status || status->size() != files) throw std::runtime_error("anchor git status short");
        f.anchor = ms(Clock::now() - last);
        f.anchor_cpu = cpu_ms() - cpu0;
        f.anchor_overflowed = loop.overflowed;
    }
    // Back to the committed content, so the service's burst starts from unmodified files as the
    // anchor's did. In round 0 the anchor wrote "round 0\nx" and the service's burst writes "round
    // 0\n"; both differ from "base\n".
    run("git -C '" + repo.string() + "' checkout -q -- .");

    auto host = std::make_shared<BenchHost>(repo);
    auto manager = fsw::FsWatcherManager::create(host, {});
    if (!manager) throw std::runtime_error(manager.error());
    auto loop = runtime.spawn((*manager)->run());
    Client client;
    // Must be set before the burst, as send_to_viewers drops messages while there is no viewer.
    host->viewer = client.sender();
    quarn::core::FsWatchConfig config;
    config.git = quarn::core::FsWatchGit{};
    const auto session = quarn::core::SessionId::new_random();
    auto set = runtime.block_on((*manager)->update_session_watches(session, config, client.sender()));
    if (!set) throw std::runtime_error(set.error().message);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // the checkout's own events
    client.clear();
    const double cpu0 = cpu_ms();
    const auto start = Clock::now();
    for (std::size_t i = 0; i < files; ++i)
        touch(repo / ("f" + std::to_string(i)), text);
    const auto last = Clock::now();
    auto at = client.wait(proto::MessageKind::GitChangedFilesList, files);
    if (!at) throw std::runtime_error("no complete changed-files list");
    measure(f, start, last, *at);
    f.cpu = cpu_ms() - cpu0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    f.answers = client.count(proto::MessageKind::GitChangedFilesList);
    manager->reset();
    host->viewer.reset();  // the client's thread ends once no sender is left
    run("git -C '" + repo.string() + "' checkout -q -- .");
    return f;
}

// Adds the watch before reading the folder, then descends. `added` counts successful watches only,
// and a folder that cannot be opened ends its branch without an error.
void bare_walk(int fd, const fs::path& dir, std::size_t& added) {
    if (::inotify_add_watch(fd, dir.c_str(),
                            IN_CREATE | IN_DELETE | IN_MODIFY | IN_ONLYDIR | IN_DONT_FOLLOW) >= 0)
        ++added;
    DIR* handle = ::opendir(dir.c_str());
    if (!handle) return;
    std::vector<fs::path> subs;
    while (const dirent* entry = ::readdir(handle)) {
        const std::string_view name = entry->d_name;
        // Symbolic links have another entry type and are not followed, so the walk stays inside
        // the tree and cannot loop.
        if (name == "." || name == ".." || entry->d_type != DT_DIR) continue;
        subs.push_back(dir / name);
    }
    ::closedir(handle);
    // The subfolders are collected and the handle closed before descending, so the walk holds one
    // open directory at a time however deep the tree is.
    for (const auto& sub : subs)
        bare_walk(fd, sub, added);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The offsets are the lengths of the prefixes: "--files=" has 8 characters, "--folders="
        // 10 and "--runs=" 7. Arguments that match none of them are ignored.
        if (arg.starts_with("--files=")) files = std::stoul(arg.substr(8));
        if (arg.starts_with("--folders=")) folders = std::stoul(arg.substr(10));
        if (arg.starts_with("--runs=")) runs = std::stoi(arg.substr(7));
    }
    const auto base = quarn::bench::work_dir("quarn-watch-bench");
    quarn::common::async::Runtime runtime{quarn::common::async::Runtime::Options{.worker_threads = 2}};
    try {
        std::vector<Figures> created;
        for (int r = 0; r < runs; ++r)
            created.push_back(creation_burst(runtime, base, r));
        report("(a) creation burst", created);

        const auto repo = base / "repo";
        fs::create_directories(repo);
        // Committed once for all rounds, so the bursts change tracked files instead of adding
        // untracked ones; each round restores this state at its end.
        for (std::size_t i = 0; i < files; ++i)
            touch(repo / ("f" + std::to_string(i)), "base\n");
        // The identity is given on the command line, so the commit does not depend on the user's
        // git configuration.
        run("git -C '" + repo.string() + "' init -q -b main && git -C '" + repo.string() +
            "' add -A && git -C '" + repo.string() +
            "' -c user.name=B -c user.email=b@example.com commit -q -m base");
        std::vector<Figures> modified;
        for (int r = 0; r < runs; ++r)
            modified.push_back(modification_burst(runtime, repo, r));
        report("(b) modification burst", modified);

        const auto tree = base / "tree";
        // A hundred folders per parent: i = 250 becomes d2/e50. With the default 5000 that makes
        // 50 parents, and with the root 5051 folders to watch, which is why the printed counts
        // exceed --folders.
        for (std::size_t i = 0; i < folders; ++i)
            fs::create_directories(tree / ("d" + std::to_string(i / 100)) / ("e" + std::to_string(i % 100)));
        // Larger than a real time in milliseconds, so the first round replaces both.
        double best_watch = 1e18, best_bare = 1e18;
        std::size_t descriptors = 0, added = 0;
        for (int r = 0; r < runs; ++r) {
            // A new manager each round starts without watches, so each add_path_ref registers the
            // whole tree again.
            auto manager = fsw::FsWatcherManager::create(std::make_shared<BenchHost>(tree), {});
            if (!manager) throw std::runtime_error(manager.error());
            auto start = Clock::now();
            if (auto ok = (*manager)->add_path_ref(tree, true); !ok)
                throw std::runtime_error(ok.error().message());
            best_watch = std::min(best_watch, ms(Clock::now() - start));
            // Read while the manager still exists; taking the count and releasing the watches both
            // fall outside the timed span.
            descriptors = (*manager)->descriptor_count();
            manager->reset();

            const int fd = ::inotify_init1(IN_CLOEXEC);
            // Reset per round, since bare_walk adds to it; the printed count is then that of the
            // last round, not a sum.
            added = 0;
            start = Clock::now();
            bare_walk(fd, tree, added);
            best_bare = std::min(best_bare, ms(Clock::now() - start));
            ::close(fd);
        }
        std::printf(
            "(c) recursive watch of %zu folders: %.1f ms; bare inotify_add_watch walk of %zu folders: "
            "%.1f ms; ratio %.2f\n",
            descriptors, best_watch, added, best_bare, best_watch / best_bare);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "watch_bench: %s\n", error.what());
        // The work folder is removed on failure as on success, and the exit status 1 tells the
        // caller that the figures are incomplete.
        fs::remove_all(base);
        return 1;
    }
    fs::remove_all(base);
    return 0;
}
