// Feeds a connection's encryption layer frames a peer chooses. The first byte picks the case:
//   0  a responder reads "VNH1" handshake frames (the input plays the initiator);
//   1  an initiator sends its first message and reads the responder's answer from the input;
//   2  a responder that completed a real handshake reads transport frames: each step either delivers
//      one of the genuine sender's frames or a frame from the input.
// Frames are a 16-bit little-endian length and their bytes. Beyond not crashing: without the keys no
// handshake completes and no frame is accepted; what is accepted is a plaintext the genuine sender
// encrypted; incomplete fragmented messages stay within their limits.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "../support/frame_steps.hpp"
#include "core/crypto/message_crypto.hpp"

namespace crypto = quarn::core::crypto;
using crypto::Bytes;
using Input = quarn::fuzz::FrameInput;
using quarn::fuzz::fixed_handshake_side;

namespace {

void handshake_responder(Input in) {
    auto responder = fixed_handshake_side(crypto::Role::Responder, 1);
    while (auto frame = in.frame()) {
        // Writing fails only when the peer's key gives no shared secret (a low-order point): the
        // handshake is refused and the connection closes.
        if (responder.state().is_my_turn() && !responder.write_frame()) return;
        if (!responder.read_frame(*frame)) return;  // the connection closes
        if (responder.state().is_finished()) std::abort();  // the input cannot know the keys
    }
}

void handshake_initiator(Input in) {
    auto initiator = fixed_handshake_side(crypto::Role::Initiator, 1);
    if (!initiator.write_frame()) std::abort();
    if (auto frame = in.frame(); frame && initiator.read_frame(*frame)) std::abort();
}

void transport(Input in) {
    auto initiator = fixed_handshake_side(crypto::Role::Initiator, 1);
    auto responder = fixed_handshake_side(crypto::Role::Responder, 7);
    for (int step = 0; step < 3; ++step) {
        auto& writer = step == 1 ? responder : initiator;
        auto& reader = step == 1 ? initiator : responder;
        auto frame = writer.write_frame();
        if (!frame || !reader.read_frame(*frame)) std::abort();
    }
    auto sender = std::move(initiator).into_transport();
    auto receiver = std::move(responder).into_transport();
    if (!sender || !receiver) std::abort();
    // The genuine messages: short ones and one that takes several fragments.
    const std::vector<Bytes> plaintexts = {Bytes{}, Bytes{'h', 'i'}, Bytes(70000, 'x'), Bytes{'e', 'n', 'd'}};
    std::vector<Bytes> frames;
    for (const Bytes& p : plaintexts) {
        auto sent = sender->encrypt_frame(p);
        if (!sent) std::abort();
        frames.insert(frames.end(), sent->begin(), sent->end());
    }
    while (auto op = in.byte()) {
        std::optional<std::span<const std::uint8_t>> frame;
        if (*op & 1) {
            const auto pick = in.byte();
            if (!pick) break;
            frame = std::span<const std::uint8_t>(frames[*pick % frames.size()]);
        } else {
            frame = in.frame();
            if (!frame) break;
        }
        auto plain = receiver->decrypt_frame(*frame);
        if (plain && *plain && std::find(plaintexts.begin(), plaintexts.end(), **plain) == plaintexts.end())
            std::abort();
        if (receiver->fragment_table().size() > crypto::FragmentLimits{}.max_incomplete_messages) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{std::span(data, size)};
    const auto mode = in.byte();
    if (!mode) return 0;
    switch (*mode % 3) {
        case 0:
            handshake_responder(in);
            break;
        case 1:
            handshake_initiator(in);
            break;
        default:
            transport(in);
            break;
    }
    return 0;
}
