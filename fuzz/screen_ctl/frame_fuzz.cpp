// Feeds arbitrary bytes to the control socket's frame reader as one stream. Beyond not crashing: the
// reader stops at the first fault, and every frame it accepts is written, read back and written again
// to the same value and text.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "screen_ctl/frame.hpp"

namespace sc = quarn::screen_ctl;

namespace {

// The input in pieces of varying size, so that frames straddle reads.
class Input final : public sc::ByteReader {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    quarn::expected<std::size_t, sc::IoError> read_some(std::span<std::byte> buffer) override {
        const std::size_t piece = 1 + (pos_ * 7 + 3) % 61;
        const std::size_t n = std::min({buffer.size(), size_ - pos_, piece});
        std::memcpy(buffer.data(), data_ + pos_, n);
        pos_ += n;
        return n;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    for (;;) {
        auto frame = sc::read_frame(in);
        if (!frame || !*frame) return 0;
        const sc::Frame& f = **frame;
        const auto text = sc::encode_frame(f);
        if (!text) std::abort();
        const auto back = sc::decode_frame(*text);
        if (!back || !(*back == f)) std::abort();
        const auto again = sc::encode_frame(*back);
        if (!again || *again != *text) std::abort();
        if (const auto* r = std::get_if<sc::Response>(&f)) (void)sc::debug_text(r->result);
        if (const auto* q = std::get_if<sc::Request>(&f)) (void)sc::member_name(q->cmd);
    }
}
