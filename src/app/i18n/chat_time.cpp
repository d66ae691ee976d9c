// Chat timestamps in the current language.

#include "app/i18n/chat_time.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <limits>

#include "app/i18n/i18n.hpp"

namespace quarn::app::i18n {
namespace {

// Indexed by month - 1; the English branch checks that the month lies in 1 to 12 before it reads
// here.
constexpr std::array<std::string_view, 12> kMonthAbbreviations = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec",
};

struct Date {
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
};

// Digits only, within 32 bits.
std::optional<std::uint32_t> parse_unsigned(std::string_view text) {
    std::uint32_t value = 0;
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The digits must fill the whole text: "07" gives 7, while "07Z" stops early and gives none,
    // as does a number past 32 bits.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// An optional sign, then digits, within 32 signed bits; anything else is 0.
std::int32_t parse_year(std::string_view text) {
    if (text.starts_with('+')) {
        // std::from_chars takes a minus but no plus, so the plus is cut off first; a minus behind
        // it would then pass as a sign, hence the refusal of "+-5".
        text.remove_prefix(1);
        if (text.starts_with('-')) return 0;
    }
    std::int32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return 0;
    return value;
}

// The Gregorian date of a day count from 1970-01-01 (not negative), in whole 400-year eras of 146,097
// days counted from 1 March 0000, so that the leap day ends its year.
Date date_of_day(std::int64_t days) {
    days += 719468;  // 0000-03-01 to 1970-01-01
    // Traced for day 0: 719468 lies in era 4 at day 135080, which is year 369 of the era, day 306
    // counted from 1 March, month 10 from March: 1 January 1970.
    const std::int64_t era = days / 146097;
    const std::int64_t day_of_era = days - era * 146097;
    // Takes the leap days out before dividing by 365. On the era's last day 146096 - 100 + 4 - 1 =
    // 145999 gives year 399; without the last term it would give 400, a year too many.
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // From March on the month lengths repeat 31, 30, 31, 30, 31, or 153 days in five months; the
    // rounding puts the month starts at days 0, 31, 61, 92 and so on.
    const std::int64_t month_from_march = (5 * day_of_year + 2) / 153;
    Date date;
    date.day = static_cast<unsigned>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
    date.month = static_cast<unsigned>(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
    // January and February end a year that began in March, so they belong to the next calendar
    // year.
    date.year = year_of_era + era * 400 + (date.month <= 2 ? 1 : 0);
    return date;
}

// `value` in decimal, filled with leading zeros to at least `width` digits.
void append_number(std::string& out, std::uint64_t value, std::size_t width = 1) {
    // A 64-bit value has at most 20 digits, so the conversion cannot run out of room.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    auto length = static_cast<std::size_t>(end - digits);
    if (length < width) out.append(width - length, '0');
    out.append(digits, length);
}

// The first five bytes of the time (hours, colon, minutes); a cut that would split a UTF-8 character
// falls before that character.
std::string_view hours_and_minutes(std::string_view time) {
    if (time.size() <= 4) return time;
    std::size_t cut = 5;
    auto continues = [&](std::size_t at) { return at < time.size() && (time[at] & 0xC0) == 0x80; };
    // Steps back from a continuation byte (10xxxxxx) to the first byte of its character, which the
    // cut then leaves out.
    while (cut > 0 && continues(cut))
        --cut;
    return time.substr(0, cut);
}

}  // namespace

// Unreadable input degrades step by step: without a 'T' or a space the stamp comes back unchanged,
// with fewer than three date fields it comes back as date part, space and cut time, and a single
// bad field takes a default (year 0, month and day 1, hour and minute 0).
std::string format_chat_time(std::string_view timestamp, std::int64_t now_unix_seconds) {
    if (timestamp.empty()) return {};
    std::size_t split = timestamp.find('T');
    if (split == std::string_view::npos) split = timestamp.find(' ');
    if (split == std::string_view::npos) return std::string(timestamp);
    std::string_view date_part = timestamp.substr(0, split);
    std::string_view time_part = hours_and_minutes(timestamp.substr(split + 1));

    std::array<std::string_view, 3> fields;
    std::size_t field_count = 0;
    for (std::size_t start = 0; field_count < fields.size(); ++field_count) {
        std::size_t dash = date_part.find('-', start);
        fields[field_count] = date_part.substr(start, dash == std::string_view::npos ? dash : dash - start);
        if (dash == std::string_view::npos) {
            // The break skips the loop's own increment, so the last field is counted here:
            // "2024-03-05" gives 3, "2024-03" gives 2.
            ++field_count;
            break;
        }
        start = dash + 1;
    }
    std::string out;
    if (field_count < 3) {
        out.reserve(date_part.size() + 1 + time_part.size());
        out.append(date_part).append(1, ' ').append(time_part);
        return out;
    }
    const std::int32_t year = parse_year(fields[0]);
    const std::uint32_t month = parse_unsigned(fields[1]).value_or(1);
    const std::uint32_t day = parse_unsigned(fields[2]).value_or(1);
    std::size_t colon = time_part.find(':');
    const std::uint32_t hour = parse_unsigned(time_part.substr(0, colon)).value_or(0);
    std::string_view minute_text =
        colon == std::string_view::npos ? std::string_view{} : time_part.substr(colon + 1);
    // With a one-digit hour the five-byte cut keeps a second colon: "9:07:12" becomes "9:07:", and
    // "07:" would not parse as a number.
    minute_text = minute_text.substr(0, minute_text.find(':'));
    const std::uint32_t minute = parse_unsigned(minute_text).value_or(0);

    // date_of_day needs a day count that is not negative, so an earlier clock is held at day 0.
    const Date today = date_of_day(now_unix_seconds < 0 ? 0 : now_unix_seconds / 86400);
    const bool is_today = year == today.year && month == today.month && day == today.day;
    const Locale locale = current_locale();

    if (locale == Locale::En) {
        if (!is_today) {
            out.append(month >= 1 && month <= 12 ? kMonthAbbreviations[month - 1] : "???");
            out.append(1, ' ');
            append_number(out, day);
            out.append(", ");
        }
        // Hour 0 shows as 12 AM, 12 as 12 PM and 13 as 1 PM.
        append_number(out, hour == 0 ? 12 : hour > 12 ? hour - 12 : hour);
        // Full hours drop their minutes: 14:00 is "2 PM", 14:07 is "2:07 PM".
        if (minute != 0) {
            out.append(1, ':');
            append_number(out, minute, 2);
        }
        out.append(hour < 12 ? " AM" : " PM");
        return out;
    }
    if (!is_today) {
        if (locale == Locale::ZhCn) {
            append_number(out, month);
            out.append("月");
            append_number(out, day);
            out.append("日 ");
        } else {
            // The date was split at each '-', so the year field holds no minus sign and the cast
            // loses nothing.
            append_number(out, static_cast<std::uint32_t>(year), 4);
            out.append(1, '-');
            append_number(out, month, 2);
            out.append(1, '-');
            append_number(out, day, 2);
            out.append(1, ' ');
        }
    }
    append_number(out, hour, 2);
    out.append(1, ':');
    append_number(out, minute, 2);
    return out;
}

std::string format_chat_time(std::string_view timestamp) {
    // The clock may tick finer than seconds; the cast brings it to the unit that the other
    // overload divides into days.
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return format_chat_time(timestamp, std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

}  // namespace quarn::app::i18n
