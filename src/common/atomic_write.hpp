#pragma once
// Whole-file writes that a reader never sees half done: temporary file in the same folder, fsync,
// rename over the destination.

#include <filesystem>
#include <span>
#include <string>

#include "core/expected.hpp"

namespace quarn::common {

// Missing parent folders are created 0700. The file is created 0600 when `is_private`, else 0644.
// A failed write removes its temporary file again.
expected<void, std::string> atomic_write(const std::filesystem::path& path,
                                         std::span<const std::uint8_t> bytes, bool is_private);
expected<void, std::string> atomic_write(const std::filesystem::path& path, std::string_view text,
                                         bool is_private);

// A random version-4 UUID in lower-case hyphenated form.
std::string random_uuid_v4();

}  // namespace quarn::common
