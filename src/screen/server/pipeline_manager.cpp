#include "screen/server/pipeline_manager.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "common/async/thread_name.hpp"
#include "screen/server/android/agent.hpp"
#include "screen/server/android/catalog.hpp"
#include "screen/server/android/input.hpp"
#include "screen/server/android/screenrecord.hpp"
#include "screen/server/android/tools.hpp"
#include "screen/server/encoder/tunables.hpp"
#include "screen/server/logging.hpp"
#include "screen/server/passthrough/passthrough.hpp"
#include "screen/server/platform/x11_capture.hpp"
#include "screen/server/platform/x11_input.hpp"
#include "screen/server/simulator/coredevice_hid.hpp"
#include "screen/server/simulator/simulator.hpp"

namespace quarn::screen::server {

namespace {

using namespace std::chrono_literals;
namespace cs = common::server;

long long since_ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

bool is_display(const SourceSelection& s) {
    return std::holds_alternative<source_kind::MainDisplay>(s) ||
           std::holds_alternative<source_kind::Display>(s) ||
           std::holds_alternative<source_kind::DisplayName>(s) ||
           std::holds_alternative<source_kind::VirtualDisplay>(s);
}

bool is_window(const SourceSelection& s) {
    return std::holds_alternative<source_kind::Window>(s) ||
           std::holds_alternative<source_kind::WindowTitle>(s);
}

}  // namespace

// ---- StreamControl ---------------------------------------------------------------------------------

bool StreamControl::request_join_keyframe(Instant now) {
    std::unique_lock lock(join_mutex_);
    if (last_join_ && now - *last_join_ < kJoinSpacing) {
        const auto since = since_ms(now - *last_join_);
        lock.unlock();
        if (auto l = logging::log())
            l->debug("late-joiner IDR throttled (join IDR too recent) since_last_ms={}", since);
        return false;
    }
    last_join_ = now;
    lock.unlock();
    if (auto l = logging::log()) l->info("forcing IDR for late joiner");
    keyframe_->store(true);
    return true;
}

bool StreamControl::request_recovery_keyframe(const std::string& reason, Instant now) {
    std::unique_lock lock(recovery_mutex_);
    if (last_recovery_ && now - *last_recovery_ < kRecoverySpacing) {
        const auto since = since_ms(now - *last_recovery_);
        lock.unlock();
        if (auto l = logging::log())
            l->debug("recovery IDR throttled (very recent request) reason=\"{}\" since_last_ms={}", reason,
                     since);
        return false;
    }
    last_recovery_ = now;
    lock.unlock();
    if (auto l = logging::log()) l->info("forcing IDR reason=\"{}\"", reason);
    keyframe_->store(true);
    return true;
}

// The input mapping of a stream: the geometry of its display, else one to one onto the screen.
input::Rect input_mapping(const SourceSelection& source, const std::vector<platform::X11Monitor>& monitors) {
    input::Rect rect;
    if (!is_display(source)) return rect;
    auto monitor = platform::pick_monitor(monitors, source);
    if (!monitor) return rect;
    rect.origin_x = monitor->x;
    rect.origin_y = monitor->y;
    rect.width = monitor->width;
    rect.height = monitor->height;
    rect.target = std::to_string(monitor->id);
    return rect;
}

bool same_source(const SourceSelection& a, const SourceSelection& b) {
    return static_cast<const SourceSelection::variant&>(a) == static_cast<const SourceSelection::variant&>(b);
}

// ---- PipelineManager -------------------------------------------------------------------------------

PipelineManager::PipelineManager(Settings settings, cs::MediaServer& transport,
                                 std::shared_ptr<StreamingEventChannel> events,
                                 std::shared_ptr<ActiveSources> active, capture::PipelineDeps deps,
                                 std::shared_ptr<input::InputRegistry> inputs,
                                 input::BackendFactory input_backend,
                                 clipboard::HostClipboard* host_clipboard)
    : settings_(std::move(settings)),
      transport_(transport),
      events_(std::move(events)),
      active_(std::move(active)),
      deps_(std::move(deps)),
      inputs_(std::move(inputs)),
      input_backend_(std::move(input_backend)),
      host_clipboard_(host_clipboard ? host_clipboard : &clipboard::HostClipboard::process()),
      own_clipboard_(host_clipboard == nullptr) {}

PipelineManager::~PipelineManager() {
    for (const auto id : running())
        stop_stream(id);
}

void PipelineManager::on_subscribed(std::uint16_t stream, const std::string& spec,
                                    const cs::Endpoint& client) {
    auto log = logging::log();
    SourceSelection source = settings_.default_source;
    if (!spec.empty()) {
        auto parsed = SourceSelection::parse(spec);
        if (parsed)
            source = std::move(*parsed);
        else if (log)
            log->warn("client requested an invalid source ({}); using the default", parsed.error());
    }
    if (const auto it = pipelines_.find(stream); it != pipelines_.end()) {
        if (stream == 0 && !same_source(it->second.source, source)) {
            if (log)
                log->info("switching capture source per client request old={} new={}",
                          it->second.source.spec(), source.spec());
            stop_stream(0);
        } else {
            if (auto* control = this->control(stream)) control->request_join_keyframe();
            replay_cursor(stream, it->second);
            return;
        }
    }
    start_stream(client, stream, source, spec);
}

quarn::expected<std::thread, Error> PipelineManager::start_capture(const capture::CaptureShared& shared) {
    try {
        return std::thread([shared, &transport = transport_, events = events_, ended = ended_, deps = deps_] {
            ::quarn::common::async::set_current_thread_name("quarn-screen-osx-pipe");
            capture::run(shared, transport, events, ended, deps);
        });
    } catch (const std::system_error& e) {
        return quarn::unexpected(
            Error::io_text(std::string("failed to spawn the capture thread: ") + e.what()));
    }
}

quarn::expected<std::pair<std::thread, std::string>, Error> PipelineManager::start_android(
    const std::string& wanted, const capture::CaptureShared& shared, std::shared_ptr<FrameSize> frame_size,
    std::shared_ptr<android::agent::Shared>& agent) {
    using namespace std::chrono_literals;
    namespace an = android;
    auto log = logging::log();
    auto listed = an::tools().run_adb({"devices"}, 5s);
    if (!listed) return quarn::unexpected(listed.error());
    const auto devices = an::parse_devices(*listed);
    std::vector<std::string> ready;
    bool unauthorized = false, offline = false;
    for (const auto& d : devices) {
        if (d.state.tag == an::DeviceState::Tag::Device) ready.push_back(d.serial);
        unauthorized = unauthorized || d.state.tag == an::DeviceState::Tag::Unauthorized;
        offline = offline || d.state.tag == an::DeviceState::Tag::Offline;
    }
    an::forget_absent(ready);
    if (ready.empty()) {
        if (unauthorized)
            return quarn::unexpected(Error::source_not_found(
                "Android device is unauthorized: unlock it and accept the \"Allow USB debugging\" (RSA "
                "fingerprint) dialog, then retry"));
        if (offline)
            return quarn::unexpected(Error::source_not_found(
                "Android device is offline: reconnect the USB cable or run `adb reconnect`, then retry"));
        return quarn::unexpected(Error::source_not_found(
            "no Android devices found: connect a device with USB debugging enabled or "
            "start an emulator (`adb devices` shows nothing usable)"));
    }
    std::string serial = wanted.empty() ? ready.front() : wanted;
    if (std::find(ready.begin(), ready.end(), serial) == ready.end()) {
        std::string list;
        for (const auto& r : ready)
            list += (list.empty() ? "" : ", ") + r;
        return quarn::unexpected(
            Error::source_not_found("Android device '" + serial + "' not found; ready devices: " + list));
    }
    auto props = an::device_props(serial);
    if (!props) return quarn::unexpected(props.error());
    if (log) log->info("android device resolved serial={} model={}", serial, props->model);
    std::unique_ptr<passthrough::EncodedFrameSource> source;
    auto screenrecord = [&]() -> quarn::expected<void, Error> {
        auto made = an::ScreenrecordSource::create(serial, shared.stream, shared.keyframe, events_);
        if (!made) return quarn::unexpected(made.error());
        source = std::move(*made);
        return {};
    };
    if (serial.starts_with("emulator-") && an::has_screenrecord(serial)) {
        if (log) log->info("android backend: screenrecord (device MediaCodec) serial={}", serial);
        if (auto ok = screenrecord(); !ok) return quarn::unexpected(ok.error());
    } else {
        const auto info = an::tools().agent_dir_info();
        std::optional<std::filesystem::path> dir;
        if (info.valid && info.value) dir = *info.value;
        auto adb = std::make_shared<an::agent::AdbCli>();
        // Without Android Studio's agent on this machine the route is skipped without asking the device.
        auto deployed =
            dir ? an::agent::deploy(*adb, serial, dir)
                : quarn::expected<void, Error>(quarn::unexpected(Error::source_not_found(info.detail)));
        if (deployed) {
            const auto [w, h] = an::record_size(props->width, props->height, props->rotation * 90u);
            auto made = an::agent::ScreenSharingAgentSource::with_adb(
                adb, serial, w, h, shared.stream, settings_.clipboard_mode >= 2, shared.keyframe, events_);
            agent = made->shared();
            source = std::move(made);
            if (log)
                log->info(
                    "android backend: screen-sharing agent (device MediaCodec + control channel) serial={}",
                    serial);
        } else {
            const std::string agent_error = deployed.error().message();
            if (log)
                log->info(
                    "android backend: screen-sharing agent unavailable, falling back to screenrecord "
                    "serial={} "
                    "error={}",
                    serial, agent_error);
            if (!an::has_screenrecord(serial))
                return quarn::unexpected(Error::capture(
                    "android:" + serial + ": no usable capture backend: the screen-sharing agent failed (" +
                    agent_error + ") and the device has no `screenrecord`"));
            if (auto ok = screenrecord(); !ok) return quarn::unexpected(ok.error());
        }
    }
    passthrough::Shared pass;
    pass.source = shared.source;
    pass.stop = shared.stop;
    pass.keyframe = shared.keyframe;
    pass.frame_size = std::move(frame_size);
    pass.stream = shared.stream;
    pass.stats = shared.stats;
    try {
        std::thread thread([source = std::move(source), &transport = transport_, pass = std::move(pass),
                            events = events_, ended = ended_]() mutable {
            ::quarn::common::async::set_current_thread_name("quarn-screen-passthrough");
            passthrough::run(std::move(source), transport, std::move(pass), std::move(events),
                             std::move(ended));
        });
        return std::pair{std::move(thread), serial};
    } catch (const std::system_error& e) {
        return quarn::unexpected(
            Error::io_text(std::string("failed to spawn the passthrough thread: ") + e.what()));
    }
}

quarn::expected<std::shared_ptr<platform::virtual_display::VirtualDisplay>, Error>
PipelineManager::open_virtual(const SourceSelection& source) {
    namespace vd = platform::virtual_display;
    auto log = logging::log();
    const bool virtual_source = std::holds_alternative<source_kind::VirtualDisplay>(source);
    const bool wanted = encoder::virtual_display_override().value_or(settings_.virtual_display);
    const auto main = deps_.main_display ? deps_.main_display() : std::nullopt;
    if (!virtual_source && (!wanted || main)) return nullptr;
    const auto preset = encoder::stream_tunables().max_resolution;
    const auto max = encoder::max_resolution_pixels(preset);
    const auto max_name = std::string(encoder::max_resolution_text(preset).value_or("4k"));
    auto made = [&]() -> quarn::expected<std::shared_ptr<vd::VirtualDisplay>, Error> {
        const auto client = vd::client_display();
        auto plan = vd::plan_size(client, max, main);
        if (!plan) return quarn::unexpected(plan.error());
        vd::set_applied_client(plan->applied);
        if (log) {
            const auto px = std::to_string(plan->points_width * (plan->hidpi ? 2 : 1)) + "x" +
                            std::to_string(plan->points_height * (plan->hidpi ? 2 : 1));
            const auto pt = std::to_string(plan->points_width) + "x" + std::to_string(plan->points_height);
            if (plan->applied)
                log->info(
                    "virtual display at the client-reported resolution client={}x{} scale={} hidpi={} "
                    "pixels={} max={}",
                    client->width, client->height, client->scale / 100.0, plan->hidpi, px, max_name);
            else if (plan->headless)
                log->info("headless host: virtual display at the max resolution max={} points={}", max_name,
                          pt);
            else if (plan->capped)
                log->info("virtual display capped to the max resolution max={} points={}", max_name, pt);
        }
        if (!deps_.make_virtual)
            return quarn::unexpected(Error::capture("virtual display unavailable on this host"));
        return deps_.make_virtual(plan->points_width, plan->points_height, plan->hidpi);
    }();
    if (made) return made;
    if (virtual_source) return quarn::unexpected(made.error());
    if (log)
        log->warn("virtual display unavailable ({}), capturing the requested physical display instead",
                  made.error().message());
    return nullptr;
}

void PipelineManager::start_stream(const cs::Endpoint& client, std::uint16_t stream,
                                   const SourceSelection& source, const std::string& spec) {
    auto log = logging::log();
    const auto tunables = encoder::stream_tunables();
    capture::CaptureShared shared;
    shared.source = source;
    shared.fps = tunables.fps_override.value_or(settings_.fps);
    shared.bitrate_kbps = settings_.bitrate_kbps;
    shared.stream = stream;
    shared.codec = static_cast<encoder::VideoCodec>(settings_.codec);
    shared.pixel_format = settings_.pixel_format;
    shared.stats = settings_.stats;

    auto fail = [&](const Error& error) {
        const auto text = error.message();
        if (log) log->warn("pipeline start failed: {} stream_id={} spec={}", text, stream, spec);
        events_->send(streaming_event::PipelineError{"stream " + std::to_string(stream) + " (" + spec +
                                                     ") failed to start: " + text});
        // A device that adb no longer offers stays gone: the viewer is told not to try it again.
        const bool gone =
            error.kind == Error::Kind::SourceNotFound && std::holds_alternative<source_kind::Android>(source);
        const std::uint8_t status = error.kind == Error::Kind::PermissionDenied ? 5
                                    : gone                                      ? cs::kSubscribeSourceGone
                                                                                : 2;
        transport_.send_subscribe_result(client, common::SubscribeResult{stream, status, spec});
    };

    std::optional<std::thread> thread;
    std::optional<std::string> android_serial;
    std::shared_ptr<android::agent::Shared> agent;
    auto frame_size = std::make_shared<FrameSize>(0);
    std::shared_ptr<platform::virtual_display::VirtualDisplay> virtual_display;
    if (is_display(source) || is_window(source)) {
        if (is_display(source)) {
            auto opened = open_virtual(source);
            if (!opened) return fail(opened.error());
            virtual_display = std::move(*opened);
        }
        if (virtual_display) shared.x_display = virtual_display->display();
        if (is_display(source) && !virtual_display && deps_.check)
            if (auto ok = deps_.check(source); !ok) return fail(ok.error());
        auto started = start_capture(shared);
        if (!started) return fail(started.error());
        thread = std::move(*started);
    } else if (const auto* avd = std::get_if<source_kind::Avd>(&source)) {
        return fail(
            Error::source_not_found("android emulator '" + avd->name +
                                    "' is not running: boot it first (the picker's power button launches the "
                                    "AVD)"));
    } else if (const auto* sim = std::get_if<source_kind::Simulator>(&source)) {
        // A listed simulator that is shut down is booted first; its screen cannot be captured on this
        // platform, so the start ends there either way.
        std::optional<simulator::SimulatorInfo> listed;
        for (auto& info : simulator::simulators().list())
            if (info.udid == sim->udid) listed = std::move(info);
        if (!listed) return fail(Error::capture("simulator " + sim->udid + " not found"));
        if (listed->state == "Shutdown") {
            if (auto booted = simulator::simulators().boot(sim->udid); !booted) {
                const auto text = booted.error().message();
                if (log) log->warn("simulator auto-boot failed: {} stream_id={} spec={}", text, stream, spec);
                events_->send(streaming_event::PipelineError{"stream " + std::to_string(stream) + " (" +
                                                             spec + "): simulator boot failed: " + text});
                transport_.send_subscribe_result(client, common::SubscribeResult{stream, 2, spec});
                return;
            }
            simulator::coredevice_hid::invalidate(sim->udid);
        }
        return fail(Error::unsupported("simulator screens cannot be captured on this platform"));
    } else if (const auto* device = std::get_if<source_kind::Android>(&source)) {
        auto started = start_android(device->serial, shared, frame_size, agent);
        if (!started) return fail(started.error());
        thread = std::move(started->first);
        android_serial = std::move(started->second);
    } else {
        return fail(Error::unsupported("no native capture backend for this source on this platform"));
    }

    transport_.set_stream_running(stream, true);
    auto knobs = settings_.knobs;
    knobs.resend_deadline = std::min<std::chrono::nanoseconds>(knobs.resend_deadline, 250ms);
    knobs.stall_time = std::min<std::chrono::nanoseconds>(knobs.stall_time, 150ms);
    transport_.set_stream_knobs(stream, knobs);

    auto control = std::make_unique<StreamControl>(shared.keyframe);
    if (android_serial) {
        auto mobile = [&]() -> quarn::expected<std::unique_ptr<MobileInput>, std::string> {
            if (agent) {
                control->set_agent_control(std::make_unique<android::AgentControl>(agent));
                return MobileInput::spawn(std::make_unique<android::AgentControl>(agent), frame_size,
                                          "android-agent");
            }
            auto backend = android::AdbInputBackend::create(*android_serial);
            if (!backend) return quarn::unexpected(backend.error());
            return MobileInput::spawn(std::move(*backend), frame_size, "android");
        }();
        if (mobile) {
            control->set_mobile_input(std::move(*mobile));
        } else {
            if (log)
                log->warn("mobile input backend unavailable ({}); stream runs read-only stream_id={} spec={}",
                          mobile.error(), stream, spec);
            events_->send(
                streaming_event::PipelineError{"stream " + std::to_string(stream) + " (" + spec +
                                               "): mobile input backend unavailable: " + mobile.error()});
        }
        Handle handle;
        handle.source = source;
        handle.stop = shared.stop;
        handle.threads.push_back(std::move(*thread));
        register_stream(stream, spec, std::move(control), std::move(handle));
        return;
    }
    // On a virtual display the source is its one screen.
    const auto& x_display = shared.x_display;
    const SourceSelection placed = x_display.empty() ? source : SourceSelection(source_kind::MainDisplay{});
    input::Rect rect;
    if (is_display(source))
        if (auto monitors = platform::list_monitors(x_display)) rect = input_mapping(placed, *monitors);
    rect.capture_target = shared.display;
    auto backend = input_backend_ ? input_backend_ : input::BackendFactory([x_display] {
        return platform::open_x11_input_on(x_display);
    });
    auto injector =
        input::InputInjector::spawn(std::move(rect), std::move(backend), input::geometry_on(x_display));
    if (!injector) {
        shared.stop->store(true);
        if (thread->joinable()) thread->join();
        events_->send(streaming_event::PipelineError{"stream " + std::to_string(stream) +
                                                     ": input injector unavailable: " + injector.error()});
        transport_.set_stream_running(stream, false);
        return;
    }
    auto registration = input::InputRegistry::add(inputs_, (*injector)->handle());
    control->set_injector(std::move(*injector), std::move(registration));
    if (x_display.empty()) {
        const char* own = std::getenv("DISPLAY");
        control->set_x_display(own ? own : "");
    } else {
        control->set_x_display(x_display);
    }
    Handle handle;
    handle.source = source;
    handle.stop = shared.stop;
    handle.threads.push_back(std::move(*thread));
    handle.virtual_display = std::move(virtual_display);
    if (handle.virtual_display && own_clipboard_)
        handle.clipboard = clipboard::HostClipboard::on_display(x_display);
    start_helpers(handle, shared, *control);
    register_stream(stream, spec, std::move(control), std::move(handle));
}

void PipelineManager::register_stream(std::uint16_t stream, const std::string& spec,
                                      std::unique_ptr<StreamControl> control, Handle handle) {
    auto log = logging::log();
    const auto source = handle.source;
    // A replaced entry of the same id is dropped without stopping: the caller stopped it first.
    streams_[stream] = std::move(control);
    if (auto old = pipelines_.find(stream); old != pipelines_.end())
        for (auto& t : old->second.threads)
            if (t.joinable()) t.detach();
    pipelines_[stream] = std::move(handle);
    {
        std::lock_guard lock(active_->mutex);
        active_->map[stream] = source;
    }
    if (log) log->info("stream pipeline started stream_id={} source={}", stream, source.spec());
    events_->send(streaming_event::StreamStarted{stream, spec});
}

void PipelineManager::start_helpers(Handle& handle, const capture::CaptureShared& shared,
                                    const StreamControl& control) {
    try {
        handle.threads.emplace_back([source = shared.source, &transport = transport_, stop = shared.stop,
                                     cache = handle.cursor, slot = shared.display, stream = shared.stream,
                                     display = shared.x_display] {
            ::quarn::common::async::set_current_thread_name("quarn-screen-cursor");
            cursor::run(source, transport, stop, cache, slot, stream, display);
        });
    } catch (const std::system_error& e) {
        if (auto log = logging::log()) log->critical("failed to spawn cursor thread: {}", e.what());
        std::abort();
    }
    if (settings_.clipboard_mode < 2) return;
    try {
        handle.threads.emplace_back([host = handle.clipboard ? handle.clipboard.get() : host_clipboard_,
                                     echo = control.echo(), &transport = transport_, stop = shared.stop,
                                     stream = shared.stream] {
            ::quarn::common::async::set_current_thread_name("quarn-screen-clipboard");
            clipboard::run(*host, echo, transport, stop, stream);
        });
    } catch (const std::system_error& e) {
        if (auto log = logging::log()) log->critical("failed to spawn clipboard thread: {}", e.what());
        std::abort();
    }
}

void PipelineManager::handle_clipboard(std::uint16_t stream, const std::string& text,
                                       const cs::Endpoint& client) {
    // A viewer's clipboard becomes the device's clipboard through the agent, else is typed into it.
    if (auto* control = this->control(stream)) {
        if (auto* agent = control->agent_control()) {
            if ((settings_.clipboard_mode & 1) != 0) agent->start_clipboard_sync(text);
        } else if (auto* mobile = control->mobile_input()) {
            mobile->send(mobile_command::Text{text});
        }
    }
    if ((settings_.clipboard_mode & 1) != 0)
        if (auto* control = this->control(stream); control && control->desktop_input())
            if (auto done = host_clipboard(stream).set_text(text, *control->echo()); !done)
                if (auto log = logging::log())
                    log->warn("applying client clipboard failed: {} stream_id={}", done.error().message(),
                              stream);
    if (settings_.clipboard_mode > 1) transport_.send_clipboard_text(stream, text, client);
}

void PipelineManager::on_client_resolution(const common::mgmt::Resolution& r, const cs::Endpoint& client) {
    namespace vd = platform::virtual_display;
    std::uint32_t width = r.width, height = r.height;
    if (width == 0 && height == 0) {
        width = r.width2;
        height = r.height2;
    }
    vd::set_client_display(width, height, r.scale);
    const auto size = std::to_string(width) + "x" + std::to_string(height);
    // Only streams served from a virtual display change: one built from another size, or from none (a
    // display made before the viewer reported its screen is rebuilt too).
    if (vd::applied_client() != vd::ClientDisplay{width, height, r.scale}) {
        for (const auto id : running()) {
            const auto& handle = pipelines_.at(id);
            if (!handle.virtual_display) continue;
            const auto source = handle.source;
            if (auto log = logging::log())
                log->info(
                    "client resolution arrived after stream start; recreating the virtual display at the "
                    "client size stream={} size={}",
                    id, size);
            stop_stream(id);
            start_stream(client, id, source, source.spec());
        }
    }
    if (auto log = logging::log())
        log->info("control: client RESOLUTION → virtual display size {} scale={}", size, r.scale / 100.0);
}

clipboard::HostClipboard& PipelineManager::host_clipboard(std::uint16_t stream) {
    const auto it = pipelines_.find(stream);
    if (it != pipelines_.end() && it->second.clipboard) return *it->second.clipboard;
    return *host_clipboard_;
}

void PipelineManager::replay_cursor(std::uint16_t stream, const Handle& handle) {
    std::optional<common::CursorShape> shape;
    std::optional<common::CursorPos> pos;
    {
        std::lock_guard lock(handle.cursor->mutex);
        shape = handle.cursor->shape;
        pos = handle.cursor->pos;
    }
    if (!shape) return;
    transport_.push_stream_cursor_shape(stream, *shape);
    if (pos) transport_.push_stream_cursor_pos(stream, *pos);
}

bool PipelineManager::stop_stream(std::uint16_t stream) {
    auto it = pipelines_.find(stream);
    if (it == pipelines_.end()) return false;
    Handle handle = std::move(it->second);
    pipelines_.erase(it);
    streams_.erase(stream);
    {
        std::lock_guard lock(active_->mutex);
        active_->map.erase(stream);
    }
    handle.stop->store(true);
    for (auto& t : handle.threads)
        if (t.joinable()) t.join();
    transport_.set_stream_running(stream, false);
    if (auto log = logging::log()) log->info("stream pipeline stopped stream_id={}", stream);
    events_->send(streaming_event::StreamStopped{stream});
    return true;
}

void PipelineManager::reap_ended() {
    for (auto& [stream, message] : ended_->drain()) {
        if (!pipelines_.contains(stream)) continue;
        events_->send(streaming_event::PipelineError{std::move(message)});
        stop_stream(stream);
        // Its viewers would otherwise wait on a stream that sends nothing more.
        const auto told = transport_.end_stream_for_viewers(stream, cs::kSubscribeSourceGone);
        if (auto log = logging::log())
            log->info("stream ended for its viewers stream_id={} viewers={}", stream, told);
    }
}

void PipelineManager::viewer_gone(const cs::Endpoint& viewer) {
    for (const auto& [id, control] : streams_)
        if (const auto* input = control->desktop_input()) input->viewer_gone(viewer);
}

StreamControl* PipelineManager::control(std::uint16_t stream) {
    const auto it = streams_.find(stream);
    return it == streams_.end() ? nullptr : it->second.get();
}

std::vector<std::uint16_t> PipelineManager::running() const {
    std::vector<std::uint16_t> out;
    for (const auto& [id, h] : pipelines_)
        out.push_back(id);
    return out;
}

std::optional<SourceSelection> PipelineManager::running_source(std::uint16_t stream) const {
    const auto it = pipelines_.find(stream);
    if (it == pipelines_.end()) return std::nullopt;
    return it->second.source;
}

}  // namespace quarn::screen::server
