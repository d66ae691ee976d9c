// The application's text lookup and chat times, each beside its anchor in the same run:
// - t over every key of the English table, the keys held apart from the table's own bytes, in En (hits)
//   and in De and Ar (their own tables hit but for the four keys they leave to English), against a
//   std::unordered_map<std::string_view, std::string_view> lookup of the same keys;
// - format_chat_time of one stamp on another day in En and De, against one strftime of the same fields.

#include <benchmark/benchmark.h>

#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/i18n/chat_time.hpp"
#include "app/i18n/i18n.hpp"
#include "app/i18n/tables.hpp"

namespace {

using namespace quarn::app::i18n;

struct Keys {
    std::vector<std::string> owned;
    std::vector<std::string_view> views;
    std::unordered_map<std::string_view, std::string_view> map;

    Keys() {
        for (const auto& entry : table_entries(Locale::En))
            owned.emplace_back(entry.key);
        // Call sites ask in no particular order: spread the keys over the table.
        for (std::size_t i = 0; i < owned.size(); ++i)
            views.push_back(owned[(i * 181) % owned.size()]);
        for (const auto& entry : table_entries(Locale::En))
            map.emplace(entry.key, entry.text);
    }
};

const Keys& keys() {
    static const Keys k;
    return k;
}

void lookup_with_t(benchmark::State& state, Locale locale) {
    const auto& k = keys();
    set_current_locale(locale);
    for (auto _ : state) {
        for (std::string_view key : k.views)
            benchmark::DoNotOptimize(t(key));
    }
    set_current_locale(Locale::En);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(k.views.size()));
}

void BM_TEn(benchmark::State& state) {
    lookup_with_t(state, Locale::En);
}
BENCHMARK(BM_TEn);

void BM_TDe(benchmark::State& state) {
    lookup_with_t(state, Locale::De);
}
BENCHMARK(BM_TDe);

void BM_TAr(benchmark::State& state) {
    lookup_with_t(state, Locale::Ar);
}
BENCHMARK(BM_TAr);

void BM_AnchorUnorderedMap(benchmark::State& state) {
    const auto& k = keys();
    for (auto _ : state) {
        for (std::string_view key : k.views)
            benchmark::DoNotOptimize(k.map.find(key)->second);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(k.views.size()));
}
BENCHMARK(BM_AnchorUnorderedMap);

constexpr std::string_view kStamp = "2024-03-05T14:07:12Z";
constexpr std::int64_t kNextDay = 1709683200;  // 2024-03-06T00:00:00Z

void chat_time(benchmark::State& state, Locale locale) {
    set_current_locale(locale);
    for (auto _ : state)
        benchmark::DoNotOptimize(format_chat_time(kStamp, kNextDay));
    set_current_locale(Locale::En);
}

void BM_ChatTimeEn(benchmark::State& state) {
    chat_time(state, Locale::En);
}
BENCHMARK(BM_ChatTimeEn);

void BM_ChatTimeDe(benchmark::State& state) {
    chat_time(state, Locale::De);
}
BENCHMARK(BM_ChatTimeDe);

void anchor_strftime(benchmark::State& state, const char* format) {
    std::tm fields{};
    fields.tm_year = 124;
    fields.tm_mon = 2;
    fields.tm_mday = 5;
    fields.tm_hour = 14;
    fields.tm_min = 7;
    char out[64];
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::strftime(out, sizeof out, format, &fields));
        benchmark::ClobberMemory();
    }
}

void BM_AnchorStrftimeEn(benchmark::State& state) {
    anchor_strftime(state, "%b %-d, %-I:%M %p");
}
BENCHMARK(BM_AnchorStrftimeEn);

void BM_AnchorStrftimeDe(benchmark::State& state) {
    anchor_strftime(state, "%Y-%m-%d %H:%M");
}
BENCHMARK(BM_AnchorStrftimeDe);

}  // namespace

BENCHMARK_MAIN();
