/*
 * Turns the state of the stream into a bitrate, tries encoder candidates until one works, and
 * builds or walks Annex-B bytes. Drops and delivery reports feed one mutex-guarded congestion
 * state through the two note functions, which log once the state's lock is free. effective_bitrate
 * reads that state back: a pinned rate wins outright, otherwise the size-scaled rate is held under
 * the ceiling. The idle clearing of the ceiling has no timer and happens inside that read. The
 * remaining functions keep no state between calls.
 */
#include "screen/server/encoder/policy.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "screen/server/encoder/tunables.hpp"
#include "screen/server/logging.hpp"

namespace quarn::screen::server::encoder {

namespace {

using namespace std::chrono_literals;

// Stops at the type's maximum, so a long-running counter can't wrap to 0 and fall below its
// threshold again. The cast is there because types narrower than int are promoted by the addition.
template <typename T>
T saturating_inc(T v) {
    return v == std::numeric_limits<T>::max() ? v : static_cast<T>(v + 1);
}

double mbps(std::uint32_t kbps) {
    return kbps / 1000.0;
}

}  // namespace

// ---- Congestion ------------------------------------------------------------------------------------

Congestion::Note Congestion::frame_dropped(Instant now) {
    // Any drop restarts the count of clean reports, but only the third changes the ceiling.
    // Deliveries leave streak_ alone, so the three drops may have delivered frames between them.
    std::lock_guard lock(mutex_);
    last_drop_ = now;
    clean_ = 0;
    streak_ = saturating_inc(streak_);
    if (streak_ < 3) return {};
    streak_ = 0;
    // A first engagement starts at 10000 whatever ceiling_ still holds from earlier; later ones
    // halve it with a floor of 3000. Nine drops in a row of calls give 10000, 5000, then 3000,
    // since 2500 is below the floor.
    ceiling_ = engaged_ ? std::max<std::uint32_t>(ceiling_ / 2, 3000) : 10000;
    engaged_ = true;
    return {ceiling_, std::nullopt};
}

Congestion::Note Congestion::frame_delivered(std::uint64_t lost, std::uint64_t total, Instant now) {
    std::lock_guard lock(mutex_);
    // A report without packets says nothing about loss: the average stays as it is and the ratio
    // below never divides by zero. While engaged it also breaks the run of clean reports.
    if (total == 0) {
        if (engaged_) clean_ = 0;
        return {};
    }
    const double ratio =
        std::min(static_cast<double>(std::min<std::uint64_t>(lost, 65535)) / static_cast<double>(total), 1.0);
    // Moving average in which each report weighs a tenth: from 0, one report with 10% loss gives
    // 0.01. It is updated even when no ceiling is engaged.
    loss_ = static_cast<float>(0.9 * loss_ + 0.1 * ratio);
    reports_ = saturating_inc(reports_);
    if (!engaged_) return {};
    const std::uint64_t lost100 = lost > std::numeric_limits<std::uint64_t>::max() / 100
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : lost * 100;
    // Integer test for more than 5% loss. 5 lost of 100 compares 500 with 500 and still counts as
    // clean; 6 of 100 restarts the count.
    if (lost100 > total * 5) {
        clean_ = 0;
        return {};
    }
    clean_ = saturating_inc(clean_);
    // If 60 clean reports arrive within 4 s of the last drop, the count is kept, and the first
    // clean report after that time raises the ceiling.
    if (clean_ < 60 || !last_drop_ || now - *last_drop_ < 4s) return {};
    clean_ = 0;
    ceiling_ = ceiling_ > std::numeric_limits<std::uint32_t>::max() / 2
                   ? std::numeric_limits<std::uint32_t>::max()
                   : ceiling_ * 2;
    // Doubling up to the cap or beyond lifts the ceiling altogether: 10000 goes to 20000, 40000,
    // then 80000, which disengages and is reported as 0.
    engaged_ = ceiling_ < kBitrateCapKbps;
    return {std::nullopt, engaged_ ? ceiling_ : 0};
}

std::uint32_t Congestion::apply(std::uint32_t rate, Instant now, bool* cleared) {
    std::lock_guard lock(mutex_);
    if (cleared) *cleared = false;
    // last_drop_ and ceiling_ keep their old values here; engaged_ alone decides whether the
    // ceiling applies, so it must be checked before ceiling_ is used.
    if (last_drop_ && engaged_ && now - *last_drop_ >= 30s) {
        engaged_ = false;
        streak_ = 0;
        clean_ = 0;
        if (cleared) *cleared = true;
    }
    return engaged_ ? std::min(rate, ceiling_) : rate;
}

bool Congestion::engaged() const {
    std::lock_guard lock(mutex_);
    return engaged_;
}

std::uint32_t Congestion::ceiling_kbps() const {
    std::lock_guard lock(mutex_);
    return ceiling_;
}

float Congestion::loss_average() const {
    std::lock_guard lock(mutex_);
    return loss_;
}

void Congestion::reset() {
    std::lock_guard lock(mutex_);
    engaged_ = false;
    ceiling_ = 0;
    last_drop_.reset();
    clean_ = reports_ = 0;
    streak_ = 0;
    loss_ = 0;
}

// Created on first use, which C++ makes thread-safe. Since the state is shared, drops noted for
// one stream lower the ceiling for the others too.
Congestion& congestion() {
    static Congestion state;
    return state;
}

void congestion_note_frame_dropped(Instant now) {
    const auto note = congestion().frame_dropped(now);
    if (!note.backoff_kbps) return;
    auto l = logging::log();
    if (!l) return;
    // A pinned bitrate changes only the message. The ceiling is engaged either way and takes
    // effect once the pin is removed, unless it has been lifted by then.
    if (const auto pinned = explicit_bitrate_kbps())
        l->warn(
            "congestion backoff: deadline-drop streak, ceiling engaged; explicit bitrate pinned (not "
            "applied) "
            "ceiling_mbps={} pinned_mbps={}",
            mbps(*note.backoff_kbps), mbps(*pinned));
    else
        l->warn("congestion backoff: deadline-drop streak, capping bitrate ceiling_mbps={}",
                mbps(*note.backoff_kbps));
}

void congestion_note_frame_delivered(std::uint64_t lost, std::uint64_t total, Instant now) {
    const auto note = congestion().frame_delivered(lost, total, now);
    if (!note.raised_kbps) return;
    auto l = logging::log();
    if (!l) return;
    if (*note.raised_kbps == 0)
        l->info("congestion recovery: ceiling cleared (uncapped)");
    else
        l->info("congestion recovery: raising bitrate ceiling ceiling_mbps={} explicit_pinned={}",
                mbps(*note.raised_kbps), explicit_bitrate_kbps().has_value());
}

// ---- Bitrate ---------------------------------------------------------------------------------------

std::uint32_t scaled_bitrate(std::uint32_t kbps, std::uint32_t width, std::uint32_t height) {
    // Widened before multiplying, so large sizes don't overflow 32 bits. s is the factor in
    // thousandths, and the order of the branches keeps the unsigned subtractions from going below
    // zero. For 3200×1800, p is 5,760,000 and s is 900 + 2000 = 2900, so 8000 kbit/s becomes
    // 23200.
    const std::uint64_t p = std::uint64_t{width} * height;
    std::uint64_t s = 0;
    if (p <= 3'686'400)
        s = 2000;
    else if (p <= 8'294'400)
        s = (p * 2000 - 7'372'800'000ull) / 4'608'000 + 2000;
    else
        s = 4000 + std::min<std::uint64_t>((p * 1000 - 8'294'400'000ull) / 24'883'200, 1000);
    const std::uint64_t v = std::uint64_t{kbps} * s / 1000;
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::max<std::uint64_t>(v, kbps), kBitrateCapKbps));
}

std::uint32_t effective_bitrate(std::uint32_t kbps, std::uint32_t width, std::uint32_t height, Instant now) {
    // Returns before apply, so the 30 s idle clearing doesn't run while a rate is pinned.
    if (const auto pinned = explicit_bitrate_kbps()) return *pinned;
    bool cleared = false;
    const auto rate = congestion().apply(scaled_bitrate(kbps, width, height), now, &cleared);
    if (cleared)
        if (auto l = logging::log())
            l->info("congestion recovery: drop-free idle span, ceiling cleared (uncapped)");
    return rate;
}

// ---- Encoder selection -----------------------------------------------------------------------------

std::string_view candidate_text(Candidate candidate) {
    switch (candidate) {
        case Candidate::Hardware:
            return "Some(true)";
        case Candidate::Unspecified:
            return "None";
        case Candidate::Software:
            return "Some(false)";
    }
    return "None";
}

quarn::expected<std::unique_ptr<VideoEncoder>, Error> create_encoder(const EncoderConfig& config,
                                                                     const EncoderFactory& factory) {
    if (config.color_space != 0)
        return quarn::unexpected(
            Error::unsupported("color space other than BT.601 is not convertible end to end yet "
                               "(BT.709/BT.2020 conversion chain: "
                               "future work)"));
    // Order matters, as the first candidate that builds is used. Preferences 0 and 1 allow no
    // fallback; other values go from hardware to software.
    std::vector<Candidate> candidates;
    switch (config.hardware_preference) {
        case 0:
            candidates = {Candidate::Hardware};
            break;
        case 1:
            candidates = {Candidate::Software};
            break;
        default:
            candidates = {Candidate::Hardware, Candidate::Unspecified, Candidate::Software};
    }
    std::string failures;
    for (const auto candidate : candidates) {
        quarn::expected<std::unique_ptr<VideoEncoder>, Error> made = quarn::unexpected(Error{});
        // Fails without calling the factory, once per candidate, so the final error repeats this
        // reason for each one tried.
        if (config.pixel_format == 1 && config.codec == VideoCodec::H264)
            made =
                quarn::unexpected(Error::unsupported("P010 input requires HEVC (Main10) on this platform"));
        else
            made = factory(config, candidate);
        if (made) return made;
        if (!failures.empty()) failures += "; ";
        failures += std::string(candidate_text(candidate)) + ": " + made.error().message();
    }
    return quarn::unexpected(Error{Error::Kind::Encoder,
                                   std::string("no suitable ") +
                                       (config.codec == VideoCodec::H264 ? "H264" : "Hevc") +
                                       " libavcodec encoder (" + failures + ")",
                                   std::nullopt, 0});
}

// ---- Stream records --------------------------------------------------------------------------------

common::VideoInfo make_video_info(const SourceSelection& source, std::vector<std::uint8_t> parameter_sets,
                                  std::uint32_t width, std::uint32_t height, std::uint8_t codec,
                                  std::uint8_t pixel_format) {
    common::VideoInfo info;
    info.parameter_sets = std::move(parameter_sets);
    // Clamped before narrowing: a width of 70000 would otherwise wrap to 4464.
    info.width = static_cast<std::uint16_t>(std::min<std::uint32_t>(width, 65535));
    info.height = static_cast<std::uint16_t>(std::min<std::uint32_t>(height, 65535));
    info.codec = codec;
    info.pixel_format = pixel_format;
    // portrait and source_kind both hang on these tag numbers, so a change in their order must be
    // carried into the tests below.
    const auto index = source.index();
    // Tags: 0 main, 1 display, 2 name, 3 window, 4 title, 5 simulator, 6 android, 7 avd, 8 virtual.
    const bool mobile = index == 5 || index == 6 || index == 7;
    info.portrait = mobile && height > width ? 1 : 0;
    info.source_kind = index == 3 || index == 4 ? 1 : index == 5 ? 2 : index == 6 || index == 7 ? 3 : 0;
    info.source_spec = source.spec();
    return info;
}

// ---- Annex-B helpers -------------------------------------------------------------------------------

std::size_t padding_budget(std::uint32_t bitrate_kbps, std::uint32_t fps) {
    const char* env = std::getenv("QUARN_VT_CBR_PADDING");
    if (env && std::string_view(env) == "0") return 0;
    // One kbit is 125 bytes: 8000 kbit/s at 60 fps gives 16666 bytes. An fps of 0 counts as 1.
    return std::size_t{bitrate_kbps} * 125 / std::max<std::uint32_t>(fps, 1);
}

void pad_access_unit(std::vector<std::uint8_t>& unit, std::size_t budget, VideoCodec codec) {
    if (budget == 0 || unit.size() >= budget) return;
    const std::size_t d = budget - unit.size();
    if (codec == VideoCodec::Hevc) {
        if (d < 8) return;
        // 0x4C 0x01 is the two-byte HEVC header of type 38, filler data; H.264 uses the single
        // byte 0x0C, type 12.
        unit.insert(unit.end(), {0, 0, 0, 1, 0x4C, 0x01});
        unit.insert(unit.end(), d - 7, 0xFF);
    } else {
        if (d < 7) return;
        unit.insert(unit.end(), {0, 0, 0, 1, 0x0C});
        unit.insert(unit.end(), d - 6, 0xFF);
    }
    // The stop bit and alignment zeros that end the NAL payload.
    unit.push_back(0x80);
}

void for_each_nal(std::span<const std::uint8_t> bytes,
                  const std::function<void(std::span<const std::uint8_t>)>& f) {
    // Positions just after each start code.
    std::vector<std::pair<std::size_t, std::size_t>> starts;  // (start code position, payload position)
    // Start codes are collected first because a unit ends where the next code begins. Bytes ahead
    // of the first code are skipped, and without any code f is never called.
    for (std::size_t i = 0; i + 2 < bytes.size(); ++i) {
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
            // A zero just before the three bytes belongs to a 4-byte start code, so it is kept out
            // of the preceding unit.
            const std::size_t code = i > 0 && bytes[i - 1] == 0 ? i - 1 : i;
            starts.emplace_back(code, i + 3);
            i += 2;
        }
    }
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const std::size_t end = k + 1 < starts.size() ? starts[k + 1].first : bytes.size();
        // The span points into bytes and is empty when a code ends the input or directly precedes
        // another.
        f(bytes.subspan(starts[k].second, end - starts[k].second));
    }
}

int nal_type(std::span<const std::uint8_t> nal, VideoCodec codec) {
    // -1 can't collide with a real type, which is 0 to 63 for HEVC and 0 to 31 for H.264. For
    // example, 0x67 gives 7 in H.264.
    if (nal.empty()) return -1;
    return codec == VideoCodec::Hevc ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F;
}

}  // namespace quarn::screen::server::encoder
