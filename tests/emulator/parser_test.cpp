// The parser alone, with a performer that records what it is called with: each case is parsed whole,
// byte by byte and in two pieces at every point, and all must record the same.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/utf8.hpp"
#include "emulator/parser.hpp"

namespace quarn::emulator {
namespace {

// Semicolons separate parameters and colons the values inside one; an empty value prints as 0, so
// 38:2::10 becomes "38:2:0:10".
std::string params_text(const CsiParams& params) {
    std::string out;
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (i > 0) out += ';';
        const auto values = params.param(i);
        for (std::size_t k = 0; k < values.size(); ++k) {
            if (k > 0) out += ':';
            out += std::to_string(values[k]);
        }
    }
    return out;
}

// Text runs are merged (how text is cut into calls is not part of the contract), as are DCS pieces.
struct Recorder {
    std::vector<std::string> events;
    std::string text, dcs;

    // Turns pending text and DCS data into events. Whatever records another event calls this
    // first, so that the list keeps the order of the input.
    void flush() {
        if (!text.empty()) events.push_back("text " + text);
        if (!dcs.empty()) events.push_back("put " + dcs);
        text.clear();
        dcs.clear();
    }
    // Shared form for ESC, CSI and DCS starts, for example "csi '?' 1049 h". ESC has no parameters
    // and passes null, which leaves that part out.
    void sequence(std::string kind, std::string_view intermediates, bool ignore, std::uint8_t final,
                  const CsiParams* params) {
        flush();
        kind.append(" '").append(intermediates).append("'");
        if (params) kind.append(" ").append(params_text(*params));
        kind.append(ignore ? " ignored " : " ").push_back(static_cast<char>(final));
        events.push_back(std::move(kind));
    }
    void print_ascii(const std::uint8_t* s, std::size_t n) { text.append(reinterpret_cast<const char*>(s), n); }
    void print_chars(const char32_t* s, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            core::append_utf8(text, s[i]);
    }
    void execute(std::uint8_t b) {
        flush();
        events.push_back("exec " + std::to_string(b));
    }
    void esc_dispatch(std::string_view i, bool ignore, std::uint8_t f) { sequence("esc", i, ignore, f, nullptr); }
    void csi_dispatch(const CsiParams& p, std::string_view i, bool ignore, std::uint8_t f) {
        sequence("csi", i, ignore, f, &p);
    }
    void osc_dispatch(std::span<const std::string_view> fields, bool bell) {
        flush();
        std::string e = bell ? "osc bel" : "osc";
        for (const auto f : fields)
            e += " [" + std::string(f) + "]";
        events.push_back(e);
    }
    void hook(const CsiParams& p, std::string_view i, bool ignore, std::uint8_t f) { sequence("dcs", i, ignore, f, &p); }
    void put(std::string_view data) {
        // Only pending text forces a flush. Flushing earlier DCS data too would make the events
        // depend on where the input was cut.
        if (!text.empty()) flush();
        dcs += data;
    }
    void unhook() {
        flush();
        events.push_back("unhook");
    }
};
// Fails at compile time, rather than deep inside the parser template, if the recorder stops
// meeting the performer concept.
static_assert(VtPerformer<Recorder>);

// Cuts are end offsets in ascending order, and the last must be the input size or the tail is
// never parsed. With {2, 5} the parser gets two bytes, then three. One parser serves all pieces,
// so its state has to survive between calls.
std::vector<std::string> parse_in_pieces(std::string_view input, const std::vector<std::size_t>& cuts) {
    VtParser<Recorder> parser;
    Recorder r;
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
        parser.advance(r, reinterpret_cast<const std::uint8_t*>(input.data()) + from, cut - from);
        from = cut;
    }
    // Text at the very end has no later event to push it out, such as the "c" after a colour
    // sequence.
    r.flush();
    return r.events;
}

TEST(Parser, RecordsTheSameWhateverTheInputsCuts) {
    struct Case {
        std::string input;
        std::vector<std::string> events;
    };
    std::string zeros = "0";  // the first 32 of 33 empty parameters, the rest ignored
    for (int i = 1; i < 32; ++i)
        zeros += ";0";
    // Some less obvious expectations. A sequence with too many parameters is still reported,
    // marked ignored, and the next one starts clean. A private marker after the digits drops a CSI
    // or DCS without any event of its own. Control bytes run inside a CSI, but a newline in a DCS
    // header is dropped and \x01 in an OSC stays in its field. For bad UTF-8, \xff gives one
    // replacement character, the surrogate \xed\xa0\x80 three, and the truncated \xe0\xa4 one,
    // recorded before the newline that cuts it short.
    const Case cases[] = {
        {"ab\x1b[1;22mc", {"text ab", "csi '' 1;22 m", "text c"}},
        {"\x1b[?1049h\x1b[>4;2m\x1b[m", {"csi '?' 1049 h", "csi '>' 4;2 m", "csi '' 0 m"}},
        {"\x1b[38:2::10:20:30;1m", {"csi '' 38:2:0:10:20:30;1 m"}},
        {"\x1b[0099999A\x1b[1234B", {"csi '' 65535 A", "csi '' 1234 B"}},  // values saturate
        {"\x1b[" + std::string(32, ';') + "m\x1b[1;2m", {"csi '' " + zeros + " ignored m", "csi '' 1;2 m"}},
        {"\x1b[1\n2H", {"exec 10", "csi '' 12 H"}},                // C0 runs inside a sequence
        {"\x1b[1 q\x1b[!p\x1b[1;2?x.", {"csi ' ' 1 q", "csi '!' 0 p", "text ."}},  // late marker: ignored
        {"\x1b[1\x18x\x1b[2\x1ay", {"exec 24", "text x", "exec 26", "text y"}},  // CAN and SUB cancel
        {"\x1b(B\x1b#8\x1b""7\x1b !#0\x1b)0", {"esc '(' B", "esc '#' 8", "esc '' 7", "esc ' !' ignored 0", "esc ')' 0"}},
        {"\x1bP1$qm\x7f\x1b\\", {"dcs '$' 1 q", "put m", "unhook", "esc '' \\"}},
        {"\x1bP\n?1;2|x\x1bP1?|\x1b\\", {"dcs '?' 1;2 |", "put x", "unhook", "esc '' \\"}},
        {"\x1b]0;t\xc3\xa9\x01tle\x07\x1b]8;;u\x1b\\", {"osc bel [0] [t\xc3\xa9\x01tle]", "osc [8] [] [u]", "esc '' \\"}},
        {"\x1b_apc\x1b\\\x1bXsos\x18z", {"esc '' \\", "exec 24", "text z"}},
        {"\xc3\xa9\xff\xe0\xa4\x95\xed\xa0\x80!\xf0\x9f\x98\x80\xe0\xa4\n",
         {"text \xc3\xa9\xef\xbf\xbd\xe0\xa4\x95\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd!\xf0\x9f\x98\x80\xef\xbf\xbd",
          "exec 10"}},
        {"a\x7f\x1b\x1b[5n", {"text a", "csi '' 5 n"}},  // DEL ignored, a second ESC starts afresh
    };
    for (const Case& c : cases) {
        // The uncut parse is checked against the table, then serves as the reference for the cut
        // ones, so a wrong expectation and a cut-dependent result show up as separate failures.
        const auto whole = parse_in_pieces(c.input, {c.input.size()});
        EXPECT_EQ(whole, c.events) << testing::PrintToString(c.input);
        std::vector<std::size_t> bytes;
        // Ends at every offset up to and including the size, so each call gets exactly one byte.
        for (std::size_t i = 1; i <= c.input.size(); ++i)
            bytes.push_back(i);
        EXPECT_EQ(parse_in_pieces(c.input, bytes), whole) << testing::PrintToString(c.input);
        // Stops before the size so that both pieces hold at least one byte; this reaches cuts
        // inside escape sequences, parameters and multi-byte characters.
        for (std::size_t cut = 1; cut < c.input.size(); ++cut)
            EXPECT_EQ(parse_in_pieces(c.input, {cut, c.input.size()}), whole)
                << testing::PrintToString(c.input) << " cut at " << cut;
    }
}

}  // namespace
}  // namespace quarn::emulator
