#pragma once
// The escape-sequence parser: the DEC/ECMA-48 state machine (ground, escape, CSI, DCS, OSC and the
// ignored SOS/PM/APC strings) with UTF-8 decoding in the ground state. It calls its performer
// directly (a template parameter, no virtual calls) and hands printable text over in runs: plain
// ASCII as bytes, anything else as decoded scalars.
//
// Performer interface:
//   print_ascii(const uint8_t*, size_t)         printable ASCII 0x20-0x7E
//   print_chars(const char32_t*, size_t)        decoded characters (malformed UTF-8 as U+FFFD)
//   execute(uint8_t)                            C0 control
//   esc_dispatch(string_view intermediates, bool ignore, uint8_t final)
//   csi_dispatch(const CsiParams&, string_view intermediates, bool ignore, uint8_t final)
//   osc_dispatch(span<const string_view> params, bool bell_terminated)
//   hook(const CsiParams&, string_view intermediates, bool ignore, uint8_t action)
//   put(string_view data), unhook()

#include <cstdint>
#include <cstring>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <string>
#include <string_view>

#include "emulator/utf8_run.hpp"

namespace quarn::emulator {

// Parameters of a CSI or DCS sequence: up to 32 values, grouped into parameters by ';' with
// colon-separated subparameters.
class CsiParams {
public:
    static constexpr std::size_t max_values = 32;

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // All values of parameter i (the value and its subparameters).
    std::span<const std::uint16_t> param(std::size_t i) const {
        std::size_t begin = i == 0 ? 0 : ends_[i - 1];
        return {values_ + begin, static_cast<std::size_t>(ends_[i] - begin)};
    }
    // First value of parameter i, 0 when missing.
    std::uint16_t value(std::size_t i) const { return i < count_ ? values_[i == 0 ? 0 : ends_[i - 1]] : 0; }
    // First value of parameter i, or `d` when it is missing or 0.
    std::uint16_t value_or(std::size_t i, std::uint16_t d) const {
        std::uint16_t v = value(i);
        return v == 0 ? d : v;
    }
    bool has_subparams(std::size_t i) const { return i < count_ && param(i).size() > 1; }
    // Every value in order, subparameters included.
    std::span<const std::uint16_t> all_values() const { return {values_, nvalues_}; }
    // Whether no parameter has subparameters (then all_values()[i] is value(i)).
    bool plain() const { return nvalues_ == count_; }

    // Takes a whole plain parameter list from an empty set: numbers of up to three digits separated
    // by ';', then a final byte (0x40-0x7E), all within [p, end). Returns the number of bytes taken,
    // the final byte included; 0 when the list has any other form or is cut off, and the set is left
    // empty (the byte-wise state machine takes it then).
    std::size_t parse_plain(const std::uint8_t* p, const std::uint8_t* end) {
        std::size_t n = 0;
        const std::uint8_t* q = p;
        while (end - q >= 4) {
            std::uint32_t x;
            std::memcpy(&x, q, 4);
            // Bytes below '0' or above '9' set their top bit in one of the three terms.
            const std::uint32_t nondigit = ((x + 0x46464646u) | (x - 0x30303030u) | x) & 0x80808080u;
            if (nondigit == 0) return 0;  // four digits or more
            const unsigned digits = static_cast<unsigned>(__builtin_ctz(nondigit)) / 8;
            // The digits moved to the top bytes, then pairs and the pair of pairs combined.
            const auto d = static_cast<std::uint32_t>(std::uint64_t{x - 0x30303030u} << (8 * (4 - digits)));
            const std::uint32_t pairs = (d * 10 + (d >> 8)) & 0x00FF00FFu;
            values_[n++] = static_cast<std::uint16_t>((pairs * 100 + (pairs >> 16)) & 0xFFFF);
            const std::uint8_t sep = q[digits];
            if (sep == ';') {
                if (n == max_values) return 0;
                q += digits + 1;
                continue;
            }
            if (sep < 0x40 || sep > 0x7E) return 0;
            // Every parameter is one value: the ends are 1, 2, 3, ... (copied whole, a fixed size).
            static constexpr std::uint8_t iota[max_values] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                                              12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                                              23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
            std::memcpy(ends_, iota, sizeof iota);
            count_ = nvalues_ = static_cast<std::uint8_t>(n);
            return static_cast<std::size_t>(q - p) + digits + 1;
        }
        return 0;
    }

    void clear() {
        count_ = 0;
        nvalues_ = 0;
    }
    bool full() const { return nvalues_ == max_values; }
    // Adds a value to the current parameter (a subparameter when the parameter already has one).
    void push_sub(std::uint16_t v) { values_[nvalues_++] = v; }
    void push_param(std::uint16_t v) {
        values_[nvalues_++] = v;
        ends_[count_++] = static_cast<std::uint8_t>(nvalues_);
    }

private:
    std::uint16_t values_[max_values] = {};
    std::uint8_t ends_[max_values] = {};
    std::uint8_t count_ = 0;
    std::uint8_t nvalues_ = 0;
};

// Length of the run of printable ASCII (0x20-0x7E) at the start of [p, end).
inline std::size_t printable_ascii_run(const std::uint8_t* p, const std::uint8_t* end) {
    const std::uint8_t* start = p;
#if defined(__SSE2__)
    // Signed compare trick: b - 0x21 as signed bytes lies in [-1, 93] exactly for 0x20..0x7E.
    const __m128i offset = _mm_set1_epi8(0x21);
    const __m128i lowest = _mm_set1_epi8(-1);
    const __m128i highest = _mm_set1_epi8(93);
    while (end - p >= 16) {
        __m128i v = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), offset);
        __m128i bad = _mm_or_si128(_mm_cmplt_epi8(v, lowest), _mm_cmpgt_epi8(v, highest));
        int mask = _mm_movemask_epi8(bad);
        if (mask != 0)
            return static_cast<std::size_t>(p - start) +
                   static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        p += 16;
    }
#endif
    while (p < end && static_cast<std::uint8_t>(*p - 0x20) < 0x5F)
        ++p;
    return static_cast<std::size_t>(p - start);
}

// Decodes one well-formed UTF-8 sequence from four readable bytes. Returns its length, or 0 when the
// bytes do not start with a well-formed sequence (the caller's state machine handles those).
inline unsigned decode_utf8_at(const std::uint8_t* p, std::uint32_t& cp) {
    // Sequence length by the top five bits of the lead byte (0: not a lead byte).
    static constexpr std::uint8_t length[32] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                                0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 2, 2, 3, 3, 4, 0};
    static constexpr std::uint32_t lead_mask[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    static constexpr std::uint32_t cont_mask[5] = {0, 0, 0xC000, 0xC0C000, 0xC0C0C000};
    static constexpr std::uint32_t cont_value[5] = {0, 0, 0x8000, 0x808000, 0x80808000};
    static constexpr std::uint32_t min_cp[5] = {0, 0, 0x80, 0x800, 0x10000};
    const std::uint32_t x =
        p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
    const unsigned n = length[p[0] >> 3];
    const std::uint32_t t =
        ((p[0] & lead_mask[n]) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
    const std::uint32_t v = t >> (6 * (4 - n));
    const bool ok = n != 0 && (x & cont_mask[n]) == cont_value[n] && v >= min_cp[n] && v <= 0x10FFFF &&
                    (v < 0xD800 || v > 0xDFFF);
    cp = v;
    return ok ? n : 0;
}

template <class Performer>
class VtParser {
public:
    static constexpr std::size_t max_osc_bytes = 1 << 20;
    static constexpr std::size_t max_osc_params = 16;

    void advance(Performer& p, const std::uint8_t* data, std::size_t len);

private:
    enum class State : std::uint8_t {
        Ground,
        Escape,
        EscapeIntermediate,
        CsiEntry,
        CsiParam,
        CsiIntermediate,
        CsiIgnore,
        DcsEntry,
        DcsParam,
        DcsIntermediate,
        DcsPassthrough,
        DcsIgnore,
        OscString,
        SosPmApcString,
    };

    void clear_sequence() {
        n_intermediates_ = 0;
        ignore_ = false;
        params_.clear();
        param_ = 0;
        param_started_ = false;
    }
    void collect(std::uint8_t b) {
        if (n_intermediates_ == 2)
            ignore_ = true;
        else
            intermediates_[n_intermediates_++] = static_cast<char>(b);
    }
    void param_byte(std::uint8_t b) {
        if (b == ';' || b == ':') {
            if (params_.full()) {
                ignore_ = true;
                return;
            }
            if (b == ';')
                params_.push_param(param_);
            else
                params_.push_sub(param_);
            param_ = 0;
            return;
        }
        std::uint32_t v = std::uint32_t{param_} * 10 + (b - '0');
        param_ = v > 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(v);
    }
    // Takes the parameter bytes from data[i] on (digits, ';', ':'), a number at a time. Returns the
    // index of the first byte that is not one.
    std::size_t parse_params(const std::uint8_t* data, std::size_t i, std::size_t len) {
        while (i < len) {
            std::uint8_t b = data[i];
            if (static_cast<unsigned>(b - '0') < 10 && param_ == 0 && i + 4 <= len) {
                // Up to three digits at once, without a data-dependent loop exit (SWAR over 4 bytes).
                std::uint32_t x;
                std::memcpy(&x, data + i, 4);
                const std::uint32_t nondigit = ((x + 0x46464646u) | (x - 0x30303030u)) & 0x80808080u;
                const unsigned digits = nondigit ? static_cast<unsigned>(__builtin_ctz(nondigit)) / 8 : 4;
                if (digits < 4 && (x & 0x80808080u) == 0) {
                    const std::uint32_t d = (x - 0x30303030u) << (8 * (4 - digits));
                    const std::uint32_t pairs = (d * 10 + (d >> 8)) & 0x00FF00FFu;
                    param_ = static_cast<std::uint16_t>((pairs * 100 + (pairs >> 16)) & 0xFFFF);
                    state_ = State::CsiParam;
                    i += digits;
                    continue;
                }
            }
            if (static_cast<unsigned>(b - '0') < 10) {
                std::uint32_t v = param_;
                do {
                    v = v * 10 + (b - '0');
                    if (v > 0xFFFF) v = 0xFFFF;
                    b = ++i < len ? data[i] : 0;
                } while (static_cast<unsigned>(b - '0') < 10);
                param_ = static_cast<std::uint16_t>(v);
                state_ = State::CsiParam;
            } else if (b == ';' || b == ':') {
                param_byte(b);
                state_ = State::CsiParam;
                ++i;
            } else {
                break;
            }
        }
        return i;
    }
    void finish_params() {
        if (params_.full())
            ignore_ = true;
        else
            params_.push_param(param_);
    }
    std::string_view intermediates() const { return {intermediates_, n_intermediates_}; }

    void osc_dispatch(Performer& p, bool bell) {
        std::string_view params[max_osc_params];
        std::size_t n = 0;
        std::string_view rest(osc_);
        while (n + 1 < max_osc_params) {
            std::size_t semi = rest.find(';');
            if (semi == std::string_view::npos) break;
            params[n++] = rest.substr(0, semi);
            rest.remove_prefix(semi + 1);
        }
        params[n++] = rest;
        p.osc_dispatch(std::span<const std::string_view>(params, n), bell);
        osc_.clear();
    }
    void dcs_flush(Performer& p, const std::uint8_t* data, std::size_t from, std::size_t to) {
        if (to > from) p.put(std::string_view(reinterpret_cast<const char*>(data + from), to - from));
    }
    // Leaves the current state for `next`, running the exit action of string states.
    void leave_strings(Performer& p) {
        if (state_ == State::OscString)
            osc_dispatch(p, false);
        else if (state_ == State::DcsPassthrough)
            p.unhook();
    }
    // Starts a multi-byte sequence (or replaces an invalid lead byte).
    void decode_lead(std::uint8_t b, char32_t* chars, std::size_t& n) {
        if (b >= 0xC2 && b <= 0xDF) {
            utf8_needed_ = 1;
            utf8_cp_ = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            if (b == 0xE0) utf8_lower_ = 0xA0;
            if (b == 0xED) utf8_upper_ = 0x9F;
            utf8_needed_ = 2;
            utf8_cp_ = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            if (b == 0xF0) utf8_lower_ = 0x90;
            if (b == 0xF4) utf8_upper_ = 0x8F;
            utf8_needed_ = 3;
            utf8_cp_ = b & 0x07;
        } else {
            chars[n++] = 0xFFFD;
        }
    }
    void utf8_reset() {
        utf8_needed_ = 0;
        utf8_seen_ = 0;
        utf8_cp_ = 0;
        utf8_lower_ = 0x80;
        utf8_upper_ = 0xBF;
    }

    State state_ = State::Ground;
    char intermediates_[2] = {};
    std::uint8_t n_intermediates_ = 0;
    bool ignore_ = false;
    std::uint16_t param_ = 0;
    bool param_started_ = false;
    CsiParams params_;
    std::string osc_;
    // UTF-8 decoder state (ground state only).
    std::uint8_t utf8_needed_ = 0;
    std::uint8_t utf8_seen_ = 0;
    std::uint8_t utf8_lower_ = 0x80;
    std::uint8_t utf8_upper_ = 0xBF;
    char32_t utf8_cp_ = 0;
};

template <class Performer>
void VtParser<Performer>::advance(Performer& p, const std::uint8_t* data, std::size_t len) {
    constexpr std::size_t chars_cap = 256;
    char32_t chars[chars_cap];
    std::size_t i = 0;
    while (i < len) {
        if (state_ == State::Ground) {
            if (utf8_needed_ == 0) {
                std::size_t start = i;
                i += printable_ascii_run(data + i, data + len);
                if (i > start) p.print_ascii(data + start, i - start);
                if (i == len) break;
            }
            std::uint8_t b = data[i];
            if (b < 0x80 && utf8_needed_ == 0) {
                ++i;
                if (b == 0x1B) {
                    clear_sequence();
                    state_ = State::Escape;
                    if (i < len && data[i] == '[') {
                        // The common CSI: optional private marker, parameters, final byte, all at hand.
                        ++i;
                        // Most sequences are plain lists of short numbers: parsed in one pass.
                        if (const std::size_t taken = params_.parse_plain(data + i, data + len)) {
                            i += taken;
                            state_ = State::Ground;
                            p.csi_dispatch(params_, std::string_view(), false, data[i - 1]);
                            continue;
                        }
                        state_ = State::CsiEntry;
                        if (i < len && data[i] >= 0x3C && data[i] <= 0x3F) {
                            collect(data[i++]);
                            state_ = State::CsiParam;
                        }
                        i = parse_params(data, i, len);
                        if (i < len && data[i] >= 0x40 && data[i] < 0x7F) {
                            finish_params();
                            state_ = State::Ground;
                            p.csi_dispatch(params_, intermediates(), ignore_, data[i++]);
                        }
                    }
                } else if (b < 0x20) {
                    p.execute(b);
                }  // DEL is ignored
                continue;
            }
            // Non-ASCII text: decode a run of characters (ASCII mixed in) up to the next control.
            std::size_t n = 0;
            std::size_t bytewise_until = i;  // past a malformed sequence the byte-wise decoder goes on
            while (i < len) {
                if (n >= chars_cap - 1) {
                    p.print_chars(chars, n);
                    n = 0;
                }
                b = data[i];
                if (utf8_needed_ == 0) {
                    if (b < 0x20 || b == 0x7F) break;
                    if (i >= bytewise_until && detail::have_utf8_run_decoder()) {
                        if (chars_cap - n < detail::utf8_run_min_room) {
                            p.print_chars(chars, n);
                            n = 0;
                        }
                        std::size_t made = 0;
                        const std::size_t used =
                            detail::decode_utf8_run(data + i, len - i, chars + n, chars_cap - n, made);
                        n += made;
                        i += used;
                        if (used != 0) continue;
                        bytewise_until = i + 16;
                    }
                    if (i + 4 <= len) {
                        // A well-formed sequence decodes in one step, without branching on its length.
                        std::uint32_t cp;
                        unsigned step = decode_utf8_at(data + i, cp);
                        if (step != 0) {
                            if (cp < 0x20 || cp == 0x7F) break;
                            chars[n++] = cp;
                            i += step;
                            continue;
                        }
                    }
                    if (b < 0x80) {
                        if (b < 0x20 || b == 0x7F) break;
                        chars[n++] = b;
                    } else {
                        decode_lead(b, chars, n);
                    }
                    ++i;
                } else if (b < utf8_lower_ || b > utf8_upper_) {
                    // Broken sequence: one replacement, and the byte starts afresh.
                    utf8_reset();
                    chars[n++] = 0xFFFD;
                } else {
                    utf8_lower_ = 0x80;
                    utf8_upper_ = 0xBF;
                    utf8_cp_ = (utf8_cp_ << 6) | (b & 0x3F);
                    if (++utf8_seen_ == utf8_needed_) {
                        chars[n++] = utf8_cp_;
                        utf8_reset();
                    }
                    ++i;
                }
            }
            if (n > 0) p.print_chars(chars, n);
            continue;
        }

        std::uint8_t b = data[i++];
        // Transitions from anywhere.
        if (b == 0x1B) {
            leave_strings(p);
            clear_sequence();
            state_ = State::Escape;
            continue;
        }
        if (b == 0x18 || b == 0x1A) {
            leave_strings(p);
            p.execute(b);
            state_ = State::Ground;
            continue;
        }
        switch (state_) {
            case State::Ground:
                break;
            case State::Escape:
                if (b < 0x20) {
                    p.execute(b);
                } else if (b < 0x30) {
                    collect(b);
                    state_ = State::EscapeIntermediate;
                } else if (b == 'P') {
                    clear_sequence();
                    state_ = State::DcsEntry;
                } else if (b == '[') {
                    clear_sequence();
                    state_ = State::CsiEntry;
                } else if (b == ']') {
                    osc_.clear();
                    state_ = State::OscString;
                } else if (b == 'X' || b == '^' || b == '_') {
                    state_ = State::SosPmApcString;
                } else if (b < 0x7F) {
                    state_ = State::Ground;
                    p.esc_dispatch(intermediates(), ignore_, b);
                }
                break;
            case State::EscapeIntermediate:
                if (b < 0x20) {
                    p.execute(b);
                } else if (b < 0x30) {
                    collect(b);
                } else if (b < 0x7F) {
                    state_ = State::Ground;
                    p.esc_dispatch(intermediates(), ignore_, b);
                }
                break;
            case State::CsiEntry:
            case State::CsiParam:
                if (b >= '0' && b <= ';') {
                    // The parameter bytes of a sequence usually arrive together: take them in one loop.
                    param_byte(b);
                    while (i < len && data[i] >= '0' && data[i] <= ';')
                        param_byte(data[i++]);
                    state_ = State::CsiParam;
                    if (i < len && data[i] >= 0x40 && data[i] < 0x7F) {
                        finish_params();
                        state_ = State::Ground;
                        p.csi_dispatch(params_, intermediates(), ignore_, data[i++]);
                    }
                } else if (b < 0x20) {
                    p.execute(b);
                } else if (b < 0x30) {
                    collect(b);
                    state_ = State::CsiIntermediate;
                } else if (b < 0x3C) {
                    param_byte(b);
                    state_ = State::CsiParam;
                } else if (b < 0x40) {
                    if (state_ == State::CsiEntry) {
                        collect(b);
                        state_ = State::CsiParam;
                    } else {
                        state_ = State::CsiIgnore;
                    }
                } else if (b < 0x7F) {
                    finish_params();
                    state_ = State::Ground;
                    p.csi_dispatch(params_, intermediates(), ignore_, b);
                }
                break;
            case State::CsiIntermediate:
                if (b < 0x20) {
                    p.execute(b);
                } else if (b < 0x30) {
                    collect(b);
                } else if (b < 0x40) {
                    state_ = State::CsiIgnore;
                } else if (b < 0x7F) {
                    finish_params();
                    state_ = State::Ground;
                    p.csi_dispatch(params_, intermediates(), ignore_, b);
                }
                break;
            case State::CsiIgnore:
                if (b < 0x20)
                    p.execute(b);
                else if (b >= 0x40 && b < 0x7F)
                    state_ = State::Ground;
                break;
            case State::DcsEntry:
            case State::DcsParam:
                if (b < 0x20) {
                    // C0 controls inside a DCS header are ignored.
                } else if (b < 0x30) {
                    collect(b);
                    state_ = State::DcsIntermediate;
                } else if (b < 0x3C) {
                    param_byte(b);
                    state_ = State::DcsParam;
                } else if (b < 0x40) {
                    if (state_ == State::DcsEntry) {
                        collect(b);
                        state_ = State::DcsParam;
                    } else {
                        state_ = State::DcsIgnore;
                    }
                } else if (b < 0x7F) {
                    finish_params();
                    state_ = State::DcsPassthrough;
                    p.hook(params_, intermediates(), ignore_, b);
                }
                break;
            case State::DcsIntermediate:
                if (b >= 0x20 && b < 0x30) {
                    collect(b);
                } else if (b >= 0x30 && b < 0x40) {
                    state_ = State::DcsIgnore;
                } else if (b >= 0x40 && b < 0x7F) {
                    finish_params();
                    state_ = State::DcsPassthrough;
                    p.hook(params_, intermediates(), ignore_, b);
                }
                break;
            case State::DcsPassthrough: {
                // Hand the data over in runs up to the next terminator.
                std::size_t start = i - 1;
                std::size_t j = start;
                while (j < len && data[j] != 0x1B && data[j] != 0x18 && data[j] != 0x1A)
                    ++j;
                std::size_t from = start;
                for (std::size_t k = start; k < j; ++k) {
                    if (data[k] == 0x7F) {
                        dcs_flush(p, data, from, k);
                        from = k + 1;
                    }
                }
                dcs_flush(p, data, from, j);
                i = j;
                break;
            }
            case State::DcsIgnore:
            case State::SosPmApcString:
                break;
            case State::OscString:
                if (b == 0x07) {
                    state_ = State::Ground;
                    osc_dispatch(p, true);
                } else {
                    // Everything up to the terminator is data, control characters included, so a
                    // receiver can refuse a string that carries them.
                    std::size_t j = i;
                    while (j < len && data[j] != 0x07 && data[j] != 0x1B && data[j] != 0x18 &&
                           data[j] != 0x1A)
                        ++j;
                    std::size_t room = max_osc_bytes - std::min(max_osc_bytes, osc_.size());
                    std::size_t take = std::min(room, j - (i - 1));
                    osc_.append(reinterpret_cast<const char*>(data + i - 1), take);
                    i = j;
                }
                break;
        }
    }
}

}  // namespace quarn::emulator
