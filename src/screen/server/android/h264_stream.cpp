#include "screen/server/android/h264_stream.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>

#include "screen/server/logging.hpp"

namespace quarn::screen::server::android::h264_stream {

namespace {

// The first 00 00 01 at or after `from` in data[..end); npos when there is none.
std::size_t find_pattern(const std::uint8_t* data, std::size_t from, std::size_t end) {
    std::size_t j = from + 2;
    while (j < end) {
        const void* hit = std::memchr(data + j, 1, end - j);
        if (!hit) return std::string::npos;
        j = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data);
        if (data[j - 1] == 0 && data[j - 2] == 0) return j - 2;
        ++j;
    }
    return std::string::npos;
}

}  // namespace

std::vector<StartCode> find_start_codes(std::span<const std::uint8_t> bytes) {
    std::vector<StartCode> out;
    std::size_t from = 0;
    while (bytes.size() >= 3) {
        const auto i = find_pattern(bytes.data(), from, bytes.size());
        if (i == std::string::npos) break;
        out.push_back({i > 0 && bytes[i - 1] == 0 ? i - 1 : i, i + 3});
        from = i + 3;
    }
    return out;
}

AuSplitter::AuSplitter() : log_(logging::log()) {}
AuSplitter::~AuSplitter() = default;
AuSplitter::AuSplitter(AuSplitter&&) noexcept = default;
AuSplitter& AuSplitter::operator=(AuSplitter&&) noexcept = default;

void AuSplitter::scan() {
    const auto end = buffer_.size();
    std::size_t from = std::max(scan_from_, head_);
    while (end >= 3 && from + 2 < end) {
        const auto i = find_pattern(buffer_.data(), from, end);
        if (i == std::string::npos) break;
        codes_.push_back({i > head_ && buffer_[i - 1] == 0 ? i - 1 : i, i + 3});
        from = i + 3;
    }
    // A pattern may straddle the end: the next scan looks again at the last two bytes.
    scan_from_ = std::max(from, end >= 2 ? end - 2 : 0);
}

std::vector<SplitAu> AuSplitter::push(std::span<const std::uint8_t> bytes) {
    std::vector<SplitAu> out;
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    scan();
    if (first_code_ == codes_.size()) {
        // No start code at all: only trailing zero bytes may begin one.
        std::size_t keep = 0;
        while (keep < 3 && keep < buffered() && buffer_[buffer_.size() - 1 - keep] == 0)
            ++keep;
        if (buffered() > keep) {
            warn_garbage(buffered() - keep);
            drop_front(buffer_.size() - keep);
        }
        compact();
        return out;
    }
    if (const auto first = codes_[first_code_].start; first > head_) {
        warn_garbage(first - head_);
        drop_front(first);
    }
    examine(out);
    if (buffered() > kMaxBuffered) {
        if (log_)
            log_->warn(
                "h264 stream: {} bytes without an access-unit boundary, dropped; resyncing at the next start "
                "code",
                buffered());
        reset();
    }
    compact();
    return out;
}

void AuSplitter::examine(std::vector<SplitAu>& out) {
    if (pending_param_ && *pending_param_ + 1 < codes_.size()) {
        const auto& c = codes_[*pending_param_];
        cache_parameter_set(buffer_[c.payload] & 0x1F, c.start, codes_[*pending_param_ + 1].start);
        pending_param_.reset();
    }
    while (next_nal_ < codes_.size() && codes_[next_nal_].payload < buffer_.size()) {
        const auto code = codes_[next_nal_];
        const int type = buffer_[code.payload] & 0x1F;
        if (type == 7 || type == 8) {
            if (vcl_seen_ && !boundary_) boundary_ = code.start;
            if (next_nal_ + 1 < codes_.size())
                cache_parameter_set(type, code.start, codes_[next_nal_ + 1].start);
            else
                pending_param_ = next_nal_;
        } else if (type == 1 || type == 5) {
            if (vcl_seen_) {
                const auto end = boundary_.value_or(code.start);
                out.push_back(take_until(end, last_idr_));
                boundary_.reset();
            }
            vcl_seen_ = true;
            last_idr_ = type == 5;
        } else if (vcl_seen_ && !boundary_) {
            boundary_ = code.start;
        }
        ++next_nal_;
    }
}

SplitAu AuSplitter::take_until(std::size_t end, bool keyframe) {
    SplitAu au;
    au.bytes.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(head_),
                    buffer_.begin() + static_cast<std::ptrdiff_t>(end));
    au.keyframe = keyframe;
    if (log_ && log_->should_log(spdlog::level::debug))
        log_->debug("h264 AU split size={} keyframe={}", au.bytes.size(), keyframe);
    drop_front(end);
    return au;
}

std::optional<SplitAu> AuSplitter::flush_keyframe() {
    if (!vcl_seen_ || !last_idr_) return std::nullopt;
    auto au = take_until(boundary_.value_or(buffer_.size()), true);
    vcl_seen_ = false;
    last_idr_ = false;
    boundary_.reset();
    compact();
    return au;
}

void AuSplitter::cache_parameter_set(int type, std::size_t start, std::size_t end) {
    auto& slot = type == 7 ? sps_ : pps_;
    const std::span<const std::uint8_t> nal(buffer_.data() + start, end - start);
    if (std::equal(slot.begin(), slot.end(), nal.begin(), nal.end())) return;
    slot.assign(nal.begin(), nal.end());
    parameter_sets_ = sps_;
    parameter_sets_.insert(parameter_sets_.end(), pps_.begin(), pps_.end());
    changed_ = true;
    if (log_) log_->debug("h264 parameter set updated nal_type={} size={}", type, nal.size());
}

void AuSplitter::warn_garbage(std::size_t count) {
    if (garbage_warned_) return;
    garbage_warned_ = true;
    if (log_) log_->warn("h264 stream: dropping garbage, resyncing at next start code bytes={}", count);
}

// Bytes before `end` leave the buffer, with the start codes that lie in them.
void AuSplitter::drop_front(std::size_t end) {
    head_ = end;
    while (first_code_ < codes_.size() && codes_[first_code_].start < head_)
        ++first_code_;
    next_nal_ = std::max(next_nal_, first_code_);
    if (pending_param_ && *pending_param_ < first_code_) pending_param_.reset();
}

void AuSplitter::reset() {
    buffer_.clear();
    codes_.clear();
    head_ = scan_from_ = first_code_ = next_nal_ = 0;
    pending_param_.reset();
    vcl_seen_ = false;
    last_idr_ = false;
    boundary_.reset();
}

// Emitted bytes are removed from the front once they are most of the buffer, so that removal costs
// no more than the copy that made them.
void AuSplitter::compact() {
    if (head_ == buffer_.size()) {
        buffer_.clear();
        scan_from_ = scan_from_ > head_ ? scan_from_ - head_ : 0;
        codes_.clear();
        head_ = first_code_ = next_nal_ = 0;
        pending_param_.reset();
        return;
    }
    if (head_ < (64u << 10) || head_ < buffer_.size() / 2) return;
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
    codes_.erase(codes_.begin(), codes_.begin() + static_cast<std::ptrdiff_t>(first_code_));
    for (auto& c : codes_) {
        c.start -= head_;
        c.payload -= head_;
    }
    next_nal_ -= first_code_;
    if (pending_param_) *pending_param_ -= first_code_;
    if (boundary_) *boundary_ -= head_;
    scan_from_ = scan_from_ > head_ ? scan_from_ - head_ : 0;
    head_ = 0;
    first_code_ = 0;
}

}  // namespace quarn::screen::server::android::h264_stream
