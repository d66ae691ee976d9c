#pragma once
// The error of a JSON read: a description of the first fault, where it was found, and the path of the
// value that was being read (empty unless the reader tracks paths).

#include <cstddef>
#include <string>

namespace quarn::core::json {

struct Error {
    std::string description;  // e.g. "missing field `shell`"
    std::size_t line = 0;     // counted from 1; 0 when the error has no position
    std::size_t column = 0;   // byte column on that line, counted from 1
    std::string path;         // e.g. "server.relay_port" or "items[3].name"

    // The description followed by " at line L column C".
    std::string message() const;
};

}  // namespace quarn::core::json
