#pragma once
// Timestamps of AI conversations and their messages, as the chat panel shows them.

#include <cstdint>
#include <string>
#include <string_view>

namespace quarn::app::i18n {

// The display form of a timestamp as the server reports it ("2024-03-05T14:07:12Z", "2024-03-05 14:07:12")
// in the current language: the time of day alone when the stamp's date is today, else with its date. The
// stamp's wall time is shown as written (its zone suffix is dropped), and today is the UTC date of
// `now_unix_seconds`; a clock before 1970 counts as 1 January 1970.
std::string format_chat_time(std::string_view timestamp, std::int64_t now_unix_seconds);
// The same with the system clock's now.
std::string format_chat_time(std::string_view timestamp);

}  // namespace quarn::app::i18n
