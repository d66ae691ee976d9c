#pragma once
// The media datagram's clear header, its inner packets, the packet-number spaces and the receive
// replay window. All integers on the wire are little-endian.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quarn::screen::common::packet {

using Bytes = std::vector<std::uint8_t>;

enum class PacketType : std::uint8_t {
    Audio = 1,
    Video = 2,
    Input = 3,
    Start = 5,
    Keepalive = 6,
    Disconnect = 7,
    Mgmt = 8,
    CmdSps = 20,
    CmdReserved = 21,
    FecParity = 22,
    CursorShape = 23,
    CursorPos = 24,
    CmdVideoInfo = 25,
    Clipboard = 26,
    CmdSourceList = 27,
    CmdSubscribeResult = 28,
    CmdPong = 29,
    // A line for the viewer's notice area about one stream ([stream u16][length u16][UTF-8 text]).
    // Viewers that do not know it leave it unacknowledged, and it is dropped after the usual 4 s.
    CmdNotice = 30,
};

inline constexpr std::size_t kInnerHeaderLen = 13;
inline constexpr std::uint64_t kSequencedBit = std::uint64_t{1} << 63;
inline constexpr std::uint64_t kParityBit = std::uint64_t{1} << 60;
inline constexpr std::uint64_t kBaseMask = (std::uint64_t{1} << 59) - 1;

struct InnerHeader {
    std::uint8_t type = 0;
    std::uint16_t stream = 0;
    std::uint16_t aux = 0;
    std::uint16_t index = 0;
    std::uint32_t number = 0;
    bool operator==(const InnerHeader&) const = default;
};

struct InnerPacket {
    InnerHeader header;
    std::span<const std::uint8_t> payload;
};

// Appends the 13-byte header (length = payload size) and the payload. The payload is at most 65,535
// bytes; callers split anything larger.
void append_inner_packet(Bytes& out, const InnerHeader& header, std::span<const std::uint8_t> payload);
Bytes build_inner_packet(const InnerHeader& header, std::span<const std::uint8_t> payload);

// Walks decrypted plaintext; a packet whose length runs past the end ends the walk.
class InnerPacketIter {
public:
    explicit InnerPacketIter(std::span<const std::uint8_t> plaintext) : rest_(plaintext) {}
    std::optional<InnerPacket> next();

private:
    std::span<const std::uint8_t> rest_;
};

struct EnvelopeHeader {
    std::uint32_t connection_id = 0;
    std::uint8_t epoch = 0;
    std::uint16_t tag = 0;
    std::uint64_t packet_number = 0;
};
// The clear header of a datagram of at least 15 bytes.
std::optional<EnvelopeHeader> read_envelope_header(std::span<const std::uint8_t> datagram);

// Packet numbers of the three spaces.
constexpr std::uint64_t video_pn(std::uint64_t base, std::uint32_t frame, std::uint16_t trunk) {
    return base + (std::uint64_t{frame} << 20) + trunk;
}
constexpr std::uint64_t parity_pn(std::uint64_t base, std::uint32_t frame, std::uint16_t group) {
    return (base + (std::uint64_t{frame} << 20) + group) | kParityBit;
}
constexpr bool is_sequenced(std::uint64_t pn) {
    return pn >= kSequencedBit && pn < kSequencedBit + (std::uint64_t{1} << 60);
}

// The receive side's replay protection for the sequenced space: a slot for the current epoch and one
// for the epoch before the last rekey, each remembering the last 4096 numbers.
class ReplayWindow {
public:
    static constexpr std::uint64_t kWindow = 4096;

    // True when a datagram of this epoch and number may be dispatched; records it. Numbers outside the
    // sequenced space are never checked.
    bool accept(std::uint8_t epoch, std::uint64_t packet_number);
    // Whether a rekey to new_epoch carried by a datagram of carrier_epoch is acceptable.
    bool rekey_allowed(std::uint8_t carrier_epoch, std::uint8_t new_epoch) const;
    // Moves the current slot to the previous one and starts new_epoch empty.
    void rekey(std::uint8_t new_epoch);

private:
    struct Slot {
        std::uint8_t epoch = 0;
        bool tracking = false;
        std::uint64_t highest = 0;
        std::array<std::uint64_t, kWindow / 64> bits{};
        bool test(std::uint64_t pn) const { return (bits[(pn % kWindow) / 64] >> (pn % 64)) & 1u; }
        void set(std::uint64_t pn) { bits[(pn % kWindow) / 64] |= std::uint64_t{1} << (pn % 64); }
        void clear(std::uint64_t pn) { bits[(pn % kWindow) / 64] &= ~(std::uint64_t{1} << (pn % 64)); }
    };
    static bool accept_in(Slot& slot, std::uint64_t pn);

    bool seen_any_ = false;
    Slot current_;
    Slot previous_;
    bool has_previous_ = false;
};

}  // namespace quarn::screen::common::packet
