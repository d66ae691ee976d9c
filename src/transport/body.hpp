#pragma once
// Message bodies. Outbound: nothing, bytes in memory, a file, or a blocking byte source (a folder
// stream, say) that the multiplexer reads chunk by chunk. Inbound: BodyAssembler collects a body in
// memory and moves it to a spool file once it passes the memory threshold; the result is a
// ReceivedBody, whose spool file is deleted (and its budget given back) when it is dropped.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <variant>
#include <vector>

#include "core/expected.hpp"
#include "transport/detail/unique_fd.hpp"
#include "transport/error.hpp"
#include "transport/limits.hpp"
#include "transport/spool.hpp"

namespace quarn::transport {

// A body produced on demand. read() may block (files, folder walks); the multiplexer calls it from a
// blocking-work thread when it has an executor, else inline.
class BodySource {
public:
    virtual ~BodySource() = default;
    // Fills the front of `buffer`; 0 means the end of the body.
    virtual quarn::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buffer) = 0;
};

// Reads an open file from its current position.
class FileBodySource final : public BodySource {
public:
    // Tells the kernel the file is read from start to end.
    explicit FileBodySource(detail::UniqueFd fd);
    static quarn::expected<std::unique_ptr<FileBodySource>, std::error_code> open(
        const std::filesystem::path& path);
    quarn::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buffer) override;

private:
    detail::UniqueFd fd_;
};

class OutboundBody {
public:
    enum class Kind { None, Memory, File, Source };

    OutboundBody() = default;  // no body
    OutboundBody(OutboundBody&&) noexcept = default;
    OutboundBody& operator=(OutboundBody&&) noexcept = default;

    // An empty vector gives no body.
    static OutboundBody from_vec(std::vector<std::uint8_t> bytes);
    // The file is opened when the message starts to send; a missing length travels as "unknown".
    static OutboundBody from_file(std::filesystem::path path, std::optional<std::uint64_t> length);
    // An already open file (its length read from the open file, for instance).
    static OutboundBody from_open_file(detail::UniqueFd fd, std::optional<std::uint64_t> length);
    static OutboundBody from_source(std::unique_ptr<BodySource> source,
                                    std::optional<std::uint64_t> length = std::nullopt);

    Kind kind() const noexcept { return kind_; }
    bool is_none() const noexcept { return kind_ == Kind::None; }
    // The length the MessageStart frame announces: 0 for none, absent when unknown.
    std::optional<std::uint64_t> length() const noexcept;

    // For the producer: memory bytes, or the file path / source to read.
    const std::shared_ptr<const std::vector<std::uint8_t>>& bytes() const noexcept { return bytes_; }
    const std::filesystem::path& path() const noexcept { return path_; }
    std::unique_ptr<BodySource> take_source() noexcept { return std::move(source_); }

private:
    Kind kind_ = Kind::None;
    std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
    std::filesystem::path path_;
    std::unique_ptr<BodySource> source_;
    std::optional<std::uint64_t> length_;
};

// A body that was collected in a spool file. Dropping it deletes the file and gives back its bytes and
// its file slot.
class ReceivedTempFile {
public:
    ReceivedTempFile(SpoolFile file, std::uint64_t length, std::shared_ptr<SpoolBudget> budget,
                     std::uint64_t reserved);
    ReceivedTempFile(ReceivedTempFile&& other) noexcept;
    ReceivedTempFile& operator=(ReceivedTempFile&& other) noexcept;
    ReceivedTempFile(const ReceivedTempFile&) = delete;
    ReceivedTempFile& operator=(const ReceivedTempFile&) = delete;
    ~ReceivedTempFile();

    const std::filesystem::path& path() const noexcept { return path_; }
    std::uint64_t length() const noexcept { return length_; }
    // The open spool file, for copying without reading it all into memory (use pread: offsets are
    // shared with read_all()).
    int fd() const noexcept { return fd_.get(); }
    // The whole body in memory.
    quarn::expected<std::vector<std::uint8_t>, TransportError> read_all() const;

private:
    void release() noexcept;

    detail::UniqueFd fd_;
    std::filesystem::path path_;
    std::uint64_t length_ = 0;
    std::shared_ptr<SpoolBudget> budget_;
    std::uint64_t reserved_ = 0;
};

class ReceivedBody {
public:
    ReceivedBody() = default;  // no body
    explicit ReceivedBody(std::vector<std::uint8_t> bytes);
    explicit ReceivedBody(ReceivedTempFile file) : value_(std::move(file)) {}

    bool is_none() const noexcept { return std::holds_alternative<std::monostate>(value_); }
    const std::vector<std::uint8_t>* bytes() const noexcept {
        return std::get_if<std::vector<std::uint8_t>>(&value_);
    }
    const ReceivedTempFile* temp_file() const noexcept { return std::get_if<ReceivedTempFile>(&value_); }
    std::uint64_t size() const noexcept;

    // The body in memory (empty for none); a spooled body is read from its file.
    quarn::expected<std::vector<std::uint8_t>, TransportError> read_all() const;
    // The same, moving bytes that are already in memory.
    quarn::expected<std::vector<std::uint8_t>, TransportError> take_all() &&;

private:
    std::variant<std::monostate, std::vector<std::uint8_t>, ReceivedTempFile> value_;
};

// Collects one inbound body. Creation validates the limits; a declared length above max_body_bytes
// fails with BodyTooLarge, one above the memory threshold goes to a spool file at once.
class BodyAssembler {
public:
    static quarn::expected<BodyAssembler, TransportError> create(const TransportLimits& limits,
                                                                 std::shared_ptr<SpoolBudget> budget,
                                                                 std::optional<std::uint64_t> declared);
    BodyAssembler(BodyAssembler&& other) noexcept;
    BodyAssembler& operator=(BodyAssembler&& other) noexcept;
    BodyAssembler(const BodyAssembler&) = delete;
    BodyAssembler& operator=(const BodyAssembler&) = delete;
    // Unless finished: deletes the spool file and gives back its bytes and slot.
    ~BodyAssembler();

    quarn::expected<void, TransportError> push(std::span<const std::uint8_t> chunk);
    quarn::expected<ReceivedBody, TransportError> finish();

    std::uint64_t received() const noexcept { return received_; }
    bool spooled() const noexcept { return static_cast<bool>(file_.fd); }
    std::size_t memory_bytes() const noexcept { return memory_.capacity(); }
    // Whether pushing `chunk_size` more bytes moves the body to a new spool file.
    bool push_creates_spool_file(std::uint64_t chunk_size) const noexcept;

private:
    BodyAssembler(const TransportLimits& limits, std::shared_ptr<SpoolBudget> budget,
                  std::optional<std::uint64_t> declared);
    quarn::expected<void, TransportError> spill();
    quarn::expected<void, TransportError> write_spooled(std::span<const std::uint8_t> bytes);
    void discard() noexcept;

    std::filesystem::path spool_dir_;
    std::uint64_t memory_threshold_ = 0;
    std::uint64_t max_body_ = 0;
    std::shared_ptr<SpoolBudget> budget_;
    std::optional<std::uint64_t> declared_;
    std::vector<std::uint8_t> memory_;
    SpoolFile file_;
    std::uint64_t received_ = 0;
    std::uint64_t reserved_ = 0;
    bool holds_slot_ = false;
};

}  // namespace quarn::transport
