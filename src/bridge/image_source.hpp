#pragma once
// Firmware images for the TF card: the kind by the file name's extension (the content is never
// sniffed) and the sizes, read before anything is switched. A zip is read through its central
// directory only; nothing is decompressed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "bridge/error.hpp"
#include "core/expected.hpp"

namespace quarn::bridge {

enum class ImageKind { Raw, Zip, Gzip, Bzip2, Xz, Zstd };

struct ImageInfo {
    ImageKind kind = ImageKind::Raw;
    std::uint64_t source_bytes = 0;
    // The size once expanded: the file's for a raw image, the chosen entry's for a zip, else unknown.
    std::optional<std::uint64_t> expanded_bytes;
    bool operator==(const ImageInfo&) const = default;
};

expected<ImageInfo, BridgeError> inspect_image(const std::filesystem::path& path);

// The uncompressed size of the image entry of a zip held in memory; `path` is only named in errors.
expected<std::uint64_t, BridgeError> zip_image_bytes(std::span<const std::uint8_t> bytes,
                                                     const std::filesystem::path& path);

// "invalid ZIP archive {path:?}: {reader's text}".
BridgeError archive_error(const std::filesystem::path& path, std::string_view reader_error);

}  // namespace quarn::bridge
