#include "screen/common/packet.hpp"

#include "screen/common/wire.hpp"

namespace quarn::screen::common::packet {
namespace {

using wire::load;

}  // namespace

void append_inner_packet(Bytes& out, const InnerHeader& h, std::span<const std::uint8_t> payload) {
    out.reserve(out.size() + kInnerHeaderLen + payload.size());
    out.push_back(h.type);
    wire::append<std::uint16_t>(out, h.stream);
    wire::append<std::uint16_t>(out, h.aux);
    wire::append<std::uint16_t>(out, h.index);
    wire::append(out, h.number);
    wire::append<std::uint16_t>(out, static_cast<std::uint16_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
}

Bytes build_inner_packet(const InnerHeader& header, std::span<const std::uint8_t> payload) {
    Bytes out;
    append_inner_packet(out, header, payload);
    return out;
}

std::optional<InnerPacket> InnerPacketIter::next() {
    if (rest_.size() < kInnerHeaderLen) return std::nullopt;
    const std::uint8_t* p = rest_.data();
    const std::size_t length = load<std::uint16_t>(p + 11);
    if (kInnerHeaderLen + length > rest_.size()) {
        rest_ = {};
        return std::nullopt;
    }
    InnerPacket packet{{p[0], load<std::uint16_t>(p + 1), load<std::uint16_t>(p + 3),
                        load<std::uint16_t>(p + 5), load<std::uint32_t>(p + 7)},
                       rest_.subspan(kInnerHeaderLen, length)};
    rest_ = rest_.subspan(kInnerHeaderLen + length);
    return packet;
}

std::optional<EnvelopeHeader> read_envelope_header(std::span<const std::uint8_t> d) {
    if (d.size() < 15) return std::nullopt;
    EnvelopeHeader h;
    h.connection_id = load<std::uint32_t>(d.data());
    h.epoch = d[4];
    h.tag = load<std::uint16_t>(d.data() + 5);
    h.packet_number = load<std::uint64_t>(d.data() + 7);
    return h;
}

bool ReplayWindow::accept_in(Slot& s, std::uint64_t pn) {
    if (!s.tracking) {
        s.tracking = true;
        s.bits.fill(0);
        s.highest = pn;
        s.set(pn);
        return true;
    }
    if (pn <= s.highest) {
        if (s.highest - pn >= kWindow || s.test(pn)) return false;
        s.set(pn);
        return true;
    }
    if (pn - s.highest < kWindow) {
        for (std::uint64_t n = s.highest + 1; n < pn; ++n)
            s.clear(n);
    } else {
        s.bits.fill(0);
    }
    s.highest = pn;
    s.set(pn);
    return true;
}

bool ReplayWindow::accept(std::uint8_t epoch, std::uint64_t pn) {
    if (!is_sequenced(pn)) return true;
    if (!seen_any_) {
        seen_any_ = true;
        current_ = Slot{};
        current_.epoch = epoch;
    }
    if (current_.epoch == epoch) return accept_in(current_, pn);
    if (has_previous_ && previous_.epoch == epoch) return accept_in(previous_, pn);
    return false;
}

bool ReplayWindow::rekey_allowed(std::uint8_t carrier_epoch, std::uint8_t new_epoch) const {
    if (new_epoch != static_cast<std::uint8_t>(carrier_epoch + 1)) return false;
    return !current_.tracking || carrier_epoch == current_.epoch;
}

void ReplayWindow::rekey(std::uint8_t new_epoch) {
    previous_ = current_;
    has_previous_ = true;
    current_ = Slot{};
    current_.epoch = new_epoch;
    seen_any_ = true;
}

}  // namespace quarn::screen::common::packet
