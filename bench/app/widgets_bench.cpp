// The widget kit's two hot paths, each beside its anchor in the same run:
// - one character typed at the end of a 20,000-character soft-wrapped input of 400 visual lines
//   (insert, re-wrap, paint recording) against one measure_text of the whole value, both with the
//   FreeType measurer;
// - EncodingKind::decode of 16 MB of GBK, Shift_JIS, windows-1251 and CP437 against a bare iconv(3)
//   loop to UTF-8 over the same bytes.

#include <benchmark/benchmark.h>
#include <iconv.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>

#include "app/widgets/encoding/encoding.hpp"
#include "app/widgets/text_input/text_input.hpp"
#include "ui/draw_context.hpp"
#include "ui/platform/fonts.hpp"

namespace {

using namespace quarn::app::widgets;

constexpr std::size_t kChars = 20000;
constexpr std::int32_t kWidth = 320;  // wraps the value to about 400 lines at 12 points

std::string words(std::size_t chars) {
    static const char* const kWords[] = {"alpha", "beta", "gamma", "delta", "if", "return", "x", "value"};
    std::mt19937 rng(5);
    std::string s;
    while (s.size() < chars) {
        s += kWords[rng() % std::size(kWords)];
        s += ' ';
    }
    s.resize(chars);
    return s;
}

void ensure_fonts() {
    static const bool done = [] {
        quarn::ui::platform::install_text_measurer();
        return true;
    }();
    (void)done;
}

struct WrappedInput {
    TextInput input;
    WrappedInput() {
        ensure_fonts();
        input.set_multiline();
        input.set_soft_wrap(true);
        input.set_max_visible_lines(20);
        input.set_font_size(12);
        input.arrange(quarn::ui::Rect{0, 0, kWidth + 16, 400});
        input.set_value(words(kChars));
        input.take_focus();
        input.move_cursor_to_end(false);
    }
};

void BM_TypeAtEndOfWrappedInput(benchmark::State& state) {
    WrappedInput w;
    {
        const auto lines = w.input.visual_line_ranges(w.input.inner_rect().w);
        state.counters["lines"] = static_cast<double>(lines->size());
    }
    for (auto _ : state) {
        w.input.insert_text("a");
        auto ctx = quarn::ui::DrawContext::begin_recording(2.0f);
        w.input.paint(*ctx);
        auto list = std::move(*ctx).finish_recording();
        benchmark::DoNotOptimize(list.data());
        state.PauseTiming();
        w.input.delete_backward();  // keep the value at its size
        state.ResumeTiming();
    }
}
BENCHMARK(BM_TypeAtEndOfWrappedInput)->Unit(benchmark::kMicrosecond);

// Anchor: one measurement of the whole value.
void BM_MeasureWholeValue(benchmark::State& state) {
    ensure_fonts();
    const std::string text = words(kChars);
    auto ctx = quarn::ui::DrawContext::begin_recording(2.0f);
    ctx->set_font(std::nullopt, 12.0f, false);
    for (auto _ : state)
        benchmark::DoNotOptimize(ctx->measure_text(text).width);
}
BENCHMARK(BM_MeasureWholeValue)->Unit(benchmark::kMicrosecond);

constexpr std::size_t kDecodeBytes = 16u << 20;

std::string iconv_all(const char* to, const char* from, const std::string& in) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) std::abort();
    std::string out(in.size() * 4 + 16, '\0');
    char* ip = const_cast<char*>(in.data());
    std::size_t il = in.size();
    char* op = out.data();
    std::size_t ol = out.size();
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<std::size_t>(-1)) std::abort();
    iconv_close(cd);
    out.resize(out.size() - ol);
    return out;
}

// 16 MB of well-formed text in an encoding: for the multi-byte ones, encoded from a mix of ASCII and
// characters of the script; for the single-byte ones, bytes that the code page defines.
const std::string& sample(const std::string& charset) {
    static std::map<std::string, std::string> cache;
    if (auto it = cache.find(charset); it != cache.end()) return it->second;
    std::mt19937 rng(7);
    std::string bytes;
    if (charset == "GBK" || charset == "SHIFT_JIS") {
        // Encode a UTF-8 text of ASCII words and CJK characters common to both tables.
        const char32_t cjk[] = {U'日', U'本', U'中', U'文', U'字', U'人', U'大', U'山',
                                U'水', U'学', U'生', U'国', U'年', U'月', U'時', U'間'};
        std::string utf8;
        while (utf8.size() < kDecodeBytes / 2) {
            if (rng() % 3 == 0) {
                utf8 += "text ";
                continue;
            }
            const char32_t c = cjk[rng() % std::size(cjk)];
            utf8 += static_cast<char>(0xE0 | (c >> 12));
            utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        }
        const std::string one = iconv_all(charset.c_str(), "UTF-8", utf8);
        while (bytes.size() < kDecodeBytes)
            bytes += one;
        // Cut at a character boundary of the repeated block.
        bytes.resize(kDecodeBytes / one.size() * one.size());
    } else {
        bytes.resize(kDecodeBytes);
        for (auto& b : bytes) {
            std::uint8_t v = static_cast<std::uint8_t>(0x20 + rng() % 0xE0);
            if (v == 0x7F || v == 0x98) v = 'e';  // 0x98 is undefined in windows-1251
            b = static_cast<char>(v);
        }
    }
    return cache.emplace(charset, std::move(bytes)).first->second;
}

struct Row {
    const char* iconv_name;
    EncodingKind kind;
};
const Row kRows[] = {
    {"GBK", EncodingKind::of(WhatwgEncoding::Gbk)},
    {"SHIFT_JIS", EncodingKind::of(WhatwgEncoding::ShiftJis)},
    {"CP1251", EncodingKind::of(WhatwgEncoding::Windows1251)},
    {"CP437", EncodingKind::of(CodePage::Cp437)},
};

void BM_Decode(benchmark::State& state) {
    const Row& row = kRows[state.range(0)];
    const std::string& bytes = sample(row.iconv_name);
    state.SetLabel(row.iconv_name);
    for (auto _ : state)
        benchmark::DoNotOptimize(row.kind.decode(std::string_view(bytes)).size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Decode)->DenseRange(0, 3)->MinTime(2.0)->Unit(benchmark::kMillisecond);

// Anchor: a bare iconv loop over the same bytes into a reused buffer.
void BM_IconvLoop(benchmark::State& state) {
    const Row& row = kRows[state.range(0)];
    const std::string& bytes = sample(row.iconv_name);
    state.SetLabel(row.iconv_name);
    iconv_t cd = iconv_open("UTF-8", row.iconv_name);
    std::string out(bytes.size() * 3 + 16, '\0');
    for (auto _ : state) {
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        char* ip = const_cast<char*>(bytes.data());
        std::size_t il = bytes.size();
        char* op = out.data();
        std::size_t ol = out.size();
        iconv(cd, &ip, &il, &op, &ol);
        benchmark::DoNotOptimize(ol);
    }
    iconv_close(cd);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_IconvLoop)->DenseRange(0, 3)->MinTime(2.0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
