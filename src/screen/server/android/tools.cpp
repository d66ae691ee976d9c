#include "screen/server/android/tools.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "common/home.hpp"
#include "common/spawn.hpp"
#include "common/unicode_trim.hpp"
#include "core/json/debug_quote.hpp"
#include "core/utf8.hpp"
#include "screen/server/logging.hpp"

namespace quarn::screen::server::android {

namespace fs = std::filesystem;
namespace sc = screen_ctl;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        out.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

template <class T>
std::optional<T> parse_number(std::string_view text) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string joined(const std::string& program, const std::vector<std::string>& args) {
    std::string out = program;
    for (const auto& a : args)
        out += " " + a;
    return out;
}

std::string exit_text(int status) {
    if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

const char* kAdbMissing =
    "adb binary not found: set QUARN_ADB to the adb executable or install the Android SDK platform-tools "
    "(looked in QUARN_ADB, ANDROID_HOME/platform-tools, ANDROID_SDK_ROOT/platform-tools, PATH)";
const char* kSdkMissing =
    "Android SDK not found: set the Android SDK path, ANDROID_HOME, or ANDROID_SDK_ROOT";
const char* kEmulatorMissing =
    "emulator binary not found: set QUARN_EMULATOR to the emulator executable or install the Android SDK "
    "emulator (looked in QUARN_EMULATOR, ANDROID_HOME/emulator, ANDROID_SDK_ROOT/emulator, the default "
    "Windows SDK location, PATH)";
const char* kAgentMissing =
    "screen-sharing agent not found (looked in QUARN_SCREEN_SHARING_AGENT and the per-OS Android Studio "
    "install paths)";
constexpr std::string_view kAgentSubdir = "plugins/android/resources/screen-sharing-agent";
constexpr std::string_view kAgentJar = "screen-sharing-agent.jar";

// "<folder>/<name>" for the first folder of PATH that has it as a file.
std::optional<fs::path> on_path(std::string_view name) {
    const auto path = env_value("PATH");
    if (!path) return std::nullopt;
    std::string_view rest = *path;
    while (true) {
        const auto colon = rest.find(':');
        const auto folder = rest.substr(0, colon);
        if (!folder.empty())
            if (auto candidate = fs::path(folder) / name; is_file(candidate)) return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

// "<value>/<sub>" for ANDROID_HOME, then ANDROID_SDK_ROOT, when a file.
std::optional<fs::path> in_sdk_env(std::string_view sub) {
    for (const char* name : {"ANDROID_HOME", "ANDROID_SDK_ROOT"})
        if (auto v = env_value(name))
            if (auto candidate = fs::path(*v) / sub; is_file(candidate)) return candidate;
    return std::nullopt;
}

sc::PathInfo info_of(sc::PathOrigin origin, const quarn::expected<std::string, Error>& found) {
    if (found) return sc::PathInfo{*found, origin, true, ""};
    return sc::PathInfo{std::nullopt, origin, false, found.error().message()};
}

// The search of this machine, with the overrides the control socket sets.
class SdkTools final : public Tools {
public:
    quarn::expected<std::string, Error> adb_path() override {
        {
            std::shared_lock lock(adb_mutex_);
            if (adb_override_) return *adb_override_;
            if (adb_cache_) return *adb_cache_;
        }
        auto found = search_adb();
        std::unique_lock lock(adb_mutex_);
        if (adb_override_) return *adb_override_;
        adb_cache_ = found;
        return found;
    }

    quarn::expected<std::string, Error> run_adb(const std::vector<std::string>& args,
                                                std::chrono::milliseconds timeout) override {
        auto adb = adb_path();
        if (!adb) return quarn::unexpected(adb.error());
        return run_command(*adb, args, timeout);
    }

    quarn::expected<std::string, Error> emulator_path() override {
        if (auto v = env_value("QUARN_EMULATOR")) return *v;
        if (auto sdk = sdk_path())
            if (auto candidate = fs::path(*sdk) / "emulator/emulator"; is_file(candidate))
                return candidate.string();
        if (auto candidate = in_sdk_env("emulator/emulator")) return candidate->string();
        if (auto candidate = on_path("emulator")) return candidate->string();
        return quarn::unexpected(Error::source_not_found(kEmulatorMissing));
    }

    std::vector<std::string> list_avds() override {
        auto log = logging::log();
        if (auto emulator = emulator_path()) {
            auto out = run_command(*emulator, {"-list-avds"}, 10s);
            if (out) {
                std::vector<std::string> names;
                for (auto line : lines_of(*out))
                    if (auto t = ::quarn::common::trim_unicode_whitespace(line); !t.empty())
                        names.emplace_back(t);
                return names;
            }
            if (log) log->debug("emulator -list-avds failed, trying avdmanager: {}", out.error().message());
        } else if (log) {
            log->debug("emulator -list-avds unavailable, trying avdmanager");
        }
        auto sdk = sdk_path();
        auto avdmanager = sdk ? avdmanager_path_in(*sdk) : std::nullopt;
        if (!avdmanager) {
            if (log) log->debug("avdmanager list avd skipped: avdmanager not found in Android SDK");
            return {};
        }
        auto out = run_command(avdmanager->string(), {"list", "avd", "-c"}, 10s);
        if (!out) {
            if (log) log->debug("avdmanager list avd failed: {}", out.error().message());
            return {};
        }
        std::vector<std::string> names;
        for (auto line : lines_of(*out)) {
            auto t = ::quarn::common::trim_unicode_whitespace(line);
            if (t.starts_with("Name:") || t.starts_with("name:")) {
                names.emplace_back(::quarn::common::trim_unicode_whitespace(t.substr(5)));
                continue;
            }
            if (t.empty() || t.find(':') != std::string_view::npos ||
                t.starts_with("Available Android Virtual Devices"))
                continue;
            names.emplace_back(t);
        }
        return names;
    }

    quarn::expected<sc::PathInfo, Error> set_sdk_override(const std::optional<std::string>& path) override {
        if (path) {
            if (auto ok = validate_sdk_root(*path); !ok) return quarn::unexpected(ok.error());
            if (auto log = logging::log()) log->info("Android SDK override set path={}", *path);
        }
        {
            std::unique_lock lock(sdk_mutex_);
            sdk_override_ = path;
        }
        clear_adb_cache();
        return sdk_path_info();
    }

    quarn::expected<sc::PathInfo, Error> set_adb_override(const std::optional<std::string>& path) override {
        if (path) {
            if (auto ok = run_command(*path, {"version"}, 5s); !ok)
                return quarn::unexpected(Error::source_not_found("adb override " + *path +
                                                                 " is not usable: " + ok.error().message()));
            if (auto log = logging::log()) log->info("adb override set path={}", *path);
        }
        {
            std::unique_lock lock(adb_mutex_);
            adb_override_ = path;
            adb_cache_.reset();
        }
        return adb_path_info();
    }

    quarn::expected<sc::PathInfo, Error> set_agent_dir_override(
        const std::optional<std::string>& path) override {
        std::optional<std::string> resolved;
        if (path) {
            auto dir = resolve_agent_dir(*path);
            if (!dir)
                return quarn::unexpected(Error::source_not_found(
                    "Android Studio path " + *path +
                    " is not usable: screen-sharing-agent.jar not found (expected the Android Studio install "
                    "directory — e.g. /opt/android-studio — or its plugins/android/resources/"
                    "screen-sharing-agent folder)"));
            resolved = dir->string();
            if (auto log = logging::log())
                log->info("screen-sharing agent directory override set path={}", *resolved);
        }
        {
            std::unique_lock lock(agent_mutex_);
            agent_override_ = resolved;
        }
        return agent_dir_info();
    }

    sc::PathInfo sdk_path_info() override {
        sc::PathOrigin origin = sc::PathOrigin::Auto;
        {
            std::shared_lock lock(sdk_mutex_);
            if (sdk_override_)
                origin = sc::PathOrigin::Override;
            else if (env_value("ANDROID_HOME") || env_value("ANDROID_SDK_ROOT"))
                origin = sc::PathOrigin::Env;
        }
        auto sdk = sdk_path();
        if (sdk)
            if (auto ok = validate_sdk_root(*sdk); !ok) return info_of(origin, quarn::unexpected(ok.error()));
        return info_of(origin, sdk);
    }

    sc::PathInfo adb_path_info() override {
        sc::PathOrigin origin = sc::PathOrigin::Auto;
        {
            std::shared_lock lock(adb_mutex_);
            if (adb_override_)
                origin = sc::PathOrigin::Override;
            else if (env_value("QUARN_ADB"))
                origin = sc::PathOrigin::Env;
        }
        return info_of(origin, adb_path());
    }

    sc::PathInfo agent_dir_info() override {
        sc::PathOrigin origin = sc::PathOrigin::Auto;
        std::optional<std::string> over;
        {
            std::shared_lock lock(agent_mutex_);
            over = agent_override_;
        }
        if (over)
            origin = sc::PathOrigin::Override;
        else if (env_value("QUARN_SCREEN_SHARING_AGENT"))
            origin = sc::PathOrigin::Env;
        auto dir = over ? std::optional<std::string>(over) : discover_agent_dir();
        if (dir) return sc::PathInfo{*dir, origin, true, ""};
        return sc::PathInfo{std::nullopt, origin, false, kAgentMissing};
    }

private:
    quarn::expected<std::string, Error> sdk_path() {
        {
            std::shared_lock lock(sdk_mutex_);
            if (sdk_override_) return *sdk_override_;
        }
        for (const char* name : {"ANDROID_HOME", "ANDROID_SDK_ROOT"})
            if (auto v = env_value(name); v && is_dir(*v)) return *v;
        if (auto home = ::quarn::common::home_folder())
            if (auto candidate = *home / "Android/Sdk"; is_dir(candidate)) return candidate.string();
        return quarn::unexpected(Error::source_not_found(kSdkMissing));
    }

    quarn::expected<std::string, Error> search_adb() {
        if (auto v = env_value("QUARN_ADB")) return *v;
        if (auto sdk = sdk_path())
            if (auto candidate = fs::path(*sdk) / "platform-tools/adb"; is_file(candidate))
                return candidate.string();
        if (auto candidate = in_sdk_env("platform-tools/adb")) return candidate->string();
        if (auto candidate = on_path("adb")) return candidate->string();
        return quarn::unexpected(Error::source_not_found(kAdbMissing));
    }

    std::optional<std::string> discover_agent_dir() {
        std::vector<fs::path> candidates;
        if (auto v = env_value("QUARN_SCREEN_SHARING_AGENT")) candidates.emplace_back(*v);
        candidates.push_back(fs::path("/opt/android-studio") / kAgentSubdir);
        if (auto home = ::quarn::common::home_folder())
            candidates.push_back(*home / "android-studio" / kAgentSubdir);
        for (const auto& c : candidates)
            if (is_file(c / kAgentJar)) return c.string();
        return std::nullopt;
    }

    void clear_adb_cache() {
        std::unique_lock lock(adb_mutex_);
        adb_cache_.reset();
    }

    std::shared_mutex adb_mutex_;
    std::optional<std::string> adb_override_;
    std::optional<quarn::expected<std::string, Error>> adb_cache_;
    std::shared_mutex sdk_mutex_;
    std::optional<std::string> sdk_override_;
    std::shared_mutex agent_mutex_;
    std::optional<std::string> agent_override_;
};

std::mutex g_mutex;
std::shared_ptr<Tools> g_tools;

// Numbers of a "label: value" line of `wm size` / `wm density`: the first usable line whose label
// begins with `exact` wins, else the first whose label contains `loose`.
template <class Parse>
auto pick_labelled(std::string_view section, std::string_view exact, std::string_view loose, Parse parse)
    -> decltype(parse(std::string_view{})) {
    decltype(parse(std::string_view{})) fallback;
    for (auto line : lines_of(section)) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const auto label = line.substr(0, colon);
        auto value = parse(::quarn::common::trim_unicode_whitespace(line.substr(colon + 1)));
        if (!value) continue;
        if (::quarn::common::trim_unicode_whitespace(label).starts_with(exact)) return value;
        if (!fallback && label.find(loose) != std::string_view::npos) fallback = value;
    }
    return fallback;
}

}  // namespace

Tools& tools() {
    std::lock_guard lock(g_mutex);
    if (!g_tools) g_tools = std::make_shared<SdkTools>();
    return *g_tools;
}

void set_tools(std::shared_ptr<Tools> replacement) {
    std::lock_guard lock(g_mutex);
    g_tools = std::move(replacement);
}

quarn::expected<std::string, Error> run_command(const std::string& program,
                                                const std::vector<std::string>& args,
                                                std::chrono::milliseconds timeout) {
    const auto command = joined(program, args);
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0) return quarn::unexpected(Error::io(errno));
    if (::pipe2(err, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(out[0]);
        ::close(out[1]);
        return quarn::unexpected(Error::io(e));
    }
    ::quarn::common::SpawnOptions options;
    options.streams = {::quarn::common::ChildStream::null(), ::quarn::common::ChildStream::descriptor(out[1]),
                       ::quarn::common::ChildStream::descriptor(err[1])};
    options.search_path = true;
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    auto spawned = ::quarn::common::spawn_process(program, argv, options);
    ::close(out[1]);
    ::close(err[1]);
    if (!spawned) {
        ::close(out[0]);
        ::close(err[0]);
        return quarn::unexpected(
            Error::capture("failed to spawn " + program + ": " + spawned.error().message()));
    }
    const pid_t pid = *spawned;

    std::array<std::string, 2> buffers;
    std::array<int, 2> fds = {out[0], err[0]};
    const auto started = Clock::now();
    std::optional<Clock::time_point> exited_at;
    std::optional<int> status;
    std::optional<Error> failure;
    std::array<char, 65536> chunk;
    while (true) {
        std::array<pollfd, 2> p{};
        nfds_t n = 0;
        std::array<int, 2> index{};
        for (int i = 0; i < 2; ++i)
            if (fds[i] >= 0) {
                p[n] = {fds[i], POLLIN, 0};
                index[n++] = i;
            }
        if (n > 0 && ::poll(p.data(), n, 10) < 0 && errno != EINTR) {
            failure = Error::io(errno);
            break;
        }
        if (n == 0 && !status) ::usleep(10000);
        bool overflow = false;
        for (nfds_t k = 0; k < n; ++k) {
            if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const int i = index[k];
            const auto got = ::read(fds[i], chunk.data(), chunk.size());
            if (got > 0) {
                buffers[i].append(chunk.data(), static_cast<std::size_t>(got));
                if (buffers[i].size() > kMaxToolOutput) overflow = true;
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                ::close(fds[i]);
                fds[i] = -1;
            }
        }
        if (overflow) {
            if (!status) kill_and_reap(pid);
            status = status.value_or(-1);
            failure = Error::capture(command + " wrote more than 16 MiB of output; run abandoned");
            break;
        }
        if (!status) {
            int st = 0;
            const pid_t w = ::waitpid(pid, &st, WNOHANG);
            if (w == pid) {
                status = st;
                exited_at = Clock::now();
            } else if (w < 0 && errno != EINTR) {
                failure = Error::io(errno);
                kill_and_reap(pid);
                status = -1;
                break;
            } else if (Clock::now() - started >= timeout) {
                kill_and_reap(pid);
                status = -1;
                const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
                failure = Error::capture(command + " timed out after " + std::to_string(secs) +
                                         "s — is the process hung?");
                break;
            }
        }
        // Once the tool ended, its pipes are read until their end or the grace runs out.
        if (status && ((fds[0] < 0 && fds[1] < 0) || Clock::now() - *exited_at >= kPipeGrace)) break;
    }
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
    if (failure) return quarn::unexpected(*failure);
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        return quarn::unexpected(Error::capture(
            command + " failed (" + exit_text(*status) +
            "): " + std::string(::quarn::common::trim_unicode_whitespace(core::lossy_utf8(buffers[1])))));
    return core::lossy_utf8(buffers[0]);
}

std::vector<DeviceEntry> parse_devices(std::string_view text) {
    std::vector<DeviceEntry> out;
    for (auto raw : lines_of(text)) {
        const auto line = ::quarn::common::trim_unicode_whitespace(raw);
        if (line.empty() || line.starts_with("List of devices attached") || line.starts_with("*")) continue;
        std::vector<std::string_view> words;
        std::size_t i = 0;
        while (i < line.size() && words.size() < 2) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
                ++i;
            const auto start = i;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t')
                ++i;
            if (i > start) words.push_back(line.substr(start, i - start));
        }
        if (words.size() < 2) continue;
        DeviceState state;
        if (words[1] == "device")
            state.tag = DeviceState::Tag::Device;
        else if (words[1] == "offline")
            state.tag = DeviceState::Tag::Offline;
        else if (words[1] == "unauthorized")
            state.tag = DeviceState::Tag::Unauthorized;
        else
            state = {DeviceState::Tag::Other, std::string(words[1])};
        out.push_back({std::string(words[0]), std::move(state)});
    }
    return out;
}

quarn::expected<DeviceProps, Error> parse_props_batch(std::string_view text) {
    static constexpr std::array<std::string_view, 4> kMarkers = {
        "==QUARN_MODEL==", "==QUARN_SIZE==", "==QUARN_DENSITY==", "==QUARN_ROTATION=="};
    std::array<std::string, 4> sections;
    int current = -1;
    for (auto line : lines_of(text)) {
        const auto marker =
            std::find(kMarkers.begin(), kMarkers.end(), ::quarn::common::trim_unicode_whitespace(line));
        if (marker != kMarkers.end()) {
            current = static_cast<int>(marker - kMarkers.begin());
            continue;
        }
        if (current >= 0) {
            sections[current].append(line);
            sections[current] += '\n';
        }
    }
    DeviceProps props;
    for (auto line : lines_of(sections[0]))
        if (auto t = ::quarn::common::trim_unicode_whitespace(line); !t.empty()) {
            props.model = std::string(t);
            break;
        }
    auto size = pick_labelled(
        sections[1], "Physical size", "size",
        [](std::string_view v) -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
            const auto x = v.find('x');
            if (x == std::string_view::npos) return std::nullopt;
            auto w = parse_number<std::uint32_t>(::quarn::common::trim_unicode_whitespace(v.substr(0, x)));
            auto h = parse_number<std::uint32_t>(::quarn::common::trim_unicode_whitespace(v.substr(x + 1)));
            if (!w || !h || *w == 0 || *h == 0) return std::nullopt;
            return std::pair{*w, *h};
        });
    if (!size) {
        std::string quoted;
        core::json::debug_quoted(quoted, sections[1]);
        return quarn::unexpected(Error::capture("could not parse `wm size` output from device: " + quoted));
    }
    props.width = size->first;
    props.height = size->second;
    props.density = pick_labelled(sections[2], "Physical density", "density",
                                  [](std::string_view v) { return parse_number<std::uint32_t>(v); });
    const auto rotation = ::quarn::common::trim_unicode_whitespace(sections[3]);
    if (auto r = parse_number<std::uint16_t>(rotation)) {
        props.rotation = *r;
    } else if (!rotation.empty() && rotation != "0") {
        if (auto log = logging::log())
            log->warn("unparsable user_rotation, defaulting to 0 raw={}", rotation);
    }
    if (auto log = logging::log())
        log->info("android device properties model={} width={} height={} density={} rotation={}", props.model,
                  props.width, props.height, props.density ? std::to_string(*props.density) : "none",
                  props.rotation);
    return props;
}

quarn::expected<DeviceProps, Error> device_props(const std::string& serial) {
    auto out = tools().run_adb({"-s", serial, "shell", std::string(kPropsBatch)}, 5s);
    if (!out) return quarn::unexpected(out.error());
    return parse_props_batch(*out);
}

std::optional<fs::path> avdmanager_path_in(const fs::path& sdk) {
    for (const char* sub : {"cmdline-tools/latest/bin/avdmanager", "tools/bin/avdmanager"})
        if (auto candidate = sdk / sub; is_file(candidate)) return candidate;
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(sdk / "cmdline-tools", ec), end; !ec && it != end; it.increment(ec))
        if (auto candidate = it->path() / "bin/avdmanager"; is_file(candidate)) found.push_back(it->path());
    if (found.empty()) return std::nullopt;
    std::sort(found.begin(), found.end());
    return found.back() / "bin/avdmanager";
}

quarn::expected<void, Error> validate_sdk_root(const fs::path& path) {
    const auto p = path.string();
    if (!is_dir(path))
        return quarn::unexpected(Error::source_not_found("Android SDK path " + p + " is not a directory"));
    if (!is_file(path / "platform-tools/adb"))
        return quarn::unexpected(
            Error::source_not_found("Android SDK path " + p + " does not contain platform-tools/adb"));
    if (is_file(path / "emulator/emulator") || avdmanager_path_in(path)) return {};
    return quarn::unexpected(Error::source_not_found("Android SDK path " + p +
                                                     " contains neither emulator/emulator nor avdmanager"));
}

std::optional<fs::path> resolve_agent_dir(const fs::path& path) {
    if (is_file(path / kAgentJar)) return path;
    for (const auto& candidate : {path, path / "Contents"})
        if (auto dir = candidate / kAgentSubdir; is_file(dir / kAgentJar)) return dir;
    return std::nullopt;
}

}  // namespace quarn::screen::server::android
