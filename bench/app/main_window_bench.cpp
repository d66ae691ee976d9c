// The main window on a private Xvfb, on the real model and a quarn-server of this build, in a loop like
// the application's (platform events and paints, the model's messages, the window's ticks and syncs):
//
//  - frame: a whole frame of a 1600 x 1000 main window (recording, replay under Mesa, presented) with 20
//    tabs, the active one a 2 x 2 split of four terminals full of coloured text, sidebar and chat
//    stand-ins shown; anchor: the same four sessions drawn by a bare terminal container, the only
//    component of a window of the same size, placed where the main window has its terminals;
//  - tab switch: an `xdotool click` on the other of two recently shown tabs until the presented frame
//    shows that tab's session; anchor: a click on the sidebar toggle until the presented frame has the
//    sidebar shown or hidden (a purely local relayout). The first switch to a tab never shown is
//    reported apart.
//
// While a switch is timed, the frame that shows its outcome is made synchronous, so that it is presented
// when its paint returns; the frames before it go as the application's do.
//
//   main_window_bench [--frames=300] [--switches=100] [--server=PATH] [benchmark flags]

#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "app/ui/content_panel/container_area.hpp"
#include "app/ui/content_panel/content_panel.hpp"
#include "app/ui/root_panel.hpp"
#include "app/ui/terminal/terminal_container.hpp"
#include "app/ui/title_bar/title_bar.hpp"
#include "app/ui/window_manager.hpp"
#include "core/protocol/messages.hpp"
#include "support/app_model.hpp"
#include "support/flags.hpp"
#include "support/run.hpp"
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
using app::app_state::AppState;
using app::app_state::TabInfo;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kWidth = 1600, kHeight = 1000;
constexpr int kAnchorX = kWidth + 50;
constexpr std::size_t kTabs = 20;

struct Settings {
    std::string server = QUARN_SERVER_BINARY;
    int frames = 300;
    int switches = 100;
} settings;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}
using quarn::bench::percentile;
using quarn::bench::samples;

pid_t spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        throw std::runtime_error(argv[0] + " could not be started");
    return pid;
}
void run(const std::vector<std::string>& argv) {
    const pid_t pid = spawn(argv);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
}

class Bench {
public:
    Bench(ui::platform::PlatformApp& app, const fs::path& dir) : app_(app) {
        model_.emplace(settings.server, dir, 40, 100, ui::WindowId{1}, app.wake_function(), [this] {
            auto manager = app::ui::WindowManager::open(std::nullopt, [](ui::WindowId id) {
                app::app_state::global::instance_mut()->windows[id] =
                    std::make_unique<app::app_state::WindowState>(id);
            });
            if (!manager) throw std::runtime_error(manager.error());
            manager_ = std::move(*manager);
            return manager_->window_id();
        });
        window_ = *ui::platform::Window::by_id(manager_->window_id());
        window_.resize(0, 0, kWidth, kHeight);
        window_.set_on_paint([this](const ui::platform::PaintRequest& r) {
            // The awaited frame alone is made synchronous: it is presented when its paint returns.
            const bool awaited = awaited_ && awaited_();
            ui::platform::FORCE_SYNC_FRAMES = awaited;
            manager_->paint(r.width, r.height, r.scale);
            ui::platform::FORCE_SYNC_FRAMES = false;
            ++frames_;
            if (awaited) {
                shown_at_ = Clock::now();
                awaited_ = nullptr;
            }
        });
        manager_->initial_sync();
        turn_until([&] { return window_.size().w == kWidth && window_.size().h == kHeight; },
                   "the window's size");
        { manager_->handle_ui_event(app::app_state::model_event::ChatPanelShown{true}); }
        first_tab_ = model_->id();
        split_into_four(dir);
        add_tabs();
        open_anchor();
        settle();
    }
    ~Bench() {
        anchor_root_.window.reset();
        container_.reset();
        if (anchor_) anchor_->close();
        manager_.reset();
    }

    // One whole frame of the main window, presented.
    double main_frame() {
        ui::platform::RenderThread::global().invalidate(window_.render_handle());
        manager_->root().force_invalidate();
        const auto start = Clock::now();
        ui::platform::FORCE_SYNC_FRAMES = true;
        manager_->paint(kWidth, kHeight, window_.scale());
        ui::platform::FORCE_SYNC_FRAMES = false;
        return ms(Clock::now() - start);
    }
    // One whole frame of the anchor window, presented.
    double anchor_frame() {
        ui::platform::RenderThread::global().invalidate(anchor_->render_handle());
        anchor_root_.force_invalidate();
        const auto start = Clock::now();
        ui::platform::FORCE_SYNC_FRAMES = true;
        paint_anchor(kWidth, kHeight, anchor_->scale());
        ui::platform::FORCE_SYNC_FRAMES = false;
        return ms(Clock::now() - start);
    }
    // Between frames the loop runs as usual.
    void idle_turn() { turn(0ms); }

    // From a click on the tab of `session` to the presented frame showing it.
    double switch_to(const core::SessionId& session) {
        const auto [x, y] = tab_point(session);
        return click_until(
            x, y, [this, session] { return shows(session); }, "a tab switch");
    }
    double toggle_sidebar() {
        const auto button = manager_->root().title_bar().right_menu().left_panel_button().frame();
        const bool shown = sidebar_shown();
        return click_until(
            button.x + button.w / 2, button.y + button.h / 2,
            [this, shown] { return sidebar_shown() != shown; }, "a sidebar toggle");
    }

    const core::SessionId& first_tab() const { return first_tab_; }
    const core::SessionId& second_tab() const { return second_tab_; }
    // A session of a tab on the strip's first page that was never shown, if one is left.
    std::optional<core::SessionId> take_unshown_tab() {
        while (!unshown_.empty()) {
            const auto id = unshown_.back();
            unshown_.pop_back();
            if (tab_frame(id).w > 0) return id;
        }
        return std::nullopt;
    }

private:
    static std::size_t real_tabs(const AppState& s, ui::WindowId window) {
        const auto* w = s.find_window(window);
        if (w == nullptr) return 0;
        return static_cast<std::size_t>(std::count_if(w->tabs.begin(), w->tabs.end(),
                                                      [](const TabInfo& t) { return t.tab_id.has_value(); }));
    }

    app::terminal::TerminalContainer& main_container() {
        return dynamic_cast<app::ui::content_panel::ContainerArea&>(
                   manager_->root().content_panel().terminal_container())
            .container();
    }
    bool sidebar_shown() { return manager_->root().content_panel().left_panel_rect().w > 0; }
    // The container shows the session and its terminal has something on screen.
    bool shows(const core::SessionId& session) {
        if (main_container().view_for_session(session) == nullptr) return false;
        auto s = model_->model();
        const auto it = s->session_runtimes.find(session);
        if (it == s->session_runtimes.end() || it->second.output_on_hold || it->second.rebuild_in_progress)
            return false;
        const auto text = it->second.terminal_read()->grid_to_string();
        return text.find_first_not_of(" \n") != std::string::npos;
    }

    ui::Rect tab_frame(const core::SessionId& session) {
        std::vector<core::SessionId> ids;
        {
            auto s = model_->model();
            const auto* w = s->find_window(window_.id());
            const TabInfo* tab = w ? w->tab_info_for_session(session) : nullptr;
            if (tab == nullptr) return {};
            for (const auto& info : tab->sessions)
                ids.push_back(info.id);
        }
        auto& strip = manager_->root().title_bar().tab_strip();
        const auto viewport = strip.viewport();
        for (const auto& tab : strip.tabs()) {
            if (!tab->id() || std::find(ids.begin(), ids.end(), *tab->id()) == ids.end()) continue;
            const auto f = tab->frame();
            if (f.x < viewport.x || f.x + f.w > viewport.x + viewport.w) return {};
            return f;
        }
        return {};
    }
    std::pair<int, int> tab_point(const core::SessionId& session) {
        const auto f = tab_frame(session);
        if (f.w <= 0) throw std::runtime_error("the tab is not on the strip");
        return {f.x + std::min(20, f.w / 3), f.y + f.h / 2};
    }

    // Puts the pointer at (x, y), then times `xdotool click` until `shown` holds after a presented frame.
    template <class Shown>
    double click_until(int x, int y, Shown shown, const char* what) {
        run({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
        settle();
        shown_at_.reset();
        awaited_ = shown;
        const auto start = Clock::now();
        const pid_t clicker = spawn({"xdotool", "click", "1"});
        const auto deadline = start + 60s;
        while (!shown_at_) {
            if (Clock::now() > deadline) {
                awaited_ = nullptr;
                throw std::runtime_error(std::string("timed out: ") + what);
            }
            turn(1ms);
        }
        ::waitpid(clicker, nullptr, 0);
        return ms(*shown_at_ - start);
    }

    void paint_anchor(std::int32_t w, std::int32_t h, float scale) {
        app::widgets::StyleScope scope(app::widgets::window_style(anchor_->id()));
        auto ctx = ui::DrawContext::begin_recording(scale);
        if (!ctx) return;
        anchor_root_.paint(*ctx);
        anchor_->submit_frame(std::move(*ctx).finish_recording(), w, h);
    }

    // One loop turn, as the application's main loop takes it.
    void turn(std::chrono::milliseconds wait) {
        app_.pump_events(wait);
        ui::platform::paint_pending_windows();
        events_.clear();
        model_->turn(0ms, &events_);
        manager_->tick(Clock::now());
        std::vector<const app::app_state::ModelEvent*> handled;
        for (const auto& event : events_) {
            if (event.target_window && *event.target_window != window_.id()) continue;
            manager_->handle_ui_event(event.what);
            handled.push_back(&event.what);
            if (container_) app::app_state::handle_model_event(*container_, event.what);
        }
        manager_->sync_after_events(handled);
    }
    template <class Done>
    void turn_until(Done done, const char* what) {
        const auto deadline = Clock::now() + 90s;
        while (!done()) {
            if (Clock::now() > deadline) throw std::runtime_error(std::string("timed out: ") + what);
            turn(5ms);
        }
    }
    // Turns until no window has painted for half a second.
    void settle() {
        std::uint64_t last = ~std::uint64_t{0};
        auto quiet_since = Clock::now();
        while (Clock::now() - quiet_since < 500ms) {
            turn(5ms);
            if (frames_ != last) last = frames_, quiet_since = Clock::now();
        }
    }

    std::vector<core::SessionId> first_tab_sessions() {
        std::vector<core::SessionId> out;
        auto s = model_->model();
        const auto* tab = s->window_state(window_.id()).tab_info_for_session(first_tab_);
        if (tab && tab->layout) app::terminal::collect_layout_session_ids(*tab->layout, out);
        return out;
    }
    template <class Message>
    void send(Message message, const char* what) {
        auto s = model_->model();
        if (!s->client || !s->client->send_message(std::move(message)).has_value())
            throw std::runtime_error(std::string(what) + " was not sent");
    }
    void split(const core::SessionId& target, core::TabSplitPlacement placement) {
        const auto before = first_tab_sessions().size();
        core::protocol::SplitTerminal m;
        m.target_session_id = target;
        m.placement = placement;
        send(std::move(m), "a split");
        turn_until([&] { return first_tab_sessions().size() > before; }, "a split");
    }
    void show_colours(const std::vector<core::SessionId>& ids) {
        for (const auto& id : ids)
            model_->model()->send_input_to_session(id, bench::Model::bytes("clear; cat " + colours_ + "\r"));
        turn_until(
            [&] {
                auto s = model_->model();
                return std::all_of(ids.begin(), ids.end(), [&](const core::SessionId& id) {
                    const auto it = s->session_runtimes.find(id);
                    return it != s->session_runtimes.end() &&
                           it->second.terminal_read()->grid_to_string().find("ZABC") != std::string::npos;
                });
            },
            "the coloured text");
    }
    // The first tab: four terminals in two columns of two, each showing the coloured text.
    void split_into_four(const fs::path& dir) {
        colours_ = (dir / "colours.txt").string();
        std::ofstream(colours_) << bench::colour_text();
        split(first_tab_, core::TabSplitPlacement::Right);
        const auto second = first_tab_sessions().back();
        split(first_tab_, core::TabSplitPlacement::Bottom);
        split(second, core::TabSplitPlacement::Bottom);
        show_colours(first_tab_sessions());
    }
    // Tabs created on the server behind the window's back: listed, never shown. The second one is shown
    // a few times and shows the coloured text too.
    void add_tabs() {
        std::vector<core::SessionId> known;
        {
            auto s = model_->model();
            for (const auto& tab : s->window_state(window_.id()).tabs)
                for (const auto& info : tab.sessions)
                    known.push_back(info.id);
        }
        for (std::size_t i = 1; i < kTabs; ++i) {
            core::protocol::CreateSession create;
            create.size = {40, 100};
            send(std::move(create), "a new session");
        }
        turn_until([&] { return real_tabs(*model_->model(), window_.id()) == kTabs; }, "20 tabs");
        {
            auto s = model_->model();
            for (const auto& tab : s->window_state(window_.id()).tabs) {
                if (tab.sessions.empty() ||
                    std::find(known.begin(), known.end(), tab.sessions.front().id) != known.end())
                    continue;
                unshown_.push_back(tab.sessions.front().id);
            }
        }
        std::reverse(unshown_.begin(), unshown_.end());
        second_tab_ = unshown_.back();
        unshown_.pop_back();
        settle();
        switch_to(second_tab_);
        show_colours({second_tab_});
        for (int i = 0; i < 3; ++i) {
            switch_to(first_tab_);
            switch_to(second_tab_);
        }
        switch_to(first_tab_);
    }
    // The anchor: the first tab's layout in a bare container, in a window as large as the main one and
    // where the main window has its terminals (the same grids, the same pixels presented).
    void open_anchor() {
        settle();
        const auto area = main_container().frame();
        std::optional<core::TerminalLayout> layout;
        {
            auto s = model_->model();
            const auto* tab = s->window_state(window_.id()).tab_info_for_session(first_tab_);
            if (tab) layout = tab->layout;
        }
        if (!layout) throw std::runtime_error("the first tab has no layout");
        ui::platform::WindowBuilder b;
        b.title = "quarn-main-window-bench-anchor";
        b.position = std::pair{kAnchorX, 0};
        b.width = kWidth;
        b.height = kHeight;
        anchor_ = *b.build();
        app::widgets::set_window_style(anchor_->id(),
                                       app::widgets::window_style(manager_->window_id()).base());
        container_.emplace(anchor_->id(), *layout);
        anchor_root_.window = *anchor_;
        anchor_root_.register_child(&*container_);
        anchor_root_.propagate_window_id(anchor_->id());
        container_->register_children();
        anchor_root_.arrange(ui::Rect{0, 0, kWidth, kHeight});
        container_->arrange(area);
        anchor_->set_on_paint([this](const ui::platform::PaintRequest& r) {
            paint_anchor(r.width, r.height, r.scale);
            ++frames_;
        });
        anchor_->show();
    }

    ui::platform::PlatformApp& app_;
    std::unique_ptr<app::ui::WindowManager> manager_;  // made by the model's constructor
    std::optional<bench::Model> model_;
    ui::platform::Window window_;
    bench::WindowRoot anchor_root_;  // outlives the container it holds
    std::optional<ui::platform::Window> anchor_;
    std::optional<app::terminal::TerminalContainer> container_;
    app::app_state::UiEvents events_;
    std::string colours_;
    core::SessionId first_tab_, second_tab_;
    std::vector<core::SessionId> unshown_;
    std::uint64_t frames_ = 0;
    std::function<bool()> awaited_;
    std::optional<Clock::time_point> shown_at_;
};

struct Fixture {
    explicit Fixture(const fs::path& dir) : xvfb("3400x1100x24") {
        auto started = ui::platform::PlatformApp::start();
        if (!started) throw std::runtime_error(started.error());
        app = std::move(*started);
        bench.emplace(*app, dir);
    }
    ~Fixture() { bench.reset(); }
    bench::Xvfb xvfb;
    std::unique_ptr<ui::platform::PlatformApp> app;
    std::optional<Bench> bench;
};

std::optional<Fixture>& fixture_slot() {
    static std::optional<Fixture> f;
    return f;
}
const fs::path& work_dir() {
    static const fs::path dir = bench::work_dir("main-window");
    return dir;
}
Bench& fixture() {
    auto& f = fixture_slot();
    if (!f) f.emplace(work_dir());
    return *f->bench;
}

void note(benchmark::State& state, const std::string& name, double millis) {
    bench::note(state, name, millis / 1000);
}

void BM_MainWindowFrame(benchmark::State& state) {
    auto& b = fixture();
    for (auto _ : state) {
        note(state, "main window frame", b.main_frame());
        state.PauseTiming();
        b.idle_turn();
        state.ResumeTiming();
    }
}

void BM_BareContainerFrame(benchmark::State& state) {
    auto& b = fixture();
    for (auto _ : state) {
        note(state, "container frame", b.anchor_frame());
        state.PauseTiming();
        b.idle_turn();
        state.ResumeTiming();
    }
}

void BM_TabSwitch(benchmark::State& state) {
    auto& b = fixture();
    bool to_second = true;
    for (auto _ : state) {
        note(state, "tab switch", b.switch_to(to_second ? b.second_tab() : b.first_tab()));
        to_second = !to_second;
    }
}

void BM_SidebarToggle(benchmark::State& state) {
    auto& b = fixture();
    for (auto _ : state)
        note(state, "sidebar toggle", b.toggle_sidebar());
}

void BM_FirstSwitchToUnshownTab(benchmark::State& state) {
    auto& b = fixture();
    for (auto _ : state) {
        const auto tab = b.take_unshown_tab();
        if (!tab) {
            state.SkipWithError("no tab left that was never shown");
            break;
        }
        note(state, "first switch", b.switch_to(*tab));
    }
}

void register_all() {
    auto timed = [](const char* name, void (*fn)(benchmark::State&), int iterations) {
        benchmark::RegisterBenchmark(name, fn)
            ->Iterations(iterations)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    };
    timed("BM_MainWindowFrame", BM_MainWindowFrame, settings.frames);
    timed("BM_BareContainerFrame", BM_BareContainerFrame, settings.frames);
    // An even count: both tabs, and the sidebar, end as they began.
    const int switches = settings.switches + settings.switches % 2;
    timed("BM_TabSwitch", BM_TabSwitch, switches);
    timed("BM_SidebarToggle", BM_SidebarToggle, switches);
    timed("BM_FirstSwitchToUnshownTab", BM_FirstSwitchToUnshownTab, 6);
}

void print_summary() {
    const auto get = [](const char* name) { return samples().of(name); };
    const auto main = get("main window frame"), bare = get("container frame");
    const auto tab = get("tab switch"), sidebar = get("sidebar toggle"), first = get("first switch");
    std::printf("\n");
    if (!main.empty() && !bare.empty()) {
        const double m = percentile(main, 0.5), a = percentile(bare, 0.5);
        std::printf(
            "frame: main window median %.2f ms, bare container median %.2f ms (%zu frames each), "
            "ratio %.2fx (target <= 1.15x)\n",
            m, a, main.size(), a > 0 ? m / a : 0.0);
    }
    if (!tab.empty() && !sidebar.empty()) {
        const double t = percentile(tab, 0.95), b = percentile(sidebar, 0.95);
        std::printf(
            "click to presented frame: tab switch median %.2f ms p95 %.2f ms, sidebar toggle median "
            "%.2f ms p95 %.2f ms (%zu each), p95 ratio %.2fx (target <= 2x)\n",
            percentile(tab, 0.5), t, percentile(sidebar, 0.5), b, tab.size(), b > 0 ? t / b : 0.0);
    }
    if (!first.empty())
        std::printf("first switch to a tab never shown: median %.2f ms, slowest %.2f ms (%zu tabs)\n",
                    percentile(first, 0.5), percentile(first, 1.0), first.size());
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    bench::take_flags(argc, argv,
                      {{"--frames=", [](const std::string& v) { settings.frames = std::stoi(v); }},
                       {"--switches=", [](const std::string& v) { settings.switches = std::stoi(v); }},
                       {"--server=", [](const std::string& v) { settings.server = v; }}});
    // The model keeps its settings in a home of the run's own.
    const auto home = work_dir() / "client-home";
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    register_all();
    const auto ran = bench::run_benchmarks(argc, argv, "main_window_bench");
    int status = ran ? *ran : 1;
    try {
        fixture_slot().reset();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "main_window_bench: %s\n", e.what());
        status = 1;
    }
    print_summary();
    std::error_code ignored;
    fs::remove_all(work_dir(), ignored);
    return status;
}
