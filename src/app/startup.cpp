#include "app/startup.hpp"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "app/app_state/app_state.hpp"
#include "app/app_state/drag_staging.hpp"
#include "app/app_state/global.hpp"
#include "app/app_state/terminal_actions.hpp"
#include "app/i18n/i18n.hpp"
#include "app/ipc/cli_forward.hpp"
#include "app/ipc/listener.hpp"
#include "app/local_server.hpp"
#include "app/main_loop.hpp"
#include "app/platform/app_logging.hpp"
#include "app/platform/desktop.hpp"
#include "app/platform/launch.hpp"
#include "app/screen_nv12_sink.hpp"
#include "app/screenshot_hook.hpp"
#include "app/syntax/grammar_startup.hpp"
#include "common/async/runtime.hpp"
#include "common/home.hpp"
#include "common/logging.hpp"
#include "common/unicode_trim.hpp"
#include "core/utf8.hpp"
#include "transport/limits.hpp"
#include "ui/componentstate.hpp"
#include "ui/draw_context.hpp"
#include "ui/platform/app.hpp"
#include "ui/platform/clipboard_image.hpp"
#include "ui/platform/drag_out.hpp"

namespace quarn::app {

namespace {

bool blank(std::string_view text) {
    return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// Ends the process. The runtime's tasks are aborted and its threads joined first (bounded, so that a
// stuck blocking job cannot hold the exit), then the log is flushed and the process ends without
// running static destructors or exit handlers: threads started elsewhere and detached (TLS and font
// warm-ups, the server reaper, log clean-up) may still be using what those would tear down.
[[noreturn]] void end_process(int status, const std::shared_ptr<common::async::Runtime>& runtime = nullptr) {
    if (runtime) {
        std::packaged_task<void()> stop([runtime] { runtime->shutdown(); });
        auto stopped = stop.get_future();
        try {
            std::thread(std::move(stop)).detach();
            if (stopped.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
                spdlog::warn("The runtime did not stop within 5 s; exiting anyway");
        } catch (const std::system_error& error) {
            spdlog::warn("Cannot stop the runtime before exiting: {}", error.what());
        }
    }
    common::flush_logging(std::chrono::seconds(2));
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace

std::vector<std::string> startup_arguments(int argc, const char* const* argv) {
    std::vector<std::string> out;
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr && argv[i][0] != '-') out.emplace_back(argv[i]);
    }
    return out;
}

std::optional<StartupPath> resolve_startup_path(std::string_view argument) {
    if (argument.empty()) return std::nullopt;
    std::error_code error;
    const auto made_absolute = std::filesystem::absolute(std::filesystem::path(argument), error);
    // Absolute, without resolving links: only "." parts and empty trailing parts go.
    std::filesystem::path absolute;
    for (const auto& part : made_absolute) {
        if (part != "." && !part.empty()) absolute /= part;
    }
    if (!error && std::filesystem::is_directory(absolute, error)) return StartupPath{absolute, std::nullopt};
    if (!error && std::filesystem::exists(absolute, error)) {
        if (!absolute.has_parent_path() || absolute.parent_path() == absolute) {
            spdlog::warn("Ignoring startup path argument '{}': file has no parent directory", argument);
            return std::nullopt;
        }
        return StartupPath{absolute.parent_path(), absolute};
    }
    spdlog::warn("Ignoring startup path argument '{}': not an existing file or folder", argument);
    return std::nullopt;
}

std::filesystem::path drag_staging_folder() {
    return app_state::drag_staging_root();
}

ClientConfig load_startup_settings() {
    auto loaded = load_client_config();
    ClientConfig config = std::move(loaded.config);
    if (normalize_client_config(config)) {
        auto path = config_file_path();
        auto written =
            path ? persist_to_path(*path, config) : expected<void, std::string>(unexpected(path.error()));
        // The repaired values are used all the same: falling back to the defaults would hide the
        // stored servers, and the next save would then erase them from the file.
        if (!written) spdlog::warn("Failed to save the repaired client config: {}", written.error());
    }
    return config;
}

bool normalize_client_config(ClientConfig& config) {
    const ClientConfig before = config;
    const ClientConfig defaults;
    config.version = 1;
    for (auto* size : {&config.terminal_font_size, &config.editor_font_size}) {
        if (*size == 0) *size = 1;
    }
    config.editor_tab_width = std::clamp<std::uint16_t>(config.editor_tab_width, 1, 8);
    const std::pair<std::string*, const std::string*> texts[] = {
        {&config.font, &defaults.font},
        {&config.terminal_font, &defaults.terminal_font},
        {&config.terminal_theme, &defaults.terminal_theme},
        {&config.editor_font, &defaults.editor_font},
    };
    for (const auto& [value, fallback] : texts) {
        if (blank(*value)) *value = *fallback;
    }
    if (common::trim_ascii_whitespace(config.terminal_theme) == "warm") config.terminal_theme = "Amber";
    // Stored servers are the user's: every entry stays, including one that names this machine.
    if (config.server_index < -1 || config.server_index >= static_cast<std::int64_t>(config.servers.size()))
        config.server_index = -1;
    return config.version != before.version || config.terminal_font_size != before.terminal_font_size ||
           config.editor_font_size != before.editor_font_size ||
           config.editor_tab_width != before.editor_tab_width || config.font != before.font ||
           config.terminal_font != before.terminal_font || config.terminal_theme != before.terminal_theme ||
           config.editor_font != before.editor_font || config.server_index != before.server_index;
}

void run(int argc, char** argv) {
    // Folders, crash handler and logging.
    diagnostics::init_logging();

    // The start-up path, the environment of the launching shell, and launch forwarding.
    std::vector<StartupPath> startups;
    for (const auto& argument : startup_arguments(argc, argv)) {
        if (auto path = resolve_startup_path(argument)) startups.push_back(std::move(*path));
    }
    std::optional<StartupPath> startup;
    if (!startups.empty()) startup = startups.front();
    std::map<std::string, std::string> envs;
    if (startup) {
        const bool from_terminal = ::isatty(0) || ::isatty(1) || ::isatty(2);
        envs = cli_forward::collect_forwarded_envs(from_terminal);
        // Each folder of the launch goes to the running instance, one terminal each.
        std::size_t forwarded = 0;
        for (const auto& path : startups) {
            const auto cwd = core::lossy_utf8(path.folder.string());
            const cli_forward::ForwardRequest request{
                cwd, envs, path.file ? std::optional(core::lossy_utf8(path.file->string())) : std::nullopt};
            auto pid =
                cli_forward::try_forward(request, std::chrono::steady_clock::now() + std::chrono::seconds(5));
            if (!pid) break;
            spdlog::info("Launch forwarded to a running instance; exiting pid={} cwd={} cli={}", *pid, cwd,
                         from_terminal);
            ++forwarded;
        }
        if (forwarded > 0) {
            if (forwarded < startups.size())
                spdlog::warn("The running instance took {} of the launch's {} folders", forwarded,
                             startups.size());
            end_process(0);
        }
        if (startups.size() > 1)
            spdlog::info("Launch takes over with the first of its {} folders", startups.size());
        spdlog::info("Launch takes over; opening terminal here cwd={}", startup->folder.string());
    }

    // The editor's grammar cache; an empty one is filled in the background.
    {
        const auto syntax_dir = common::home_folder().value_or(".") / ".ostrelterminal" / "syntax";
        std::error_code error;
        std::filesystem::create_directories(syntax_dir, error);
        if (error) {
            spdlog::warn("could not create syntax cache dir: {}", error.message());
        } else {
            syntax::start_grammar_cache(syntax_dir);
        }
    }
    utils::spawn_font_cache_warmup();
    {
        // What an earlier run staged for a drag out of a window; a link is removed, not followed.
        std::error_code error;
        std::filesystem::remove_all(drag_staging_folder(), error);
        ui::platform::remove_promise_folders();
    }

    auto platform = ui::platform::PlatformApp::start();
    if (!platform) {
        spdlog::error("Cannot open the display: {}", platform.error());
        std::fprintf(stderr, "quarn: cannot open the display: %s\n", platform.error().c_str());
        end_process(1);
    }
    (*platform)->catch_termination_signals();

    std::shared_ptr<common::async::Runtime> runtime;
    try {
        runtime =
            std::make_shared<common::async::Runtime>(common::async::Runtime::Options{.worker_threads = 4});
    } catch (const std::exception& error) {
        spdlog::critical("Failed to create the asynchronous runtime: {}", error.what());
        std::abort();
    }

    const ClientConfig config = load_startup_settings();
    i18n::set_current_locale(locale_from_config(config.language));
    ::quarn::ui::set_tooltip_translator([](std::string_view key) { return std::string(i18n::t(key)); });
    ui::set_ui_font(config.font);

    auto [sender, receiver] = ui::make_channel<app_state::AppMessage>((*platform)->wake_function());
    app_state::global::install(app_state::AppState(config, sender, runtime));
    app_state::global::instance_mut()->set_clipboard_text = [](const std::string& text) {
        return ui::platform::set_clipboard_text(text);
    };
    app_state::global::instance_mut()->screen_nv12 = make_render_nv12_sink();
    app_state::screen::install_cursor_sink(make_registry_cursor_sink());
    app_state::screen::install_host_clipboard(
        [](const std::string& text) { return ui::platform::set_clipboard_text(text); });
    app_state::global::instance_mut()->screen_local_display = local_display_size;
    app_state::clipboard_image_reader() = []() -> std::optional<app_state::RgbaImage> {
        auto image = ui::platform::get_clipboard_image();
        if (!image) return std::nullopt;
        return app_state::RgbaImage{std::move(image->rgba), image->width, image->height};
    };

    auto screenshot_turn = install_screenshot_actions((*platform)->wake_function());
    ipc_listener::spawn(*runtime, sender, static_cast<std::uint32_t>(::getpid()));

    // The local server: always for a start-up folder, else only when it was the last selection.
    std::int32_t server_index = 0;
    {
        auto state = app_state::global::instance_mut();
        if (startup) state->server_index = -1;
        server_index = state->server_index;
    }
    const auto timings = app_state::global::instance()->local_server_timings;
    if (startup) {
        spdlog::info("Startup terminal request cwd={}", startup->folder.string());
        local_server::ensure_local_server_ready(timings);
        auto state = app_state::global::instance_mut();
        state->set_pending_startup_cwd(
            core::lossy_utf8(startup->folder.string()), std::move(envs),
            startup->file ? std::optional(core::lossy_utf8(startup->file->string())) : std::nullopt);
    } else if (server_index == -1) {
        spdlog::info("Last selection was the local server; ensuring it is running");
        local_server::ensure_local_server_ready(timings);
    }

    // The first window, then the connection.
    MainLoop loop(**platform, std::move(receiver));
    loop.after_messages = std::move(screenshot_turn);
    auto first = loop.open_window(std::nullopt, [](app_state::AppState& state, ui::WindowId id) {
        state.main_window_id = id;
        state.focus_window(id);
    });
    if (!first) {
        spdlog::error("Cannot open the first window: {}", first.error());
        end_process(1, runtime);
    }
    (void)app_state::global::instance_mut()->connect_to_server();
    loop.run();
    spdlog::info("event loop exited, terminating process");
    syntax::stop_grammar_cache();
    // Forwarding pages still waiting for their lifetime to pass hold tickets: they go now.
    if (const auto& pages = app_state::global::instance_mut()->private_pages) pages->remove_all();
    end_process(0, runtime);
}

}  // namespace quarn::app
