#include "screen/transport/client/state.hpp"

namespace quarn::screen::common::client {

std::size_t event_cost(const ClientEvent& e) {
    std::size_t heap = 0;
    std::visit(
        [&]<typename T>(const T& v) {
            if constexpr (std::is_same_v<T, event::Connected>) {
                heap = v.info.video_info.parameter_sets.size() + v.info.video_info.source_spec.size();
            } else if constexpr (std::is_same_v<T, event::LegacyParams>) {
                heap = v.bytes.size();
            } else if constexpr (std::is_same_v<T, event::StreamVideoInfo>) {
                heap = v.info.parameter_sets.size() + v.info.source_spec.size();
            } else if constexpr (std::is_same_v<T, event::SubscribeResult>) {
                heap = v.result.text.size();
            } else if constexpr (std::is_same_v<T, event::SourceAdded>) {
                heap = v.name.size();
            } else if constexpr (std::is_same_v<T, event::CursorShape>) {
                heap = v.image.shape.pixels.size() + v.image.mask.size();
            } else if constexpr (std::is_same_v<T, event::Clipboard>) {
                heap = v.text.size();
            } else if constexpr (std::is_same_v<T, event::Notice>) {
                heap = v.notice.text.size();
            }
        },
        e);
    return sizeof(ClientEvent) + heap;
}

ClientState::ClientState(ClientConfig cfg, const crypto::SessionKeyMaterial& keys, const SessionNumbers& nums,
                         Clock::time_point now)
    : frames(std::make_shared<FrameChannel>(kFrameChannelEntries, kUnbounded)),
      raw(std::make_shared<RawChannel>(
          kUnbounded, kRawChannelBytes, [](const Bytes& b) { return b.size() + sizeof(Bytes); },
          [](const Bytes&) { return true; })),
      events(std::make_shared<EventChannel>(
          kUnbounded, kEventChannelBytes, event_cost,
          [](const ClientEvent& e) { return std::holds_alternative<event::CursorPos>(e); })),
      config(std::move(cfg)),
      numbers(nums),
      cipher(std::in_place, keys, crypto::Side::Viewer),
      peer_cipher(std::in_place, keys, crypto::Side::Server),
      last_rx_epoch(nums.rx_epoch) {
    stats.window_start = now;
    streams.try_emplace(0, now);
}

void ClientState::emit(ClientEvent e) {
    if (events) events->send(std::move(e));
}

}  // namespace quarn::screen::common::client
