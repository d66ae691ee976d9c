// Every encoding against decoders that share nothing with ours: headless Chromium's TextDecoder for
// the Encoding Standard's rows (all single bytes, every lead/trail pair, four-byte and three-byte
// forms and cut tails), Python's codecs for the code pages outside the standard.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "app/widgets/encoding/encoding.hpp"
#include "app_widgets/support/programs.hpp"

namespace quarn::app::widgets {
namespace {

using Bytes = std::vector<std::uint8_t>;
using W = WhatwgEncoding;

// Writes UTF-8 as lower-case hex code points joined by single spaces, the form that toString(16)
// in the page and '%x' in Python give, so answers compare as strings. For C3 A9 the lead gives len
// 2 and c = 3, then 3 << 6 | 0x29 is 0xE9, written "e9". The lead byte picks the length without
// validation, so the text must be well-formed UTF-8; empty text gives an empty string.
std::string code_points_hex(std::string_view utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        const int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t c = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
        for (int k = 1; k < len && i + k < utf8.size(); ++k)
            c = c << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += static_cast<std::size_t>(len);
        char buf[16];
        std::snprintf(buf, sizeof buf, "%s%x", out.empty() ? "" : " ", static_cast<unsigned>(c));
        out += buf;
    }
    return out;
}

// Two digits per byte and no separator: the page cuts the string apart by count, so a byte below
// 0x10 must keep its leading zero.
std::string hex_bytes(const Bytes& b) {
    std::string s;
    char buf[4];
    for (auto x : b) {
        std::snprintf(buf, sizeof buf, "%02x", x);
        s += buf;
    }
    return s;
}

bool is_multi_byte(W e) {
    return e == W::Gbk || e == W::Gb18030 || e == W::Big5 || e == W::ShiftJis || e == W::EucJp ||
           e == W::EucKr;
}

// Builds the inputs for one encoding. The answers come back without labels, so the order made here
// is what ties a case to its line. No case is empty or longer than four bytes.
std::vector<Bytes> cases_for(W e) {
    std::vector<Bytes> cases;
    for (int b = 0; b < 256; ++b)
        cases.push_back({static_cast<std::uint8_t>(b)});
    if (!is_multi_byte(e)) return cases;
    // Every lead with every trail: valid pairs, refused trails and ASCII trails given back.
    for (int lead = 0x80; lead < 0x100; ++lead) {
        for (int trail = 0; trail < 0x100; ++trail)
            cases.push_back({static_cast<std::uint8_t>(lead), static_cast<std::uint8_t>(trail)});
    }
    if (e == W::Gb18030 || e == W::Gbk) {
        // Every four-byte pointer of the BMP ranges, then pointers past them and supplementary ones.
        auto four = [](std::uint32_t p) {
            // Splits the pointer into digits of mixed radix: the second and fourth bytes have ten
            // values from 0x30, the third has 126 from 0x81, so one step of the lead is 10 * 126 *
            // 10 = 12600. Pointer 189000 gives 15, 0, 0, 0, which is 90 30 81 30 or U+10000.
            return Bytes{
                static_cast<std::uint8_t>(p / 12600 + 0x81), static_cast<std::uint8_t>(p / 1260 % 10 + 0x30),
                static_cast<std::uint8_t>(p / 10 % 126 + 0x81), static_cast<std::uint8_t>(p % 10 + 0x30)};
        };
        // Pointer 39419 (84 31 A4 39) is U+FFFF, so the 200 extra ones fall in the unassigned gap
        // after it.
        for (std::uint32_t p = 0; p < 39420 + 200; ++p)
            cases.push_back(four(p));
        // Both edges of the supplementary range: 189000 is U+10000 and 1237575 is U+10FFFF, so
        // 188999 and the last two must be refused.
        for (std::uint32_t p : {188999u, 189000u, 189001u, 250000u, 1237575u, 1237576u, 1237577u})
            cases.push_back(four(p));
        // Cut tails and broken third and fourth bytes.
        for (int lead = 0x81; lead <= 0xFE; lead += 5) {
            const auto l = static_cast<std::uint8_t>(lead);
            cases.push_back({l, 0x30});
            cases.push_back({l, 0x39, 0x81});
            cases.push_back({l, 0x30, 0xFE});
            // A third byte has to be 81 to FE and a fourth 30 to 39; these four cases break one or
            // the other.
            cases.push_back({l, 0x30, 0x41});
            cases.push_back({l, 0x30, 0x81, 0x41});
            cases.push_back({l, 0x30, 0x81, 0xA0});
            cases.push_back({l, 0x30, 0x20, 0x30});
        }
    }
    if (e == W::EucJp) {
        // 0x8F opens a three-byte form whose other bytes run from A1 to FE. The trails start at A0
        // and end at FF to test one value beyond each edge.
        for (int lead = 0xA1; lead <= 0xFE; ++lead) {
            cases.push_back({0x8F, static_cast<std::uint8_t>(lead)});
            for (int trail = 0xA0; trail <= 0xFF; ++trail)
                cases.push_back({0x8F, static_cast<std::uint8_t>(lead), static_cast<std::uint8_t>(trail)});
            cases.push_back({0x8F, static_cast<std::uint8_t>(lead), 0x41});
        }
        cases.push_back({0x8F, 0x41, 0x41});
        // 8E A1 is a complete half-width character, which leaves the last A1 as a lead cut off by
        // the end.
        cases.push_back({0x8E, 0xA1, 0xA1});
    }
    return cases;
}

// Input that starts with a UTF-16 byte-order mark: our rows sniff it, as the standard's decode does;
// the TextDecoder interface does not. Checked on its own in encoding_test.cpp.
bool starts_with_bom(const Bytes& b) {
    // FE FF and FF FE arise among the lead and trail pairs. No case starts with EF BB BF, so that
    // mark needs no check here.
    return b.size() >= 2 && ((b[0] == 0xFE && b[1] == 0xFF) || (b[0] == 0xFF && b[1] == 0xFE));
}

// The standard's four Big5 pointers that stand for two code points; the Chromium here garbles them.
bool big5_two_code_points(W e, const Bytes& b) {
    return e == W::Big5 && b.size() == 2 && b[0] == 0x88 &&
           (b[1] == 0x62 || b[1] == 0x64 || b[1] == 0xA3 || b[1] == 0xA5);
}

// Decodes all cases in one page load: the page writes one line of code points per case, and the
// test walks cases and lines in step. Without Chromium the test is skipped, but a wrong number of
// lines fails it.
TEST(EncodingOracle, StandardRowsEqualChromiumsTextDecoder) {
    // The loop relies on the enumerators being contiguous from 0 with Windows1258 last; one placed
    // after it would not be tested.
    std::vector<W> encodings;
    for (int e = 0; e <= static_cast<int>(W::Windows1258); ++e)
        encodings.push_back(static_cast<W>(e));
    std::map<W, std::vector<Bytes>> cases;
    testing::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string page = dir.path() + "/decode.html";
    {
        // The enclosing block closes the stream, so the page is complete on disk before Chromium
        // opens it.
        std::ofstream html(page);
        html << "<html><head><meta charset=utf-8></head><body><pre id=\"out\"></pre><script>\n"
                "const jobs = [\n";
        for (W e : encodings) {
            auto& c = cases[e] = cases_for(e);
            std::string data, lens;
            for (const auto& b : c) {
                data += hex_bytes(b);
                // One digit per case, so a case can have at most nine bytes. The cases C4 E3 and
                // 81 become data "c4e381" and lens "21".
                lens += static_cast<char>('0' + b.size());
            }
            html << "['" << whatwg_name(e) << "','" << data << "','" << lens << "'],\n";
        }
        html << "];\n"
                "const out = [];\n"
                "for (const [label, data, lens] of jobs) {\n"
                "  let pos = 0;\n"
                "  for (let i = 0; i < lens.length; i++) {\n"
                "    const n = lens.charCodeAt(i) - 48;\n"
                "    const bytes = new Uint8Array(n);\n"
                "    for (let k = 0; k < n; k++) bytes[k] = parseInt(data.substr(pos + 2 * k, 2), 16);\n"
                "    pos += 2 * n;\n"
                // A decoder per case: Chromium's keeps state across calls after some errors.
                "    out.push(Array.from(new TextDecoder(label).decode(bytes)).map(c => "
                "c.codePointAt(0).toString(16)).join(' '));\n"
                "  }\n"
                "}\n"
                "document.getElementById('out').textContent = out.join('\\n');\n"
                "</script></body></html>\n";
    }
    auto text = testing::chromium_page_text(page);
    if (!text) GTEST_SKIP() << "headless Chromium is not available";
    std::vector<std::string> lines;
    {
        std::stringstream ss(*text);
        std::string line;
        while (std::getline(ss, line))
            lines.push_back(line);
    }
    std::size_t total = 0;
    for (W e : encodings)
        total += cases[e].size();
    // One missing or extra line would shift the comparisons after it, so stop here instead of
    // reporting false mismatches.
    ASSERT_EQ(lines.size(), total);

    // QUARN_ENCODING_ORACLE_DUMP names a file that receives every difference (encoding, bytes,
    // Chromium's code points): the raw material of the index patches.
    std::optional<std::ofstream> dump;
    if (const char* path = std::getenv("QUARN_ENCODING_ORACLE_DUMP")) dump.emplace(path);
    std::size_t at = 0;
    for (W e : encodings) {
        const auto kind = EncodingKind::of(e);
        std::size_t mismatches = 0;
        std::ostringstream shown;
        for (const auto& b : cases[e]) {
            // Takes the line before the skip below: skipped cases were sent to Chromium too, and
            // not consuming their lines would pair later cases with the wrong answers.
            const std::string& theirs = lines[at++];
            const std::string ours = code_points_hex(kind.decode(std::span(b)));
            if (big5_two_code_points(e, b) || starts_with_bom(b)) continue;
            if (ours != theirs) {
                if (dump) *dump << whatwg_name(e) << ' ' << hex_bytes(b) << ' ' << theirs << '\n';
                if (++mismatches <= 12)
                    shown << "  " << hex_bytes(b) << ": ours " << ours << ", Chromium " << theirs << "\n";
            }
        }
        EXPECT_EQ(mismatches, 0u) << whatwg_name(e) << " differs from Chromium in " << mismatches
                                  << " cases:\n"
                                  << shown.str();
    }
    // The four pairs skipped above get fixed answers instead: 88 62 is U+00CA followed by the
    // combining U+0304.
    const auto big5 = EncodingKind::of(W::Big5);
    EXPECT_EQ(code_points_hex(big5.decode(std::string_view("\x88\x62\x88\x64\x88\xA3\x88\xA5"))),
              "ca 304 ca 30c ea 304 ea 30c");
}

TEST(EncodingOracle, CodePageRowsEqualPythonsCodecs) {
    // Prints one line per name: the name, then 128 fields for bytes 80 to FF. An undefined byte
    // becomes fffd, the replacement character our decoder is expected to give; 'x' marks a result
    // that is not one character and equals no hex number.
    const std::string script =
        "import sys\n"
        "for name in sys.stdin.read().split():\n"
        "    row = []\n"
        "    for b in range(0x80, 0x100):\n"
        "        try:\n"
        "            s = bytes([b]).decode(name)\n"
        "            row.append('%x' % ord(s) if len(s) == 1 else 'x')\n"
        "        except UnicodeDecodeError:\n"
        "            row.append('fffd')\n"
        "    print(name, ' '.join(row))\n";
    const std::vector<std::pair<std::string, CodePage>> pages = {
        {"iso8859_3", CodePage::Iso8859_3}, {"cp852", CodePage::Cp852},  {"cp865", CodePage::Cp865},
        {"cp1125", CodePage::Cp1125},       {"koi8_t", CodePage::Koi8T}, {"cp857", CodePage::Cp857},
        {"cp437", CodePage::Cp437},         {"cp850", CodePage::Cp850},  {"koi8_u", CodePage::Koi8Ru},
    };
    std::string names;
    for (const auto& [name, page] : pages)
        names += name + " ";
    auto out = testing::run_capture({QUARN_PYTHON3, "-c", script}, names);
    ASSERT_TRUE(out.has_value()) << "python3 failed";
    std::stringstream ss(*out);
    for (const auto& [name, page] : pages) {
        std::string got_name;
        ss >> got_name;
        // The echoed name shows that the stream is still aligned; a row with too few or too many
        // fields would surface at the next name.
        ASSERT_EQ(got_name, name);
        std::vector<std::string> expected(128);
        for (auto& x : expected)
            ss >> x;
        if (page == CodePage::Koi8Ru) {
            // KOI8-RU is KOI8-U with these bytes changed.
            const std::pair<int, const char*> changed[] = {
                {0x93, "201c"}, {0x96, "201d"}, {0x97, "2014"}, {0x98, "2116"}, {0x99, "2122"}, {0x9B, "bb"},
                {0x9C, "ae"},   {0x9D, "ab"},   {0x9F, "a4"},   {0xAE, "45e"},  {0xBE, "40e"}};
            // Entry 0 is byte 0x80, so 0x93 replaces entry 19 with 201c.
            for (auto [b, cp] : changed)
                expected[b - 0x80] = cp;
        }
        const auto kind = EncodingKind::of(page);
        for (int b = 0; b < 256; ++b) {
            const auto byte = static_cast<std::uint8_t>(b);
            const std::string ours = code_points_hex(kind.decode(std::span(&byte, 1)));
            char ascii[8];
            // Not padded with zeros, as in code_points_hex: byte 0x0A is "a" on both sides.
            std::snprintf(ascii, sizeof ascii, "%x", b);
            EXPECT_EQ(ours, b < 0x80 ? std::string(ascii) : expected[b - 0x80]) << name << " byte " << ascii;
        }
    }
}

}  // namespace
}  // namespace quarn::app::widgets
