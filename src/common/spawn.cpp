#include "common/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

extern char** environ;

namespace quarn::common {

namespace {

// The action list and attributes of one spawn, released however it ends.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The texts as the null-terminated array exec takes; posix_spawn does not write through it.
std::vector<char*> c_strings(const std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (const auto& text : texts)
        pointers.push_back(const_cast<char*>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

void add_stream(posix_spawn_file_actions_t& actions, const ChildStream& stream, int target) {
    switch (stream.kind) {
        case ChildStream::Kind::Inherited:
            break;
        case ChildStream::Kind::Null:
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY,
                                             0);
            break;
        case ChildStream::Kind::Descriptor:
            posix_spawn_file_actions_adddup2(&actions, stream.fd, target);
            break;
        case ChildStream::Kind::Opened:
            posix_spawn_file_actions_addopen(&actions, target, stream.path.c_str(), stream.flags, 0);
            break;
    }
}

short set_signals(posix_spawnattr_t& attributes, ChildSignals signals) {
    sigset_t defaults;
    switch (signals) {
        case ChildSignals::Inherited:
            return 0;
        case ChildSignals::PipeDefault:
            sigemptyset(&defaults);
            sigaddset(&defaults, SIGPIPE);
            break;
        case ChildSignals::AllDefault:
            sigfillset(&defaults);
            sigdelset(&defaults, SIGKILL);
            sigdelset(&defaults, SIGSTOP);
            break;
    }
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    return POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
}

}  // namespace

expected<pid_t, std::error_code> spawn_process(const std::string& program,
                                               const std::vector<std::string>& argv,
                                               const SpawnOptions& options) {
    SpawnSetup setup;
    for (int target = 0; target < 3; ++target)
        add_stream(setup.actions, options.streams[static_cast<std::size_t>(target)], target);
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd->c_str());
    if (options.close_other_descriptors) posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    short flags = set_signals(setup.attributes, options.signals);
    if (options.new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&setup.attributes, flags);

    const auto args = c_strings(argv);
    std::vector<char*> env;
    if (options.environment) env = c_strings(*options.environment);
    char* const* envp = options.environment ? env.data() : environ;
    pid_t pid = -1;
    const int error =
        options.search_path
            ? posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes, args.data(), envp)
            : posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, args.data(), envp);
    if (error != 0) return unexpected(std::error_code(error, std::system_category()));
    return pid;
}

}  // namespace quarn::common
