// Folder listings of a folder of 100,000 entries, against their anchors measured in the same run:
//
//  - the listing job (read, sort) against `find DIR -mindepth 1 -maxdepth 1 -printf '%y %f\n' | sort`;
//  - the annotated listing of the same folder inside a repository (read, git's marks, read again)
//    against running the same `git status` and `git check-ignore` alone.
//
//   files_bench [--entries=N] [benchmark flags]
//
// The folders are made once per run in a private folder (about 100,000 small files each).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "server/features/sessions_git_cli.hpp"
#include "server/files/path_listing.hpp"
#include "support/work_dir.hpp"

namespace fs = std::filesystem;
namespace files = quarn::server::files;
namespace git = quarn::server::features::git;

namespace {

std::size_t entries = 100000;

void touch(const fs::path& path, std::string_view text = {}) {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path.string());
    if (!text.empty() && ::write(fd, text.data(), text.size()) < 0) throw std::runtime_error("write failed");
    ::close(fd);
}

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Every 50th entry a folder, the rest files of mixed case; in the repository every tenth file is
// committed and changed afterwards, every 100th is ignored, the rest untracked.
fs::path make_folder(const fs::path& dir, bool repo) {
    fs::create_directories(dir);
    for (std::size_t i = 0; i < entries; ++i) {
        const std::string name = (i % 3 == 0 ? "File" : "file") + std::to_string(i);
        if (i % 50 == 0)
            fs::create_directory(dir / name);
        else
            touch(dir / (name + (i % 100 == 1 ? ".log" : ".txt")), "1");
    }
    if (!repo) return dir;
    const auto root = dir.parent_path();
    touch(root / ".gitignore", "*.log\n");
    run("git -C '" + root.string() + "' init -q -b main");
    std::string add = "cd '" + dir.string() + "' && ls | awk 'NR % 10 == 0' | grep '\\.txt$' | xargs git add";
    run(add);
    run("git -C '" + root.string() + "' -c user.name=B -c user.email=b@example.com commit -q -m base");
    run("cd '" + dir.string() +
        "' && ls | awk 'NR % 20 == 0' | grep '\\.txt$' | xargs -I{} sh -c 'echo 2 > {}'");
    return dir;
}

const fs::path& plain_folder() {
    static const fs::path dir = make_folder(quarn::bench::work_dir("quarn-files-bench") / "plain", false);
    return dir;
}

const fs::path& repo_folder() {
    static const fs::path dir =
        make_folder(quarn::bench::work_dir("quarn-files-bench") / "repo" / "big", true);
    return dir;
}

void BM_AnchorFindSort(benchmark::State& state) {
    const std::string command = "find '" + plain_folder().string() +
                                "' -mindepth 1 -maxdepth 1 -printf '%y %f\\n' | sort > /dev/null";
    for (auto _ : state)
        run(command);
}
BENCHMARK(BM_AnchorFindSort)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListingJob(benchmark::State& state) {
    const files::ListingTarget target{plain_folder().string(), plain_folder().string(), files::kRuntimeOs};
    for (auto _ : state) {
        auto items = files::read_path_content_fast(target);
        if (!items || items->size() != entries) state.SkipWithError("listing failed");
        benchmark::DoNotOptimize(items);
    }
}
BENCHMARK(BM_ListingJob)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AnchorGitAlone(benchmark::State& state) {
    const auto dir = repo_folder().string();
    const auto root = repo_folder().parent_path().string();
    std::string names;
    for (const auto& entry : fs::directory_iterator(dir))
        names += "big/" + entry.path().filename().string() + '\0';
    for (auto _ : state) {
        auto status = git::run(root, {"status", "--porcelain=v1", "-z", "-uall", "--", "big"}, true);
        auto ignored = git::run_with_input(root, {"check-ignore", "-z", "--stdin", "--"}, names);
        if (!status || !ignored || ignored->out.empty()) state.SkipWithError("git failed");
    }
}
BENCHMARK(BM_AnchorGitAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AnnotatedListing(benchmark::State& state) {
    const files::ListingTarget target{repo_folder().string(), repo_folder().string(), files::kRuntimeOs};
    for (auto _ : state) {
        files::clear_git_caches();
        auto items = files::finish_path_content_annotation(target);
        if (!items || !*items) state.SkipWithError("no annotation");
        benchmark::DoNotOptimize(items);
    }
}
BENCHMARK(BM_AnnotatedListing)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.starts_with("--entries=")) entries = std::stoul(arg.substr(10));
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    fs::remove_all(quarn::bench::work_dir("quarn-files-bench"));
    return 0;
}
