#include "screen/server/platform/avcodec_encoder.hpp"

#include <spdlog/spdlog.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <thread>

#include "screen/server/logging.hpp"

namespace quarn::screen::server::platform {

namespace {

using encoder::EncodedFrame;
using encoder::VideoCodec;

Error encoder_error(std::string text) {
    return Error{Error::Kind::Encoder, std::move(text), std::nullopt, 0};
}

std::string av_text(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

// Threads for a picture size: one per so many pixels, never more than the process may use. More only
// add hand-offs (and, on a busy machine, waits for the slowest slice): measured at 1280×800, four
// encoder slices and two conversion slices cost a third less per frame than fifteen and eight.
unsigned threads_for(std::uint32_t width, std::uint32_t height, std::uint64_t pixels_per_thread) {
    const auto wanted = std::uint64_t{width} * height / pixels_per_thread;
    return static_cast<unsigned>(
        std::clamp<std::uint64_t>(std::min<std::uint64_t>(wanted, usable_cores()), 1, 8));
}

int converter_threads(std::uint32_t width, std::uint32_t height) {
    return static_cast<int>(threads_for(width, height, 512 * 1024));
}

bool is_parameter_set(int type, VideoCodec codec) {
    return codec == VideoCodec::Hevc ? type >= 32 && type <= 34 : type == 7 || type == 8;
}

bool is_delimiter(int type, VideoCodec codec) {
    return codec == VideoCodec::Hevc ? type == 35 : type == 9;
}

bool is_random_access(int type, VideoCodec codec) {
    return codec == VideoCodec::Hevc ? type >= 16 && type <= 21 : type == 5;
}

constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};

// Each chroma sample is the mean of its 2×2 block, sited at the block's centre.
void set_box_chroma(::SwsContext* ctx) {
    av_opt_set_int(ctx, "sws_flags", SWS_AREA | SWS_FULL_CHR_H_INP | SWS_ACCURATE_RND, 0);
    av_opt_set_int(ctx, "dst_h_chr_pos", 128, 0);
    av_opt_set_int(ctx, "dst_v_chr_pos", 128, 0);
}

class AvcodecEncoder final : public encoder::VideoEncoder {
public:
    ~AvcodecEncoder() override {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&ctx_);
    }

    static quarn::expected<std::unique_ptr<encoder::VideoEncoder>, Error> create(
        const encoder::EncoderConfig& c) {
        const bool hevc = c.codec == VideoCodec::Hevc;
        const bool ten_bit = c.pixel_format == 1;
        const char* library = hevc ? "libx265" : "libx264";
        // The libraries' own statistics lines would go to standard error on every encoder close.
        static const bool quiet = (av_log_set_level(AV_LOG_ERROR), true);
        (void)quiet;
        const AVCodec* codec = avcodec_find_encoder_by_name(library);
        if (!codec)
            return quarn::unexpected(encoder_error(std::string(library) + " is not available in libavcodec"));
        if (c.width < 2 || c.height < 2 || c.width % 2 || c.height % 2)
            return quarn::unexpected(encoder_error("encoder needs even dimensions, got " +
                                                   std::to_string(c.width) + "x" + std::to_string(c.height)));
        const AVPixelFormat input = ten_bit ? AV_PIX_FMT_YUV420P10LE
                                    : hevc  ? AV_PIX_FMT_YUV420P
                                            : AV_PIX_FMT_NV12;
        if (ten_bit) {
            bool offered = false;
            for (auto* f = codec->pix_fmts; f && *f != AV_PIX_FMT_NONE; ++f)
                offered = offered || *f == AV_PIX_FMT_YUV420P10LE;
            if (!offered)
                return quarn::unexpected(
                    Error::unsupported("P010 input needs a 10-bit " + std::string(library) + " build"));
        }
        std::unique_ptr<AvcodecEncoder> e(new AvcodecEncoder);
        e->codec_ = c.codec;
        e->width_ = c.width;
        e->height_ = c.height;
        e->fps_ = std::max<std::uint32_t>(c.fps, 1);
        e->bitrate_ = c.bitrate_kbps;
        e->budget_ = encoder::padding_budget(c.bitrate_kbps, c.fps);
        e->ctx_ = avcodec_alloc_context3(codec);
        if (!e->ctx_) return quarn::unexpected(encoder_error("out of memory for the codec context"));
        auto* ctx = e->ctx_;
        ctx->width = static_cast<int>(c.width);
        ctx->height = static_cast<int>(c.height);
        ctx->time_base = AVRational{1, static_cast<int>(e->fps_)};
        ctx->framerate = AVRational{static_cast<int>(e->fps_), 1};
        ctx->pix_fmt = input;
        ctx->max_b_frames = 0;
        ctx->gop_size = -1;
        const std::int64_t bps = std::int64_t{c.bitrate_kbps} * 1000;
        if (bps > 0) {
            ctx->bit_rate = bps;
            ctx->rc_max_rate = 2 * bps;
            ctx->rc_buffer_size = static_cast<int>(std::min<std::int64_t>(2 * bps, INT32_MAX));
        }
        // libx264 counts the machine's processors, not the ones this process may use. (libx265 takes
        // the count as frame threads, each holding a picture back: it keeps its own pool.)
        if (!hevc) ctx->thread_count = static_cast<int>(threads_for(c.width, c.height, 256 * 1024));
        ctx->color_primaries = AVCOL_PRI_SMPTE170M;
        ctx->color_trc = AVCOL_TRC_BT709;
        ctx->colorspace = AVCOL_SPC_SMPTE170M;
        ctx->color_range = AVCOL_RANGE_MPEG;
        // Screen content at a live frame rate: the fastest preset keeps up at 60 fps on a few cores.
        av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
        av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
        av_opt_set_int(ctx->priv_data, "forced-idr", 1, 0);
        if (hevc) {
            av_opt_set(ctx->priv_data, "x265-params",
                       "keyint=-1:scenecut=0:bframes=0:repeat-headers=1:aud=0:info=0:log-level=error", 0);
        } else {
            av_opt_set(ctx->priv_data, "profile", "high", 0);
            av_opt_set(ctx->priv_data, "x264-params",
                       "keyint=infinite:scenecut=0:bframes=0:repeat-headers=1:aud=0", 0);
        }
        if (const int rc = avcodec_open2(ctx, codec, nullptr); rc < 0)
            return quarn::unexpected(encoder_error(std::string(library) + " did not open: " + av_text(rc)));
        e->frame_ = av_frame_alloc();
        e->packet_ = av_packet_alloc();
        if (!e->frame_ || !e->packet_) return quarn::unexpected(encoder_error("out of memory for frames"));
        e->frame_->format = input;
        e->frame_->width = ctx->width;
        e->frame_->height = ctx->height;
        if (const int rc = av_frame_get_buffer(e->frame_, 0); rc < 0)
            return quarn::unexpected(encoder_error("frame buffer: " + av_text(rc)));
        e->converter_ = std::make_unique<BgraConverter>(c.width, c.height,
                                                        ten_bit ? BgraConverter::Target::Yuv420p10
                                                        : hevc  ? BgraConverter::Target::Yuv420p
                                                                : BgraConverter::Target::Nv12);
        if (!e->converter_->ok())
            return quarn::unexpected(encoder_error("libswscale has no BGRA conversion for this size"));
        e->name_ = std::string("libavcodec ") + (hevc ? "HEVC" : "H.264") + " (" + library + ", software)";
        if (auto l = logging::log())
            l->info(
                "libavcodec encoder created encoder=\"{}\" width={} height={} bitrate_kbps={} "
                "frame_budget_bytes={}",
                e->name_, c.width, c.height, c.bitrate_kbps, e->budget_);
        return std::unique_ptr<encoder::VideoEncoder>(std::move(e));
    }

    quarn::expected<std::vector<EncodedFrame>, Error> encode(const encoder::RawFrame& raw,
                                                             bool force) override {
        if (raw.width != width_ || raw.height != height_)
            return quarn::unexpected(encoder_error("frame size " + std::to_string(raw.width) + "x" +
                                                   std::to_string(raw.height) + " does not match encoder " +
                                                   std::to_string(width_) + "x" + std::to_string(height_)));
        if (!raw.pixels || raw.pixels->size() < std::size_t{4} * width_ * height_)
            return quarn::unexpected(encoder_error("buffer too small for BGRA conversion"));
        if (const int rc = av_frame_make_writable(frame_); rc < 0)
            return quarn::unexpected(encoder_error("frame not writable: " + av_text(rc)));
        converter_->convert(raw.pixels->data(), frame_->data, frame_->linesize);
        frame_->pts = next_pts_++;
        frame_->pict_type = force ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        captured_[frame_->pts % kInFlight] = raw.captured;
        if (const int rc = avcodec_send_frame(ctx_, frame_); rc < 0)
            return quarn::unexpected(encoder_error("encode failed: " + av_text(rc)));
        return drain();
    }

    quarn::expected<std::vector<EncodedFrame>, Error> poll() override { return drain(); }

    std::vector<std::uint8_t> sps_pps() const override { return parameter_sets_; }
    std::string name() const override { return name_; }
    std::pair<std::uint32_t, std::uint32_t> dimensions() const override { return {width_, height_}; }
    std::uint32_t bitrate_kbps() const override { return bitrate_; }
    VideoCodec codec() const override { return codec_; }

private:
    static constexpr std::int64_t kInFlight = 16;

    AvcodecEncoder() = default;

    quarn::expected<std::vector<EncodedFrame>, Error> drain() {
        std::vector<EncodedFrame> out;
        for (;;) {
            const int rc = avcodec_receive_packet(ctx_, packet_);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
            if (rc < 0) return quarn::unexpected(encoder_error("encode failed: " + av_text(rc)));
            auto unit = to_unit({packet_->data, static_cast<std::size_t>(packet_->size)});
            const auto pts = packet_->pts;
            av_packet_unref(packet_);
            if (!unit) continue;
            unit->captured = captured_[((pts % kInFlight) + kInFlight) % kInFlight];
            out.push_back(std::move(*unit));
        }
        return out;
    }

    // The packet's units without delimiters; a keyframe starts with its parameter sets.
    std::optional<EncodedFrame> to_unit(std::span<const std::uint8_t> bytes) {
        std::vector<std::uint8_t> sets, body;
        bool random_access = false;
        encoder::for_each_nal(bytes, [&](std::span<const std::uint8_t> nal) {
            const int type = encoder::nal_type(nal, codec_);
            if (type < 0 || is_delimiter(type, codec_)) return;
            auto& into = is_parameter_set(type, codec_) ? sets : body;
            into.insert(into.end(), std::begin(kStartCode), std::end(kStartCode));
            into.insert(into.end(), nal.begin(), nal.end());
            random_access = random_access || is_random_access(type, codec_);
        });
        if (body.empty() && sets.empty()) return std::nullopt;
        EncodedFrame unit;
        unit.keyframe = random_access;
        if (random_access) {
            if (!sets.empty()) parameter_sets_ = sets;
            unit.bytes = parameter_sets_;
        }
        unit.bytes.insert(unit.bytes.end(), body.begin(), body.end());
        encoder::pad_access_unit(unit.bytes, budget_, codec_);
        return unit;
    }

    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    std::unique_ptr<BgraConverter> converter_;
    std::string name_;
    std::vector<std::uint8_t> parameter_sets_;
    std::optional<encoder::Instant> captured_[kInFlight];
    std::int64_t next_pts_ = 0;
    std::size_t budget_ = 0;
    std::uint32_t width_ = 0, height_ = 0, fps_ = 1, bitrate_ = 0;
    VideoCodec codec_ = VideoCodec::H264;
};

}  // namespace

std::optional<unsigned> cores_of_cpu_max(std::string_view text) {
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto quota = text.substr(0, space);
    auto period = text.substr(space + 1);
    while (!period.empty() && (period.back() == '\n' || period.back() == ' '))
        period.remove_suffix(1);
    if (quota == "max") return std::nullopt;
    unsigned long long q = 0, p = 0;
    if (std::from_chars(quota.data(), quota.data() + quota.size(), q).ec != std::errc{} ||
        std::from_chars(period.data(), period.data() + period.size(), p).ec != std::errc{} || p == 0 ||
        q == 0)
        return std::nullopt;
    return static_cast<unsigned>(std::max<unsigned long long>((q + p - 1) / p, 1));
}

unsigned usable_cores() {
    unsigned cores = std::max(std::thread::hardware_concurrency(), 1u);
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = std::max(CPU_COUNT(&set), 1);
    // cgroup v2: "0::/path" names the group; each group up to the root may hold a quota.
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    while (std::getline(groups, line)) {
        if (!line.starts_with("0::")) continue;
        std::filesystem::path group = "/sys/fs/cgroup" + line.substr(3);
        for (;;) {
            std::ifstream max(group / "cpu.max");
            std::string text;
            if (max && std::getline(max, text))
                if (const auto limit = cores_of_cpu_max(text)) cores = std::min(cores, *limit);
            if (group == "/sys/fs/cgroup" || !group.has_parent_path() || group.parent_path() == group) break;
            group = group.parent_path();
        }
    }
    return cores;
}

quarn::expected<std::unique_ptr<encoder::VideoEncoder>, Error> make_avcodec_encoder(
    const encoder::EncoderConfig& config, encoder::Candidate candidate) {
    if (candidate == encoder::Candidate::Hardware)
        return quarn::unexpected(encoder_error("no hardware encoder on this host"));
    return AvcodecEncoder::create(config);
}

BgraConverter::BgraConverter(std::uint32_t width, std::uint32_t height, Target target, int threads)
    : width_(width), height_(height), target_(target) {
    ctx_ = sws_alloc_context();
    if (!ctx_) return;
    av_opt_set_int(ctx_, "srcw", width, 0);
    av_opt_set_int(ctx_, "srch", height, 0);
    av_opt_set_int(ctx_, "src_format", AV_PIX_FMT_BGRA, 0);
    av_opt_set_int(ctx_, "dstw", width, 0);
    av_opt_set_int(ctx_, "dsth", height, 0);
    av_opt_set_int(ctx_, "dst_format",
                   target == Target::Nv12      ? AV_PIX_FMT_NV12
                   : target == Target::Yuv420p ? AV_PIX_FMT_YUV420P
                                               : AV_PIX_FMT_YUV420P10LE,
                   0);
    set_box_chroma(ctx_);
    av_opt_set_int(ctx_, "threads", threads > 0 ? threads : converter_threads(width, height), 0);
    if (sws_init_context(ctx_, nullptr, nullptr) < 0) {
        sws_freeContext(ctx_);
        ctx_ = nullptr;
        return;
    }
    const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
    sws_setColorspaceDetails(ctx_, bt601, 1, bt601, 0, 0, 1 << 16, 1 << 16);
}

BgraConverter::~BgraConverter() {
    if (ctx_) sws_freeContext(ctx_);
}

void BgraConverter::convert(const std::uint8_t* bgra, std::uint8_t* const planes[3], const int strides[3]) {
    const std::uint8_t* src[1] = {bgra};
    const int src_stride[1] = {static_cast<int>(width_ * 4)};
    sws_scale(ctx_, src, src_stride, 0, static_cast<int>(height_), planes, strides);
}

void BgraConverter::convert(const std::uint8_t* bgra, std::uint8_t* dst) {
    const std::size_t luma = std::size_t{width_} * height_;
    const bool planar = target_ != Target::Nv12;
    std::uint8_t* planes[3] = {dst, dst + luma, planar ? dst + luma + luma / 4 : nullptr};
    const int w = static_cast<int>(width_);
    const int strides[3] = {w, planar ? w / 2 : w, planar ? w / 2 : 0};
    convert(bgra, planes, strides);
}

}  // namespace quarn::screen::server::platform
