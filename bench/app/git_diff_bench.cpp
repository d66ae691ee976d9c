// The diff view on a 20,000-line file with 200 changed hunks (the shape of the git server benchmark's
// large file, written into a repository of its own), each against an anchor measured in the same run:
//
//  - parsing git's whole-file diff against `git diff -U999999` producing it, process start included
//    (target: within 1x);
//  - wrapping every row on the wrap worker, from the job sent to the result taken, against a bare loop
//    of calc_measured_wrap_breakpoints over the same texts (target: within 1.2x);
//  - on a private Xvfb, the p99 frame time of wheel scrolling through the diff in the C grammar's
//    colours (the wheel event, the paint recording and its replay until the frame is on screen)
//    against the same frames of the empty view (target: within 1.5x).
//
//   git_diff_bench [--runs=15] [--frames=300]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/syntax/grammar_bundles.hpp"
#include "app/ui/framework.hpp"
#include "app/ui/git/diff_view/diff_parser.hpp"
#include "app/ui/git/diff_view/diff_view.hpp"
#include "app/ui/git/diff_view/wrap_worker.hpp"
#include "app/widgets/text/text_wrap.hpp"
#include "app/widgets/theme/style.hpp"
#include "support/flags.hpp"
#include "support/samples.hpp"
#include "support/window_root.hpp"
#include "support/work_dir.hpp"
#include "support/xvfb.hpp"
#include "ui/draw_context.hpp"
#include "ui/platform/app.hpp"
#include "ui/platform/render_thread.hpp"
#include "ui/platform/window.hpp"

extern char** environ;

namespace {

using namespace quarn;
namespace dv = app::ui::git::diff_view;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kLines = 20'000;
constexpr std::size_t kHunks = 200;
constexpr std::uint32_t kWrapWidth = 700;
constexpr int kWidth = 1200, kHeight = 900;

struct Settings {
    int runs = 15;
    int frames = 300;
} settings;

// The C grammar from the build's bundles, so the frames paint the rows' syntax colours.
void use_grammars() {
    auto& bundles = app::syntax::GrammarBundles::instance();
    bundles.set_source(std::string("file://") + QUARN_GRAMMAR_BUILD_DIR);
    if (!bundles.set_cache_dir(bench::work_dir("git-diff-bench") / "syntax") || !bundles.download({"c"}))
        throw std::runtime_error("the C grammar bundle is missing");
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs `args` with stdout into `out` (when given) and waits for it.
int run(const std::vector<std::string>& args, std::string* out = nullptr) {
    int fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out) {
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (auto& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (out) {
        ::close(fds[1]);
        char buf[65536];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
            out->append(buf, static_cast<std::size_t>(n));
        ::close(fds[0]);
    }
    if (spawned != 0) throw std::runtime_error("cannot start " + args[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> git(const fs::path& repo, std::vector<std::string> args) {
    std::vector<std::string> argv = {"git",
                                     "-C",
                                     repo.string(),
                                     "-c",
                                     "user.name=Bench",
                                     "-c",
                                     "user.email=bench@example.com",
                                     "-c",
                                     "core.fsmonitor=false"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// A repository whose big.c has 20,000 lines, 200 of them changed in the working tree, evenly spaced.
fs::path make_repo() {
    const fs::path repo = bench::work_dir("git-diff-bench") / "repo";
    fs::create_directories(repo);
    run(git(repo, {"init", "-q"}));
    std::string before, after;
    const std::size_t every = kLines / kHunks;
    for (std::size_t k = 0; k < kLines; ++k) {
        const std::string line = "    value_" + std::to_string(k) + " = compute(" + std::to_string(k * 7) +
                                 ", \"a string of some length\");  // line " + std::to_string(k) + "\n";
        before += line;
        after += k % every == every / 2 ? "    changed_" + std::to_string(k) + "();\n" : line;
    }
    std::ofstream(repo / "big.c", std::ios::binary) << before;
    run(git(repo, {"add", "big.c"}));
    run(git(repo, {"commit", "-q", "-m", "big"}));
    std::ofstream(repo / "big.c", std::ios::binary | std::ios::trunc) << after;
    return repo;
}

std::vector<std::string> diff_args(const fs::path& repo) {
    return git(repo, {"diff", "--no-ext-diff", "--no-textconv", "--no-color", "-U999999", "--", "big.c"});
}

void measure_parse(const fs::path& repo, const std::string& diff) {
    for (int r = 0; r < settings.runs; ++r) {
        auto start = Clock::now();
        run(diff_args(repo));
        bench::samples().add("git diff", seconds_since(start) * 1e3);
        start = Clock::now();
        const dv::ParsedSideBySideDiff parsed = dv::parse_side_by_side_diff(diff, "big.c");
        bench::samples().add("parse", seconds_since(start) * 1e3);
        if (parsed.rows.size() != kLines + kHunks) throw std::runtime_error("unexpected rows");
    }
}

void measure_wrap(const std::vector<dv::SideBySideLine>& rows) {
    std::vector<std::optional<std::string>> texts;
    for (const dv::SideBySideLine& row : rows)
        texts.emplace_back(row.kind == dv::RowKind::Removed ? row.left_text : row.right_text);
    auto& worker = dv::WrapLayoutWorker::instance();
    std::mutex mutex;
    std::condition_variable arrived;
    std::uint64_t results = 0;
    worker.set_result_hook([&] {
        std::lock_guard lock(mutex);
        ++results;
        arrived.notify_all();
    });
    const std::uint64_t view = worker.new_view_id();
    const ui::DrawContext measure = [] {
        ui::DrawContext ctx = ui::DrawContext::new_measuring();
        ctx.set_font(std::nullopt, 12.0f, false);
        return ctx;
    }();
    for (int r = 0; r < settings.runs; ++r) {
        const auto generation = static_cast<std::uint64_t>(r + 1);
        dv::WrapLayoutJob job{view, generation, {}, "", 12, 4, kWrapWidth};
        for (const auto& text : texts)
            job.texts.push_back(text);
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(mutex);
            seen = results;
        }
        auto start = Clock::now();
        worker.set_current(view, generation);
        worker.send(std::move(job));
        {
            std::unique_lock lock(mutex);
            if (!arrived.wait_for(lock, 60s, [&] { return results > seen; }))
                throw std::runtime_error("the wrap worker did not answer");
        }
        const std::optional<dv::WorkerResult> result = worker.take_result(view, generation);
        bench::samples().add("wrap worker", seconds_since(start) * 1e3);
        if (!result || result->lines->size() < rows.size()) throw std::runtime_error("no layout");

        start = Clock::now();
        app::widgets::CharWidthMap widths;
        std::size_t lines = 0;
        for (const auto& text : texts) {
            const std::string_view cut = std::string_view(*text).substr(0, dv::wrap_cut_length(*text));
            lines += app::widgets::calc_measured_wrap_breakpoints(cut, static_cast<float>(kWrapWidth), 4,
                                                                  measure, widths)
                         .size() +
                     1;
        }
        bench::samples().add("bare wrap", seconds_since(start) * 1e3);
        if (lines != result->lines->size())
            std::fprintf(stderr, "note: the worker made %zu visual lines, the bare loop %zu\n",
                         result->lines->size(), lines);
    }
    worker.set_result_hook({});
    worker.forget(view);
}

// Wheel scrolling through the diff, and the same frames of the empty view, in a window of their own.
class Frames {
public:
    explicit Frames(ui::platform::PlatformApp& app) : frames_(app, "quarn-git-diff-bench", kWidth, kHeight) {
        frames_.view().set_visible(true);
    }

    // `frames` wheel notches; the empty view has nothing to scroll.
    void scroll(const char* name) {
        frames_.settle([this] { frames_.view().poll_highlight_results(); });
        frames_.scroll(name, settings.frames,
                       [](ui::EventResult r) { return r == ui::EventResult::Consume; });
    }
    void show(const std::string& diff) {
        auto& view = frames_.view();
        view.set_mode(false);
        view.set_diff(dv::parse_side_by_side_diff(diff, "big.c"), "abc");
        // Until the worker has wrapped the rows and the first windows are coloured.
        const auto deadline = Clock::now() + 60s;
        while (!view.layout().visual_lines() && Clock::now() < deadline) {
            frames_.app().pump_events(5ms);
            ui::platform::paint_pending_windows();
        }
    }
    void clear() { frames_.view().clear(); }

private:
    bench::WheelFrames<app::ui::git::GitDiffView> frames_;
};

void print_p99(const char* what, const std::string& mine, const std::string& anchor, double target) {
    const double a = bench::samples().percentile(anchor, 0.99), b = bench::samples().percentile(mine, 0.99);
    if (a <= 0 || b <= 0) return;
    std::printf("%s: p99 %.2f ms against %.2f ms, ratio %.2fx (target <= %.1fx)\n", what, b, a, b / a,
                target);
}

}  // namespace

int main(int argc, char** argv) {
    bench::take_flags(argc, argv,
                      {{"--runs=", [](const std::string& v) { settings.runs = std::stoi(v); }},
                       {"--frames=", [](const std::string& v) { settings.frames = std::stoi(v); }}});
    try {
        use_grammars();
        const fs::path repo = make_repo();
        std::string diff;
        run(diff_args(repo), &diff);
        measure_parse(repo, diff);
        measure_wrap(dv::parse_side_by_side_diff(diff, "big.c").rows);
        {
            bench::Xvfb xvfb("1300x1000x24");
            auto app = ui::platform::PlatformApp::start();
            if (!app) throw std::runtime_error(app.error());
            Frames frames(**app);
            for (int round = 0; round < 3; ++round) {
                frames.clear();
                frames.scroll("empty frame");
                frames.show(diff);
                frames.scroll("diff frame");
            }
        }
        std::printf("\n");
        bench::print_ratio("parse of 20,000 lines, 200 hunks vs git diff -U999999", "parse", "git diff", 1.0,
                           "ms");
        bench::print_ratio("wrap of every row on the worker vs the bare loop", "wrap worker", "bare wrap",
                           1.2, "ms");
        print_p99("wheel scrolling frame vs the empty view", "diff frame", "empty frame", 1.5);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "git_diff_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
