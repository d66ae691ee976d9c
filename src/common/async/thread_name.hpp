#pragma once
#include <string_view>

namespace quarn::common::async {

// Names the calling thread; Linux keeps at most 15 characters, so longer names are cut there.
void set_current_thread_name(std::string_view name);

}  // namespace quarn::common::async
