#include "transport/body.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace quarn::transport {

namespace {

std::error_code last_error() {
    return std::error_code(errno, std::generic_category());
}

}  // namespace

// ---- FileBodySource ---------------------------------------------------------------------------------

FileBodySource::FileBodySource(detail::UniqueFd fd) : fd_(std::move(fd)) {
    if (fd_) ::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
}

quarn::expected<std::unique_ptr<FileBodySource>, std::error_code> FileBodySource::open(
    const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return quarn::unexpected(last_error());
    return std::make_unique<FileBodySource>(detail::UniqueFd(fd));
}

quarn::expected<std::size_t, std::error_code> FileBodySource::read(std::span<std::uint8_t> buffer) {
    for (;;) {
        const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return quarn::unexpected(last_error());
    }
}

// ---- OutboundBody -----------------------------------------------------------------------------------

OutboundBody OutboundBody::from_vec(std::vector<std::uint8_t> bytes) {
    OutboundBody body;
    if (bytes.empty()) return body;
    body.kind_ = Kind::Memory;
    body.length_ = bytes.size();
    body.bytes_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    return body;
}

OutboundBody OutboundBody::from_file(std::filesystem::path path, std::optional<std::uint64_t> length) {
    OutboundBody body;
    body.kind_ = Kind::File;
    body.path_ = std::move(path);
    body.length_ = length;
    return body;
}

OutboundBody OutboundBody::from_open_file(detail::UniqueFd fd, std::optional<std::uint64_t> length) {
    return from_source(std::make_unique<FileBodySource>(std::move(fd)), length);
}

OutboundBody OutboundBody::from_source(std::unique_ptr<BodySource> source,
                                       std::optional<std::uint64_t> length) {
    OutboundBody body;
    body.kind_ = Kind::Source;
    body.source_ = std::move(source);
    body.length_ = length;
    return body;
}

std::optional<std::uint64_t> OutboundBody::length() const noexcept {
    if (kind_ == Kind::None) return 0;
    return length_;
}

// ---- ReceivedTempFile -------------------------------------------------------------------------------

ReceivedTempFile::ReceivedTempFile(SpoolFile file, std::uint64_t length, std::shared_ptr<SpoolBudget> budget,
                                   std::uint64_t reserved)
    : fd_(std::move(file.fd)),
      path_(std::move(file.path)),
      length_(length),
      budget_(std::move(budget)),
      reserved_(reserved) {}

ReceivedTempFile::ReceivedTempFile(ReceivedTempFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      path_(std::exchange(other.path_, {})),
      length_(other.length_),
      budget_(std::move(other.budget_)),
      reserved_(std::exchange(other.reserved_, 0)) {}

ReceivedTempFile& ReceivedTempFile::operator=(ReceivedTempFile&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::move(other.fd_);
        path_ = std::exchange(other.path_, {});
        length_ = other.length_;
        budget_ = std::move(other.budget_);
        reserved_ = std::exchange(other.reserved_, 0);
    }
    return *this;
}

ReceivedTempFile::~ReceivedTempFile() {
    release();
}

void ReceivedTempFile::release() noexcept {
    fd_.reset();
    remove_spool_file(std::exchange(path_, {}));
    if (auto budget = std::move(budget_)) budget->release(std::exchange(reserved_, 0), true);
}

quarn::expected<std::vector<std::uint8_t>, TransportError> ReceivedTempFile::read_all() const {
    std::vector<std::uint8_t> out(length_);
    std::uint64_t done = 0;
    while (done < length_) {
        const ssize_t n = ::pread(fd_.get(), out.data() + done, length_ - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return quarn::unexpected(TransportError::io_error(last_error()));
        }
        if (n == 0) return quarn::unexpected(TransportError::io_error("spool file is shorter than its body"));
        done += static_cast<std::uint64_t>(n);
    }
    return out;
}

// ---- ReceivedBody -----------------------------------------------------------------------------------

ReceivedBody::ReceivedBody(std::vector<std::uint8_t> bytes) {
    if (!bytes.empty()) value_ = std::move(bytes);
}

std::uint64_t ReceivedBody::size() const noexcept {
    if (const auto* b = bytes()) return b->size();
    if (const auto* f = temp_file()) return f->length();
    return 0;
}

quarn::expected<std::vector<std::uint8_t>, TransportError> ReceivedBody::read_all() const {
    if (const auto* b = bytes()) return *b;
    if (const auto* f = temp_file()) return f->read_all();
    return std::vector<std::uint8_t>{};
}

quarn::expected<std::vector<std::uint8_t>, TransportError> ReceivedBody::take_all() && {
    if (auto* b = std::get_if<std::vector<std::uint8_t>>(&value_)) {
        std::vector<std::uint8_t> out = std::move(*b);
        value_ = std::monostate{};
        return out;
    }
    return read_all();
}

// ---- BodyAssembler ----------------------------------------------------------------------------------

BodyAssembler::BodyAssembler(const TransportLimits& limits, std::shared_ptr<SpoolBudget> budget,
                             std::optional<std::uint64_t> declared)
    : spool_dir_(limits.spool_dir),
      memory_threshold_(limits.memory_body_threshold),
      max_body_(limits.max_body_bytes),
      budget_(std::move(budget)),
      declared_(declared) {}

quarn::expected<BodyAssembler, TransportError> BodyAssembler::create(const TransportLimits& limits,
                                                                     std::shared_ptr<SpoolBudget> budget,
                                                                     std::optional<std::uint64_t> declared) {
    if (auto valid = limits.validate(); !valid) return quarn::unexpected(valid.error());
    if (declared && *declared > limits.max_body_bytes) {
        return quarn::unexpected(TransportError::body_too_large(limits.max_body_bytes, *declared));
    }
    BodyAssembler assembler(limits, std::move(budget), declared);
    if (declared && *declared > limits.memory_body_threshold) {
        if (auto spilled = assembler.spill(); !spilled) return quarn::unexpected(spilled.error());
    } else if (declared) {
        // Bounded by the threshold above. A large reservation is address space only: pages are touched
        // as the body arrives.
        assembler.memory_.reserve(static_cast<std::size_t>(*declared));
    }
    return assembler;
}

BodyAssembler::BodyAssembler(BodyAssembler&& other) noexcept
    : spool_dir_(std::move(other.spool_dir_)),
      memory_threshold_(other.memory_threshold_),
      max_body_(other.max_body_),
      budget_(std::move(other.budget_)),
      declared_(other.declared_),
      memory_(std::move(other.memory_)),
      file_(std::move(other.file_)),
      received_(other.received_),
      reserved_(std::exchange(other.reserved_, 0)),
      holds_slot_(std::exchange(other.holds_slot_, false)) {
    other.file_.path.clear();
}

BodyAssembler& BodyAssembler::operator=(BodyAssembler&& other) noexcept {
    if (this != &other) {
        discard();
        spool_dir_ = std::move(other.spool_dir_);
        memory_threshold_ = other.memory_threshold_;
        max_body_ = other.max_body_;
        budget_ = std::move(other.budget_);
        declared_ = other.declared_;
        memory_ = std::move(other.memory_);
        file_ = std::move(other.file_);
        other.file_.path.clear();
        received_ = other.received_;
        reserved_ = std::exchange(other.reserved_, 0);
        holds_slot_ = std::exchange(other.holds_slot_, false);
    }
    return *this;
}

BodyAssembler::~BodyAssembler() {
    discard();
}

void BodyAssembler::discard() noexcept {
    file_.fd.reset();
    remove_spool_file(std::exchange(file_.path, {}));
    if (budget_ && (reserved_ > 0 || holds_slot_)) budget_->release(reserved_, holds_slot_);
    reserved_ = 0;
    holds_slot_ = false;
}

quarn::expected<void, TransportError> BodyAssembler::spill() {
    auto file = create_spool_file(spool_dir_, *budget_);
    if (!file) return quarn::unexpected(file.error());
    file_ = std::move(*file);
    holds_slot_ = true;
    std::vector<std::uint8_t> held = std::exchange(memory_, {});
    return write_spooled(held);
}

quarn::expected<void, TransportError> BodyAssembler::write_spooled(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return {};
    if (auto reserved = budget_->reserve(bytes.size()); !reserved) return quarn::unexpected(reserved.error());
    reserved_ += bytes.size();
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(file_.fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return quarn::unexpected(TransportError::io_error(last_error()));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

bool BodyAssembler::push_creates_spool_file(std::uint64_t chunk_size) const noexcept {
    return !spooled() && received_ + chunk_size > memory_threshold_;
}

quarn::expected<void, TransportError> BodyAssembler::push(std::span<const std::uint8_t> chunk) {
    const std::uint64_t total = received_ + chunk.size();
    if (declared_ && total > *declared_) {
        return quarn::unexpected(TransportError::body_too_large(*declared_, total));
    }
    if (total > max_body_) return quarn::unexpected(TransportError::body_too_large(max_body_, total));
    if (!spooled()) {
        if (total <= memory_threshold_) {
            if (total > memory_.capacity()) {
                // Grow geometrically, but never past the threshold: that much is all a body may hold.
                memory_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
                    memory_threshold_, std::max<std::uint64_t>(total, 2 * memory_.capacity()))));
            }
            memory_.insert(memory_.end(), chunk.begin(), chunk.end());
            received_ = total;
            return {};
        }
        if (auto spilled = spill(); !spilled) return quarn::unexpected(spilled.error());
    }
    if (auto written = write_spooled(chunk); !written) return quarn::unexpected(written.error());
    received_ = total;
    return {};
}

quarn::expected<ReceivedBody, TransportError> BodyAssembler::finish() {
    if (!spooled()) return ReceivedBody(std::exchange(memory_, {}));
    ReceivedTempFile file(std::move(file_), received_, budget_, std::exchange(reserved_, 0));
    file_.path.clear();
    holds_slot_ = false;  // the temp file holds it now
    return ReceivedBody(std::move(file));
}

}  // namespace quarn::transport
