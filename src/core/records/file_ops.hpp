#pragma once
// Records of the workspace file operations.

#include <cstdint>
#include <variant>

#include "core/json/rules.hpp"

namespace quarn::core {

// One run of added or changed lines: [start_line, end_line), counted from 0.
struct FileDiffRange {
    std::uint32_t start_line = 0;
    std::uint32_t end_line = 0;
    bool operator==(const FileDiffRange&) const = default;
};
QUARN_DESCRIBE(FileDiffRange, (start_line, end_line))

struct TempFileStoreOnly {
    bool operator==(const TempFileStoreOnly&) const = default;
};
QUARN_DESCRIBE_AS(TempFileStoreOnly, "StoreOnly", ())
QUARN_JSON_RECORD(TempFileStoreOnly, json::unit)

struct TempFileInsertIntoTerminal {
    bool bracketed_paste = false;
    bool operator==(const TempFileInsertIntoTerminal&) const = default;
};
QUARN_DESCRIBE_AS(TempFileInsertIntoTerminal, "InsertIntoTerminal", (bracketed_paste))

// What the server does with a stored temporary file. Tagged like a message: "StoreOnly", or
// {"InsertIntoTerminal":{"bracketed_paste":true}}.
struct TempFileUsage : std::variant<TempFileStoreOnly, TempFileInsertIntoTerminal> {
    using StoreOnly = TempFileStoreOnly;
    using InsertIntoTerminal = TempFileInsertIntoTerminal;
    using variant::variant;
};
QUARN_JSON_UNION(TempFileUsage, "TempFileUsage", json::Tagging::External, "")

}  // namespace quarn::core
