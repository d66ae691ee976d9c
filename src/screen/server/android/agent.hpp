#pragma once
// An Android device's screen through Android Studio's screen-sharing agent: the agent's files are
// pushed to the device, the agent is started through `adb shell` and connects back through
// `adb reverse` with a video channel (H.264 the device encoded, handed on unchanged) and a control
// channel (input one way, clipboard both ways). A manager restarts the agent when it ends and gives up
// after five early failures in a row.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/expected.hpp"
#include "screen/server/android/agent_proto.hpp"
#include "screen/server/error.hpp"
#include "screen/server/passthrough/passthrough.hpp"
#include "screen/server/streaming_event.hpp"

namespace quarn::screen::server::android::agent {

inline constexpr std::string_view kDeviceFolder = "/data/local/tmp/.studio";
inline constexpr std::string_view kJar = "screen-sharing-agent.jar";
inline constexpr std::string_view kLibrary = "libscreen-sharing-agent.so";
inline constexpr std::uint32_t kBitrate = 8000000;
inline constexpr std::size_t kHeaderSize = 44;
// A video packet announcing more is taken as a broken stream.
inline constexpr std::int32_t kMaxPacket = 16 << 20;

// A long-lived adb process (the agent's shell).
class AgentChild {
public:
    virtual ~AgentChild() = default;
    virtual bool exited() = 0;
    virtual void kill() = 0;
};

// How the agent's manager reaches adb; tests give their own.
class AgentAdb {
public:
    virtual ~AgentAdb() = default;
    virtual quarn::expected<std::string, Error> run(const std::vector<std::string>& args,
                                                    std::chrono::milliseconds timeout) = 0;
    virtual quarn::expected<std::unique_ptr<AgentChild>, Error> spawn(
        const std::vector<std::string>& args) = 0;
};

// adb on the command line, through the tool layer.
class AdbCli final : public AgentAdb {
public:
    quarn::expected<std::string, Error> run(const std::vector<std::string>& args,
                                            std::chrono::milliseconds timeout) override;
    quarn::expected<std::unique_ptr<AgentChild>, Error> spawn(const std::vector<std::string>& args) override;
};

// The limits of the manager that tests shorten.
struct Timing {
    std::chrono::milliseconds early_exit{30000};  // a session shorter than this is a failure
    std::chrono::milliseconds accept{5000};       // for the agent's channels to connect
};

std::vector<std::string> shell_args(const std::string& serial, const std::string& command);
std::string socket_name(std::uint16_t port);

// Pushes the agent's archive and the native library of the device's ABI, unless the device has files
// of the same size already.
quarn::expected<void, Error> deploy(AgentAdb& adb, const std::string& serial,
                                    const std::optional<std::filesystem::path>& agent_dir);

// One packet header of the video channel.
struct VideoHeader {
    std::int32_t width = 0, height = 0;
    std::uint32_t rotation = 0;  // degrees
    std::uint64_t stamp = 0;     // 0 for a configuration packet
    std::int32_t size = 0;
};
VideoHeader parse_video_header(const std::uint8_t (&bytes)[kHeaderSize]);
// Applies one packet to the shared state: geometry, parameter sets, or an access unit for the queue.
// An error (a size below 0 or over the limit) ends the reader.
quarn::expected<void, std::string> check_video_header(const VideoHeader& header);
void apply_video_packet(Shared& shared, const VideoHeader& header, std::vector<std::uint8_t> payload);

// The owner of a loopback TCP socket from its port pair, read from /proc/net/tcp's format: the row whose
// local port is `local_port` and remote port `remote_port`.
std::optional<uid_t> socket_owner(std::string_view table, std::uint16_t local_port,
                                  std::uint16_t remote_port);

class ScreenSharingAgentSource final : public passthrough::EncodedFrameSource {
public:
    // Starts the manager for a device whose recording size is width × height.
    static std::unique_ptr<ScreenSharingAgentSource> with_adb(
        std::shared_ptr<AgentAdb> adb, std::string serial, std::uint32_t width, std::uint32_t height,
        std::uint16_t stream, bool clipboard, std::shared_ptr<std::atomic<bool>> keyframe,
        std::shared_ptr<StreamingEventChannel> events, Timing timing = {});
    // Stops the manager, which kills the agent and removes the reverse mapping.
    ~ScreenSharingAgentSource() override;

    passthrough::EncodedStreamParams params() override;
    std::optional<encoder::EncodedFrame> next_access_unit(std::chrono::milliseconds timeout) override;
    std::string name() override { return "android screen-sharing agent (device MediaCodec)"; }
    bool request_keyframe() override;
    std::vector<std::string> take_clipboard_texts() override;
    std::optional<std::string> given_up() override;

    const std::shared_ptr<Shared>& shared() const { return shared_; }

private:
    ScreenSharingAgentSource() = default;
    std::shared_ptr<Shared> shared_;
    std::uint32_t max_width_ = 0, max_height_ = 0;
    std::thread manager_;
};

}  // namespace quarn::screen::server::android::agent
