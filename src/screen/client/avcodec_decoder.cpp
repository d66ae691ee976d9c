// The decoder on libavcodec: h264 and hevc with frame threads, an optional VAAPI device, and
// libswscale packing each picture (8- or 10-bit 4:2:0) into NV12.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <thread>

#include "common/logging.hpp"
#include "screen/client/annexb.hpp"
#include "screen/client/decoder.hpp"

namespace quarn::screen::client::decoder {
namespace {

std::shared_ptr<spdlog::logger> log() {
    return ::quarn::common::logger_for("quarn_screen_client::decoder");
}

std::string av_text(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

struct CodecContextFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct BufferUnref {
    void operator()(AVBufferRef* b) const { av_buffer_unref(&b); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using BufferPtr = std::unique_ptr<AVBufferRef, BufferUnref>;

AVPixelFormat pick_vaapi(AVCodecContext*, const AVPixelFormat* formats) {
    for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f)
        if (*f == AV_PIX_FMT_VAAPI) return *f;
    return formats[0];
}

struct Session {
    CodecContextPtr ctx;
    BufferPtr device;  // VAAPI, when the hardware candidate opened
    std::vector<std::uint8_t> joined;
    std::string label;
};

class AvcodecDecoder final : public VideoDecoder {
public:
    explicit AvcodecDecoder(const DecoderConfig& config)
        : params_(config.parameter_sets),
          gpu_output_(config.gpu_output ? config.gpu_output : std::make_shared<std::atomic<bool>>(false)),
          codec_(config.codec == annexb::kHevc ? annexb::kHevc : annexb::kH264),
          preference_(config.preference),
          threads_(config.threads),
          frame_threads_(config.frame_threads),
          name_(codec_ == annexb::kHevc ? "libavcodec HEVC" : "libavcodec H.264") {
        if (codec_ == annexb::kH264) {
            for (auto nal : annexb::split_annexb(params_)) {
                if (annexb::nal_type(codec_, nal) != 7) continue;
                if (auto d = h264_sps_dimensions(nal)) dims_ = *d;
                break;
            }
        }
    }
    ~AvcodecDecoder() override {
        if (sws_) sws_freeContext(sws_);
    }

    quarn::expected<std::vector<DecodedFrame>, std::string> decode(
        std::span<const std::uint8_t> unit) override {
        const bool key = annexb::contains_idr(codec_, unit);
        const auto in_band = annexb::parameter_sets(codec_, unit);
        if (!session_ && !key) {
            // Parameter sets alone (the decode loop seeds them) are kept for the first key frame.
            if (!in_band.empty()) {
                params_ = annexb::join(in_band);
                return std::vector<DecodedFrame>{};
            }
            if (auto l = log()) l->debug("dropping non-IDR access unit before the first keyframe");
            return std::vector<DecodedFrame>{};
        }
        if (key) {
            std::vector<std::uint8_t> joined =
                in_band.empty() ? annexb::join(annexb::split_annexb(params_)) : annexb::join(in_band);
            if (joined.empty())
                return quarn::unexpected(
                    std::string("IDR access unit without parameter sets (sequence header is empty too)"));
            if (!session_ || session_->joined != joined) {
                auto opened = open_session(std::move(joined));
                if (!opened) return quarn::unexpected(opened.error());
            }
        } else if (!in_band.empty()) {
            params_ = annexb::join(in_band);
            // Parameter sets alone are no picture: libavcodec refuses such a packet.
            if (in_band.size() == annexb::split_annexb(unit).size()) return std::vector<DecodedFrame>{};
        }
        return submit(unit);
    }

    quarn::expected<std::vector<DecodedFrame>, std::string> flush() override {
        if (!session_) return std::vector<DecodedFrame>{};
        return submit({});
    }

    std::string name() const override { return name_; }
    std::pair<std::uint32_t, std::uint32_t> dimensions() const override { return dims_; }
    bool delivers_gpu_frames() const override { return true; }
    std::optional<GpuFrame> acquire_frame() override { return std::exchange(latest_gpu_, std::nullopt); }

private:
    quarn::expected<void, std::string> open_session(std::vector<std::uint8_t> joined) {
        session_.reset();
        std::vector<std::string> labels;
        if (preference_ == kPreferHardware)
            labels = {"hardware", "software"};
        else
            labels = {"software"};
        std::vector<std::string> failures;
        const AVCodec* codec =
            avcodec_find_decoder(codec_ == annexb::kHevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
        for (const auto& label : labels) {
            if (!codec) {
                failures.push_back(label + ": libavcodec has no such decoder");
                continue;
            }
            auto session = try_open(codec, label, joined);
            if (!session) {
                failures.push_back(session.error());
                continue;
            }
            session_ = std::move(*session);
            const auto cut = name_.find(" (");
            name_ = (cut == std::string::npos ? name_ : name_.substr(0, cut)) + " (" + label + ")";
            if (codec_ == annexb::kH264) {
                for (auto nal : annexb::split_annexb(session_->joined)) {
                    if (annexb::nal_type(codec_, nal) != 7) continue;
                    if (auto d = h264_sps_dimensions(nal)) dims_ = *d;
                    break;
                }
            }
            params_ = session_->joined;
            if (auto l = log()) l->info("libavcodec decoder session created ({})", label);
            return {};
        }
        std::string joined_failures;
        for (const auto& f : failures)
            joined_failures += (joined_failures.empty() ? "" : "; ") + f;
        return quarn::unexpected(fmt::format("no suitable {} libavcodec decoder ({})",
                                             codec_ == annexb::kHevc ? "Hevc" : "H264", joined_failures));
    }

    quarn::expected<Session, std::string> try_open(const AVCodec* codec, const std::string& label,
                                                   const std::vector<std::uint8_t>& joined) {
        Session s;
        s.label = label;
        s.joined = joined;
        if (label == "hardware") {
            AVBufferRef* device = nullptr;
            const int rc = av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0);
            if (rc < 0) return quarn::unexpected(label + ": no VAAPI device (" + av_text(rc) + ")");
            s.device.reset(device);
        }
        s.ctx.reset(avcodec_alloc_context3(codec));
        if (!s.ctx) return quarn::unexpected(label + ": avcodec_alloc_context3 failed");
        AVCodecContext* c = s.ctx.get();
        const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
        c->thread_count = threads_ > 0 ? threads_ : cores;
        c->thread_type = frame_threads_ ? FF_THREAD_FRAME | FF_THREAD_SLICE : FF_THREAD_SLICE;
        if (!frame_threads_) c->flags |= AV_CODEC_FLAG_LOW_DELAY;
        // In-band parameter sets ride along as Annex-B extradata, so a key frame without them decodes.
        c->extradata = static_cast<std::uint8_t*>(av_mallocz(joined.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!c->extradata) return quarn::unexpected(label + ": out of memory");
        std::memcpy(c->extradata, joined.data(), joined.size());
        c->extradata_size = static_cast<int>(joined.size());
        if (s.device) {
            c->hw_device_ctx = av_buffer_ref(s.device.get());
            c->get_format = pick_vaapi;
        }
        const int rc = avcodec_open2(c, codec, nullptr);
        if (rc < 0) return quarn::unexpected(label + ": avcodec_open2 failed (" + av_text(rc) + ")");
        return s;
    }

    quarn::expected<std::vector<DecodedFrame>, std::string> submit(std::span<const std::uint8_t> unit) {
        AVCodecContext* c = session_->ctx.get();
        PacketPtr packet(av_packet_alloc());
        if (!packet) return quarn::unexpected(std::string("av_packet_alloc failed"));
        int rc = 0;
        if (unit.empty()) {
            rc = avcodec_send_packet(c, nullptr);
        } else {
            if ((rc = av_new_packet(packet.get(), static_cast<int>(unit.size()))) < 0)
                return quarn::unexpected("av_new_packet failed (" + av_text(rc) + ")");
            std::memcpy(packet->data, unit.data(), unit.size());
            packet->pts = pts_++;
            rc = avcodec_send_packet(c, packet.get());
        }
        if (rc < 0 && rc != AVERROR_EOF)
            return quarn::unexpected("avcodec_send_packet failed (" + av_text(rc) + ")");
        std::vector<DecodedFrame> out;
        FramePtr frame(av_frame_alloc());
        FramePtr sw(av_frame_alloc());
        if (!frame || !sw) return quarn::unexpected(std::string("av_frame_alloc failed"));
        for (;;) {
            rc = avcodec_receive_frame(c, frame.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
            if (rc < 0) return quarn::unexpected("avcodec_receive_frame failed (" + av_text(rc) + ")");
            AVFrame* picture = frame.get();
            if (frame->format == AV_PIX_FMT_VAAPI) {
                av_frame_unref(sw.get());
                if ((rc = av_hwframe_transfer_data(sw.get(), frame.get(), 0)) < 0)
                    return quarn::unexpected("av_hwframe_transfer_data failed (" + av_text(rc) + ")");
                picture = sw.get();
            }
            auto packed = pack(*picture);
            if (!packed) return quarn::unexpected(packed.error());
            dims_ = {packed->width, packed->height};
            if (gpu_output_->load()) {
                GpuFrame g;
                g.width = packed->width;
                g.height = packed->height;
                const std::size_t luma = std::size_t{g.width} * g.height;
                g.y.assign(packed->data.begin(), packed->data.begin() + static_cast<std::ptrdiff_t>(luma));
                g.uv.assign(packed->data.begin() + static_cast<std::ptrdiff_t>(luma), packed->data.end());
                latest_gpu_ = std::move(g);
            } else {
                out.push_back(std::move(*packed));
            }
            av_frame_unref(frame.get());
        }
        if (unit.empty()) avcodec_flush_buffers(c);
        return out;
    }

    // NV12 through libswscale; full-range 8-bit pictures are copied as they are (no range change).
    quarn::expected<DecodedFrame, std::string> pack(const AVFrame& f) {
        if (f.width <= 0 || f.height <= 0)
            return quarn::unexpected(std::string("decoded picture has no size"));
        AVPixelFormat src = static_cast<AVPixelFormat>(f.format);
        if (src == AV_PIX_FMT_YUVJ420P) src = AV_PIX_FMT_YUV420P;
        const int w = f.width, h = f.height;
        if (!sws_ || sws_w_ != w || sws_h_ != h || sws_fmt_ != src) {
            if (sws_) sws_freeContext(sws_);
            sws_ = sws_getContext(w, h, src, w, h, AV_PIX_FMT_NV12, SWS_BICUBIC, nullptr, nullptr, nullptr);
            sws_w_ = w;
            sws_h_ = h;
            sws_fmt_ = src;
            if (!sws_)
                return quarn::unexpected(
                    fmt::format("unsupported decoded pixel format {}",
                                av_get_pix_fmt_name(static_cast<AVPixelFormat>(f.format))
                                    ? av_get_pix_fmt_name(static_cast<AVPixelFormat>(f.format))
                                    : "unknown"));
        }
        DecodedFrame out;
        out.width = static_cast<std::uint32_t>(w);
        out.height = static_cast<std::uint32_t>(h);
        out.pts = f.pts == AV_NOPTS_VALUE ? 0 : static_cast<std::uint64_t>(f.pts);
        const std::size_t luma = std::size_t(w) * h;
        const std::size_t chroma_stride = 2 * ((std::size_t(w) + 1) / 2);
        out.data.resize(luma + chroma_stride * ((std::size_t(h) + 1) / 2));
        std::uint8_t* dst[4] = {out.data.data(), out.data.data() + luma, nullptr, nullptr};
        const int dst_stride[4] = {w, static_cast<int>(chroma_stride), 0, 0};
        sws_scale(sws_, f.data, f.linesize, 0, h, dst, dst_stride);
        return out;
    }

    std::vector<std::uint8_t> params_;
    std::shared_ptr<std::atomic<bool>> gpu_output_;
    std::uint8_t codec_;
    std::uint8_t preference_;
    int threads_;
    bool frame_threads_;
    std::string name_;
    std::pair<std::uint32_t, std::uint32_t> dims_{0, 0};
    std::optional<Session> session_;
    std::optional<GpuFrame> latest_gpu_;
    std::int64_t pts_ = 0;
    SwsContext* sws_ = nullptr;
    int sws_w_ = 0, sws_h_ = 0;
    AVPixelFormat sws_fmt_ = AV_PIX_FMT_NONE;
};

}  // namespace

quarn::expected<std::unique_ptr<VideoDecoder>, std::string> create(const DecoderConfig& config) {
    if (!avcodec_find_decoder(config.codec == annexb::kHevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264))
        return quarn::unexpected(std::string("libavcodec was built without this decoder"));
    return std::unique_ptr<VideoDecoder>(std::make_unique<AvcodecDecoder>(config));
}

}  // namespace quarn::screen::client::decoder
