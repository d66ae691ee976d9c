/*
 * Implements the capture layer over SDL2. SdlLayer lists devices, reports one configuration for
 * each and opens streams; SdlStream owns an open SDL device and passes its buffers to the caller's
 * callback on SDL's audio thread. Calls that reach SDL's device functions first go through
 * ensure_audio_init, so no separate start-up call is needed. A stream opens paused and delivers
 * nothing until start, and SDL converts whatever the hardware produces to the requested rate,
 * format and channel count.
 */
#include "app/platform/audio/audio_capture.hpp"

#include <SDL.h>

#include <mutex>

#include "core/utf8.hpp"

namespace quarn::app::platform::audio {
namespace {

// The lock lets several threads ask at once. Success is remembered, so the subsystem is
// initialised once; a failure is not, so the next call tries again.
bool ensure_audio_init() {
    static std::mutex mu;
    static bool ready = false;
    std::lock_guard lock(mu);
    if (!ready) ready = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
    return ready;
}

SDL_AudioFormat to_sdl(SampleFormat f) {
    switch (f) {
        case SampleFormat::I16:
            return AUDIO_S16SYS;
        case SampleFormat::U16:
            return AUDIO_U16SYS;
        case SampleFormat::F32:
            return AUDIO_F32SYS;
        case SampleFormat::Other:
            break;
    }
    // Zero means no SDL format; build_input_stream refuses the request when it sees it.
    return 0;
}

// SDL converts any device format to what is asked: formats outside the three kept ones come as floats.
SampleFormat from_sdl(SDL_AudioFormat f) {
    // The SYS constants are in the machine's byte order, so 16-bit samples in the opposite order
    // also fall through to F32 and SDL converts them.
    if (f == AUDIO_S16SYS) return SampleFormat::I16;
    if (f == AUDIO_U16SYS) return SampleFormat::U16;
    return SampleFormat::F32;
}

// SDL keeps a raw pointer to this object from open until the device closes, so it must stay at one
// address; build_input_stream holds it by unique_ptr.
class SdlStream : public InputStream {
public:
    SdlStream(DataCallback on_data) : on_data_(std::move(on_data)) {}
    ~SdlStream() override {
        // Closing waits for a running callback, and it happens before on_data_ is destroyed. An id
        // of 0 means that open failed or was not called.
        if (id_ != 0) SDL_CloseAudioDevice(id_);
    }
    bool open(const char* name, const SDL_AudioSpec& want) {
        SDL_AudioSpec spec = want;
        spec.callback = &SdlStream::trampoline;
        spec.userdata = this;
        SDL_AudioSpec have{};
        // The 1 selects capture. The final 0 allows no deviation from the requested spec, so the
        // callback can rely on the format it asked for and have needs no check.
        id_ = SDL_OpenAudioDevice(name, 1, &spec, &have, 0);
        return id_ != 0;
    }
    bool start() override {
        // Zero unpauses. The call returns no result, so the status is read back to learn whether
        // the device runs.
        SDL_PauseAudioDevice(id_, 0);
        return SDL_GetAudioDeviceStatus(id_) == SDL_AUDIO_PLAYING;
    }

private:
    static void trampoline(void* self, Uint8* data, int len) {
        auto* s = static_cast<SdlStream*>(self);
        if (len > 0) s->on_data_(data, static_cast<std::size_t>(len));
    }
    DataCallback on_data_;
    SDL_AudioDeviceID id_ = 0;
};

class SdlLayer : public CaptureLayer {
public:
    explicit SdlLayer(SdlLayerOptions o) : options_(o) {}

    std::vector<CaptureDevice> input_devices() override {
        std::vector<CaptureDevice> out;
        if (!ensure_audio_init()) return out;
        const int n = SDL_GetNumAudioDevices(1);
        for (int i = 0; i < n; ++i) {
            const char* name = SDL_GetAudioDeviceName(i, 1);
            out.push_back({name != nullptr ? name : ""});
        }
        return out;
    }

    std::optional<CaptureDevice> default_input_device() override {
        if (!ensure_audio_init()) return std::nullopt;
        char* name = nullptr;
        SDL_AudioSpec spec{};
        if (SDL_GetDefaultAudioInfo(&name, &spec, 1) == 0 && name != nullptr) {
            // Copies the name before SDL's allocation is freed.
            CaptureDevice d{name};
            SDL_free(name);
            return d;
        }
        // Drivers that cannot name their default (disk, dummy, ALSA): the first device stands for it.
        auto all = input_devices();
        if (all.empty()) return std::nullopt;
        return all.front();
    }

    // Looks for the spec by name in the device list, then in the default device's information, and
    // otherwise answers with options_.unknown_spec. Success gives exactly one entry.
    expected<std::vector<InputConfig>, std::string> supported_input_configs(
        const CaptureDevice& device) override {
        if (!ensure_audio_init()) return unexpected(std::string(SDL_GetError()));
        SDL_AudioSpec spec{};
        bool known = false;
        const int n = SDL_GetNumAudioDevices(1);
        for (int i = 0; i < n && !known; ++i) {
            const char* name = SDL_GetAudioDeviceName(i, 1);
            if (name != nullptr && device.name == name)
                known = SDL_GetAudioDeviceSpec(i, 1, &spec) == 0 && spec.freq > 0 && spec.channels > 0;
        }
        if (!known) {
            char* name = nullptr;
            SDL_AudioSpec def{};
            if (SDL_GetDefaultAudioInfo(&name, &def, 1) == 0 && name != nullptr) {
                known = device.name == name && def.freq > 0 && def.channels > 0;
                if (known) spec = def;
                SDL_free(name);
            }
        }
        if (!known) return std::vector<InputConfig>{options_.unknown_spec};
        const auto rate = static_cast<std::uint32_t>(spec.freq);
        // Minimum and maximum rate are equal: a 48000 Hz stereo device with native 16-bit samples
        // gives {2, 48000, 48000, I16}.
        return std::vector<InputConfig>{{spec.channels, rate, rate, from_sdl(spec.format)}};
    }

    std::unique_ptr<InputStream> build_input_stream(const CaptureDevice& device, std::uint16_t channels,
                                                    std::uint32_t sample_rate, SampleFormat format,
                                                    DataCallback on_data,
                                                    ErrorCallback /*on_error*/) override {
        // The limit of 8 channels also keeps the cast to Uint8 below from wrapping.
        if (!ensure_audio_init() || to_sdl(format) == 0 || channels == 0 || channels > 8) return nullptr;
        if (options_.exact_channels) {
            auto configs = supported_input_configs(device);
            if (!configs || configs->empty() || configs->front().channels != channels) return nullptr;
        }
        SDL_AudioSpec want{};
        want.freq = static_cast<int>(sample_rate);
        want.format = to_sdl(format);
        want.channels = static_cast<Uint8>(channels);
        want.samples = 0;  // SDL's default for the rate
        auto stream = std::make_unique<SdlStream>(std::move(on_data));
        // A device that has no name or is no longer listed is opened as null, which asks SDL for
        // its default.
        const bool named = !device.name.empty() && device_known(device.name);
        if (!stream->open(named ? device.name.c_str() : nullptr, want)) return nullptr;
        return stream;
    }

private:
    bool device_known(const std::string& name) {
        const int n = SDL_GetNumAudioDevices(1);
        for (int i = 0; i < n; ++i) {
            const char* d = SDL_GetAudioDeviceName(i, 1);
            if (d != nullptr && name == d) return true;
        }
        return false;
    }
    SdlLayerOptions options_;
};

}  // namespace

std::unique_ptr<CaptureLayer> make_sdl_capture_layer(SdlLayerOptions options) {
    return std::make_unique<SdlLayer>(options);
}

CaptureLayer& sdl_capture_layer() {
    // Built on first use and shared by all callers.
    static SdlLayer layer{SdlLayerOptions{}};
    return layer;
}

std::string device_display_name(const CaptureDevice& device) {
    return core::lossy_utf8(device.name);
}

std::string_view format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::I16:
            return "I16";
        case SampleFormat::U16:
            return "U16";
        case SampleFormat::F32:
            return "F32";
        case SampleFormat::Other:
            break;
    }
    return "Other";
}

}  // namespace quarn::app::platform::audio
