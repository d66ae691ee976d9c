#include "screen/server/clipboard/clipboard.hpp"

#include <spdlog/spdlog.h>

#include <thread>

#include "screen/common/platform/x11_clipboard.hpp"
#include "screen/common/records.hpp"
#include "screen/server/logging.hpp"

namespace quarn::screen::server::clipboard {

namespace {

using namespace std::chrono_literals;
constexpr auto kPoll = 250ms;

std::uint64_t hash_of(const std::string& text) {
    return common::hash_text({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

class X11Facility final : public Facility {
public:
    explicit X11Facility(std::unique_ptr<common::platform::X11Clipboard> c) : c_(std::move(c)) {}
    quarn::expected<std::optional<std::string>, std::string> get_text() override { return c_->get_text(); }
    quarn::expected<void, std::string> set_text(const std::string& text) override {
        return c_->set_text(text);
    }

private:
    std::unique_ptr<common::platform::X11Clipboard> c_;
};

quarn::expected<std::unique_ptr<Facility>, std::string> open_x11(const std::string& display) {
    auto opened = common::platform::X11Clipboard::open(display);
    if (!opened) return quarn::unexpected(opened.error());
    return std::unique_ptr<Facility>(new X11Facility(std::move(*opened)));
}

}  // namespace

HostClipboard::HostClipboard(FacilityFactory factory) : factory_(std::move(factory)) {}

HostClipboard& HostClipboard::process() {
    // Never destroyed: a stream's thread may still poll it while the process ends.
    static auto* host = new HostClipboard([] { return open_x11({}); });
    return *host;
}

std::shared_ptr<HostClipboard> HostClipboard::on_display(std::string display) {
    return std::make_shared<HostClipboard>([display = std::move(display)] { return open_x11(display); });
}

void HostClipboard::rebuild_locked() {
    created_ = true;
    auto made = factory_();
    facility_ = made ? std::move(*made) : nullptr;
}

std::optional<std::string> HostClipboard::get_text() {
    std::lock_guard lock(mutex_);
    if (!created_) rebuild_locked();
    if (!facility_) return std::nullopt;
    auto text = facility_->get_text();
    if (!text) {
        rebuild_locked();
        return std::nullopt;
    }
    return std::move(*text);
}

std::uint64_t HostClipboard::sequence_number() {
    auto text = get_text();
    return text && !text->empty() ? hash_of(*text) : 0;
}

quarn::expected<void, Error> HostClipboard::set_text(const std::string& text, EchoSuppress& echo,
                                                     Clock::time_point now) {
    {
        std::lock_guard lock(echo.mutex);
        echo.hash = hash_of(text);
        echo.at = now;
    }
    std::lock_guard lock(mutex_);
    if (!created_) rebuild_locked();
    if (!facility_) return quarn::unexpected(Error::unsupported("clipboard unavailable"));
    if (auto done = facility_->set_text(text); !done) {
        rebuild_locked();
        return quarn::unexpected(
            Error{Error::Kind::Clipboard, "set failed: " + done.error(), std::nullopt, 0});
    }
    return {};
}

Watcher::Watcher(HostClipboard& host, std::shared_ptr<EchoSuppress> echo)
    : host_(host), echo_(std::move(echo)), last_(host.sequence_number()) {}

std::optional<std::string> Watcher::poll(Clock::time_point now) {
    auto text = host_.get_text();
    const std::uint64_t seq = text && !text->empty() ? hash_of(*text) : 0;
    if (seq == last_) return std::nullopt;
    last_ = seq;
    if (!text || text->empty()) return std::nullopt;
    std::lock_guard lock(echo_->mutex);
    if (echo_->at && echo_->hash == seq && now - *echo_->at <= EchoSuppress::kWindow) {
        echo_->at.reset();
        return std::nullopt;
    }
    return text;
}

void run(HostClipboard& host, std::shared_ptr<EchoSuppress> echo, common::server::MediaServer& transport,
         std::shared_ptr<std::atomic<bool>> stop, std::uint16_t stream) {
    Watcher watcher(host, std::move(echo));
    // Text already on the clipboard is not sent; what is copied from here on is.
    if (auto log = logging::log()) log->debug("clipboard watch started stream_id={}", stream);
    while (!stop->load()) {
        // Two halves, so that the stop flag is seen within 200 ms.
        std::this_thread::sleep_for(kPoll / 2);
        if (stop->load()) break;
        std::this_thread::sleep_for(kPoll / 2);
        if (stop->load()) break;
        auto text = watcher.poll();
        if (!text) continue;
        const auto reached = transport.send_clipboard_text(stream, *text);
        if (auto log = logging::log())
            log->debug("clipboard broadcast stream_id={} bytes={} viewers={}", stream, text->size(), reached);
    }
}

}  // namespace quarn::screen::server::clipboard
