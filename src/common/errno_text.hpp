#pragma once
// The system's sentence for an errno value ("No such file or directory").

#include <string>
#include <system_error>

namespace quarn::common {

inline std::string errno_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

}  // namespace quarn::common
