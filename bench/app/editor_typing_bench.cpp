// Typing in the code editor against vim, in the same run and alternating: one keystroke in the middle
// of a file of 1,000, 100,000 and 1,000,000 lines (a character typed, then Backspace, each one sample),
// for the editor its key handling and the repaint it asks for (drawn into a recording context with the
// FreeType measurer), for vim the time from writing the key to its PTY to the first byte of its redraw.
// Both show plain text: vim runs with -u NONE, the editor opens a ".txt" file.
// Targets: at most 1.5x vim at 100,000 lines, and the editor's 1,000,000-line keystroke within 1.3x of
// its 1,000-line one. A line break (Enter, then Backspace joining the lines again) is timed the same way
// beside it, since it changes the lines after the caret.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "app/ui/editor/code_editor/code_editor.hpp"
#include "support/flags.hpp"
#include "support/pty.hpp"
#include "support/samples.hpp"
#include "support/work_dir.hpp"
#include "ui/draw_context.hpp"
#include "ui/platform/fonts.hpp"

namespace {

namespace bench = quarn::bench;
namespace fw = quarn::ui;
namespace fs = std::filesystem;
using quarn::app::ui::editor::CodeEditor;
using Clock = std::chrono::steady_clock;

constexpr fw::Rect kFrame{0, 0, 900, 700};
int g_keystrokes = 400;  // per benchmark run, half characters and half Backspaces (--keystrokes=)

// Short source-like lines, 25 bytes on average (100,000 lines are about 2.5 MB). The lines around the
// middle, where the caret types and the view shows, are the same at every size, so that the sizes differ
// only in how much text lies elsewhere.
const fs::path& file_of(std::size_t lines) {
    static std::map<std::size_t, fs::path> files;
    if (const auto it = files.find(lines); it != files.end()) return it->second;
    static const char* const kWords[] = {"int", "value", "return",    "if", "(x)",
                                         "{",   "}",     "ptr->next", "0;", "//"};
    constexpr std::size_t kAround = 100;
    const std::size_t middle = lines / 2;
    std::mt19937 rng(7);
    std::mt19937 around(11);
    std::string s;
    for (std::size_t l = 0; l < lines; ++l) {
        std::mt19937& words = l + kAround >= middle && l < middle + kAround ? around : rng;
        const std::size_t n = 3 + words() % 6;
        for (std::size_t i = 0; i < n; ++i) {
            s += kWords[words() % std::size(kWords)];
            s += ' ';
        }
        s.back() = '\n';
    }
    const fs::path path = bench::work_dir("editor-typing") / ("lines-" + std::to_string(lines) + ".txt");
    std::ofstream(path, std::ios::binary) << s;
    return files.emplace(lines, path).first->second;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void paint(CodeEditor& editor) {
    auto ctx = fw::DrawContext::begin_recording(1.0f);
    editor.paint(*ctx);
    benchmark::DoNotOptimize(std::move(*ctx).finish_recording());
}

// One editor per file size, its caret in the middle line, kept for the whole run.
CodeEditor& editor_for(std::size_t lines) {
    static std::map<std::size_t, std::unique_ptr<CodeEditor>> editors;
    auto& slot = editors[lines];
    if (!slot) {
        static const bool fonts = [] {
            fw::platform::install_text_measurer();
            return true;
        }();
        (void)fonts;
        slot = std::make_unique<CodeEditor>();
        slot->arrange(kFrame);
        const fs::path& path = file_of(lines);
        const std::string text = read_file(path);
        slot->set_content(path.string(), {text.begin(), text.end()}, {});
        const std::size_t middle = lines / 2;
        slot->buffer().move_cursor_to(middle, 4, false);
        slot->ensure_cursor_visible();
        paint(*slot);
    }
    return *slot;
}

// The thread's own processor time: on a loaded machine the wall clock also counts the time other
// processes held the processor, more of it the longer a sample runs.
double thread_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Alternates `first` and `second` at the caret; `what` names the samples.
void type_keys(benchmark::State& state, const fw::KeyEvent& first, const fw::KeyEvent& second,
               const std::string& what) {
    const auto lines = static_cast<std::size_t>(state.range(0));
    CodeEditor& editor = editor_for(lines);
    bool typed = false;
    const std::string n = std::to_string(lines);
    for (auto _ : state) {
        const double cpu_start = thread_seconds();
        const auto start = Clock::now();
        editor.on_key_down(typed ? second : first);
        const auto keyed = Clock::now();
        const double cpu_keyed = thread_seconds();
        paint(editor);
        const auto end = Clock::now();
        const double cpu_end = thread_seconds();
        bench::samples().add(what + " cpu " + n, (cpu_end - cpu_start) * 1e6);
        bench::samples().add(what + " key cpu " + n, (cpu_keyed - cpu_start) * 1e6);
        // The two parts as well: the edit with its bookkeeping, and the repaint of the visible rows.
        bench::samples().add(what + " key " + n, std::chrono::duration<double>(keyed - start).count() * 1e6);
        bench::samples().add(what + " paint " + n, std::chrono::duration<double>(end - keyed).count() * 1e6);
        bench::note(state, what + " " + n, std::chrono::duration<double>(end - start).count(), 1e6);
        typed = !typed;
    }
}

const fw::KeyEvent kErase{"", fw::KeyCode::of(fw::Key::Backspace), {}};

void BM_Editor(benchmark::State& state) {
    type_keys(state, fw::KeyEvent{"x", fw::KeyCode::character(U'x'), {}}, kErase, "editor");
}

void BM_EditorLineBreak(benchmark::State& state) {
    type_keys(state, fw::KeyEvent{"", fw::KeyCode::of(fw::Key::Enter), {}}, kErase, "editor line break");
}

// vim in a PTY of 40 rows and 120 columns, in insert mode on the middle line of the file.
class Vim {
public:
    explicit Vim(std::size_t lines) {
        const fs::path& path = file_of(lines);
        pid_ = bench::spawn_in_pty(master_,
                                   {"env", "TERM=xterm-256color", "vim", "-u", "NONE", "-i", "NONE", "-N",
                                    "-n", "-c", "set backspace=2 noshowmode", path.string()},
                                   40, 120);
        settle(std::chrono::milliseconds(1500));
        send(":" + std::to_string(lines / 2 + 1) + "\r04li");
        settle(std::chrono::milliseconds(300));
    }
    ~Vim() {
        send("\x1b:q!\r");
        settle(std::chrono::milliseconds(200));
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        ::close(master_);
    }
    Vim(const Vim&) = delete;
    Vim& operator=(const Vim&) = delete;

    // Seconds from writing the key to the first byte of vim's answer; the rest of the answer is read
    // before the next key, outside the time.
    double key(std::string_view bytes) {
        settle(std::chrono::milliseconds(2));
        const auto start = Clock::now();
        send(bytes);
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) throw std::runtime_error("vim did not answer a key");
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        drain();
        return seconds;
    }

private:
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(master_, bytes.data(), bytes.size());
            if (n <= 0) throw std::runtime_error("cannot write to vim");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void drain() {
        char buf[65536];
        pollfd p{master_, POLLIN, 0};
        while (::poll(&p, 1, 0) == 1 && ::read(master_, buf, sizeof buf) > 0) {
        }
    }
    // Reads until vim has been quiet for `quiet`.
    void settle(std::chrono::milliseconds quiet) {
        char buf[65536];
        pollfd p{master_, POLLIN, 0};
        while (::poll(&p, 1, static_cast<int>(quiet.count())) == 1) {
            if (::read(master_, buf, sizeof buf) <= 0) break;
        }
    }

    int master_ = -1;
    pid_t pid_ = -1;
};

Vim& vim_for(std::size_t lines) {
    static std::map<std::size_t, std::unique_ptr<Vim>> running;
    auto& slot = running[lines];
    if (!slot) slot = std::make_unique<Vim>(lines);
    return *slot;
}

void BM_Vim(benchmark::State& state) {
    const auto lines = static_cast<std::size_t>(state.range(0));
    Vim& vim = vim_for(lines);
    bool typed = false;
    for (auto _ : state) {
        bench::note(state, "vim " + std::to_string(lines), vim.key(typed ? "\x7f" : "x"), 1e6);
        typed = !typed;
    }
}

void print_summary() {
    std::printf("\n");
    for (const std::size_t lines : {1000, 100000, 1000000}) {
        const std::string n = std::to_string(lines);
        const std::string what = "keystroke in the middle of " + n + " lines";
        bench::print_ratio(what.c_str(), "editor " + n, "vim " + n, 1.5, "us", 1);
    }
    bench::print_ratio("editor keystroke, 1,000,000 lines against 1,000", "editor 1000000", "editor 1000",
                       1.3, "us", 1);
    bench::print_ratio("editor key handling, 1,000,000 lines against 1,000", "editor key 1000000",
                       "editor key 1000", 1.3, "us", 1);
    bench::print_ratio("editor repaint, 1,000,000 lines against 1,000", "editor paint 1000000",
                       "editor paint 1000", 1.3, "us", 1);
    bench::print_ratio("editor keystroke in processor time, 1,000,000 lines against 1,000",
                       "editor cpu 1000000", "editor cpu 1000", 1.3, "us", 1);
    bench::print_ratio("editor key handling in processor time, 1,000,000 lines against 1,000",
                       "editor key cpu 1000000", "editor key cpu 1000", 1.3, "us", 1);
    bench::print_ratio("editor line break, 1,000,000 lines against 1,000", "editor line break 1000000",
                       "editor line break 1000", 1.3, "us", 1);
    bench::print_ratio("editor line break key handling, 1,000,000 lines against 1,000",
                       "editor line break key 1000000", "editor line break key 1000", 1.3, "us", 1);
    bench::print_ratio("editor line break in processor time, 1,000,000 lines against 1,000",
                       "editor line break cpu 1000000", "editor line break cpu 1000", 1.3, "us", 1);
}

}  // namespace

int main(int argc, char** argv) {
    bench::take_flags(argc, argv,
                      {{"--keystrokes=", [](const std::string& v) { g_keystrokes = std::stoi(v); }}});
    benchmark::Initialize(&argc, argv);
    // The editor and its anchor alternate, so that a change of the machine's load touches both.
    for (int round = 0; round < 3; ++round) {
        for (const std::int64_t lines : {1000, 100000, 1000000}) {
            bench::register_timed("BM_Editor", BM_Editor, lines, g_keystrokes);
            bench::register_timed("BM_Vim", BM_Vim, lines, g_keystrokes);
            bench::register_timed("BM_EditorLineBreak", BM_EditorLineBreak, lines, g_keystrokes);
        }
    }
    int status = 0;
    try {
        benchmark::RunSpecifiedBenchmarks();
        print_summary();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "editor_typing_bench: %s\n", e.what());
        status = 1;
    }
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(bench::work_dir("editor-typing"), ignored);
    return status;
}
