#pragma once
// The escape-sequence parser: the DEC/ECMA-48 state machine (ground, escape, CSI, DCS, OSC and the
// ignored SOS/PM/APC strings) with UTF-8 decoding in the ground state. It calls its performer
// directly (a template parameter, no virtual calls) and hands printable text over in runs: plain
// ASCII as bytes, anything else as decoded scalars. `advance` tries the bulk paths of the ground state
// (printable ASCII, a whole CSI, a run of UTF-8 text) and otherwise steps the state machine one byte
// at a time; the string states take their data in runs.

#include <algorithm>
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

// What the parser calls. Printable text comes in runs: plain ASCII as bytes, anything else as decoded
// characters (malformed UTF-8 as U+FFFD); controls, sequences and strings as they complete.
template <class P>
concept VtPerformer = requires(P& p, const std::uint8_t* bytes, const char32_t* chars, std::size_t n,
                               std::uint8_t byte, std::string_view text, bool flag, const CsiParams& params,
                               std::span<const std::string_view> strings) {
    p.print_ascii(bytes, n);                      // printable ASCII 0x20-0x7E
    p.print_chars(chars, n);                      // decoded characters
    p.execute(byte);                              // a C0 control
    p.esc_dispatch(text, flag, byte);             // intermediates, ignore, final
    p.csi_dispatch(params, text, flag, byte);     // parameters, intermediates, ignore, final
    p.osc_dispatch(strings, flag);                // the ';'-separated fields, terminated by BEL
    p.hook(params, text, flag, byte);             // a DCS string starts: as csi_dispatch
    p.put(text);                                  // its data, in pieces
    p.unhook();                                   // its end
};

template <VtPerformer Performer>
class VtParser {
public:
    static constexpr std::size_t max_osc_bytes = 1 << 20;
    static constexpr std::size_t max_osc_params = 16;

    // Parses `data`, calling the performer as sequences complete; the state carries over to the next call.
    void advance(Performer& p, const std::uint8_t* data, std::size_t len) {
        std::size_t i = 0;
        while (i < len)
            i = state_ == State::Ground ? ground(p, data, i, len) : step(p, data, i, len);
    }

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
    // CSI and DCS headers share one grammar (parameters, intermediates, a final byte); they differ in
    // their states, in whether C0 controls inside run, and in what the final byte does.
    struct Header {
        State entry, param, intermediate, ignore;
        bool executes_c0;
        bool is_dcs;
    };
    static constexpr Header csi_header{State::CsiEntry, State::CsiParam, State::CsiIntermediate,
                                       State::CsiIgnore, true, false};
    static constexpr Header dcs_header{State::DcsEntry, State::DcsParam, State::DcsIntermediate,
                                       State::DcsIgnore, false, true};

    // ---- bulk paths ----------------------------------------------------------------------------------

    // Ground: a run of printable ASCII, then one control or ESC, or a run of other text.
    std::size_t ground(Performer& p, const std::uint8_t* data, std::size_t i, std::size_t len) {
        if (utf8_needed_ == 0) {
            const std::size_t start = i;
            i += printable_ascii_run(data + i, data + len);
            if (i > start) p.print_ascii(data + start, i - start);
            if (i == len) return i;
            const std::uint8_t b = data[i];
            if (b < 0x80) {
                ++i;
                if (b == 0x1B) {
                    clear_sequence();
                    state_ = State::Escape;
                    if (i < len && data[i] == '[') return csi_at_hand(p, data, i + 1, len);
                } else if (b < 0x20) {
                    p.execute(b);
                }  // DEL is ignored
                return i;
            }
        }
        return text(p, data, i, len);
    }

    // The bytes after ESC [: most sequences are whole in the buffer, a plain list of short numbers
    // parsed in one pass; others go on byte by byte from where this stops.
    std::size_t csi_at_hand(Performer& p, const std::uint8_t* data, std::size_t i, std::size_t len) {
        if (const std::size_t taken = params_.parse_plain(data + i, data + len)) {
            i += taken;
            state_ = State::Ground;
            p.csi_dispatch(params_, std::string_view(), false, data[i - 1]);
            return i;
        }
        state_ = State::CsiEntry;
        if (i < len && data[i] >= 0x3C && data[i] <= 0x3F) {
            collect(data[i++]);
            state_ = State::CsiParam;
        }
        i = param_run(data, i, len, csi_header);
        if (i < len && data[i] >= 0x40 && data[i] < 0x7F) final_byte(p, csi_header, data[i++]);
        return i;
    }

    // A run of text other than printable ASCII (ASCII mixed in), decoded up to the next control.
    std::size_t text(Performer& p, const std::uint8_t* data, std::size_t i, std::size_t len) {
        constexpr std::size_t chars_cap = 256;
        char32_t chars[chars_cap];
        std::size_t n = 0;
        std::size_t bytewise_until = i;  // past a malformed sequence the byte-wise decoder goes on
        while (i < len) {
            if (n >= chars_cap - 1) {
                p.print_chars(chars, n);
                n = 0;
            }
            const std::uint8_t b = data[i];
            if (utf8_needed_ == 0) {
                if (b < 0x20 || b == 0x7F) break;
                if (i >= bytewise_until && detail::have_utf8_run_decoder()) {
                    if (chars_cap - n < detail::utf8_run_min_room) {
                        p.print_chars(chars, n);
                        n = 0;
                    }
                    std::size_t made = 0;
                    const std::size_t used = detail::decode_utf8_run(data + i, len - i, chars + n, chars_cap - n, made);
                    n += made;
                    i += used;
                    if (used != 0) continue;
                    bytewise_until = i + 16;
                }
                if (i + 4 <= len) {
                    // A well-formed sequence decodes in one step, without branching on its length.
                    std::uint32_t cp;
                    const unsigned step = decode_utf8_at(data + i, cp);
                    if (step != 0) {
                        if (cp < 0x20 || cp == 0x7F) break;
                        chars[n++] = cp;
                        i += step;
                        continue;
                    }
                }
                if (b < 0x80)
                    chars[n++] = b;
                else
                    decode_lead(b, chars, n);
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
        return i;
    }

    // Parameter bytes (digits, ';', ':') from data[i] on, a number at a time; returns the index of the
    // first other byte. Taking any moves a header to its parameter state.
    std::size_t param_run(const std::uint8_t* data, std::size_t i, std::size_t len, const Header& h) {
        const std::size_t from = i;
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
                    i += digits;
                    continue;
                }
            }
            if (static_cast<unsigned>(b - '0') < 10) {
                std::uint32_t v = param_;
                do {
                    v = std::min<std::uint32_t>(v * 10 + (b - '0'), 0xFFFF);
                    b = ++i < len ? data[i] : 0;
                } while (static_cast<unsigned>(b - '0') < 10);
                param_ = static_cast<std::uint16_t>(v);
            } else if (b == ';' || b == ':') {
                separator(b);
                ++i;
            } else {
                break;
            }
        }
        if (i > from) state_ = h.param;
        return i;
    }

    // ---- the state machine, one byte at a time (a run in the string states) ----------------------------

    std::size_t step(Performer& p, const std::uint8_t* data, std::size_t i, std::size_t len) {
        const std::uint8_t b = data[i++];
        // Transitions from anywhere.
        if (b == 0x1B) {
            leave_strings(p);
            clear_sequence();
            state_ = State::Escape;
            return i;
        }
        if (b == 0x18 || b == 0x1A) {
            leave_strings(p);
            p.execute(b);
            state_ = State::Ground;
            return i;
        }
        switch (state_) {
            case State::Ground:
                return i;
            case State::Escape:
            case State::EscapeIntermediate:
                escape(p, b);
                return i;
            case State::CsiEntry:
            case State::CsiParam:
                return header(p, csi_header, data, i, len);
            case State::DcsEntry:
            case State::DcsParam:
                return header(p, dcs_header, data, i, len);
            case State::CsiIntermediate:
                header_intermediate(p, csi_header, b);
                return i;
            case State::DcsIntermediate:
                header_intermediate(p, dcs_header, b);
                return i;
            case State::CsiIgnore:
                if (b < 0x20)
                    p.execute(b);
                else if (b >= 0x40 && b < 0x7F)
                    state_ = State::Ground;
                return i;
            case State::DcsPassthrough:
                return dcs_data(p, data, i - 1, len);
            case State::DcsIgnore:
            case State::SosPmApcString:
                return i;
            case State::OscString:
                return osc_data(p, data, i - 1, len);
        }
        return i;
    }

    void escape(Performer& p, std::uint8_t b) {
        if (b < 0x20) {
            p.execute(b);
        } else if (b < 0x30) {
            collect(b);
            state_ = State::EscapeIntermediate;
        } else if (state_ == State::EscapeIntermediate) {
            if (b < 0x7F) {
                state_ = State::Ground;
                p.esc_dispatch(intermediates(), ignore_, b);
            }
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
    }

    // Entry and parameter states of a header; data[i - 1] is the byte at hand.
    std::size_t header(Performer& p, const Header& h, const std::uint8_t* data, std::size_t i, std::size_t len) {
        const std::uint8_t b = data[i - 1];
        if (b >= '0' && b <= ';') {
            i = param_run(data, i - 1, len, h);
            // The final byte usually follows at once.
            if (i < len && data[i] >= 0x40 && data[i] < 0x7F) final_byte(p, h, data[i++]);
        } else if (b < 0x20) {
            if (h.executes_c0) p.execute(b);
        } else if (b < 0x30) {
            collect(b);
            state_ = h.intermediate;
        } else if (b < 0x40) {
            // A private marker opens the list; anywhere else it spoils the sequence.
            if (state_ == h.entry) {
                collect(b);
                state_ = h.param;
            } else {
                state_ = h.ignore;
            }
        } else if (b < 0x7F) {
            final_byte(p, h, b);
        }
        return i;
    }

    void header_intermediate(Performer& p, const Header& h, std::uint8_t b) {
        if (b < 0x20) {
            if (h.executes_c0) p.execute(b);
        } else if (b < 0x30) {
            collect(b);
        } else if (b < 0x40) {
            state_ = h.ignore;
        } else if (b < 0x7F) {
            final_byte(p, h, b);
        }
    }

    void final_byte(Performer& p, const Header& h, std::uint8_t b) {
        if (params_.full())
            ignore_ = true;
        else
            params_.push_param(param_);
        if (h.is_dcs) {
            state_ = State::DcsPassthrough;
            p.hook(params_, intermediates(), ignore_, b);
        } else {
            state_ = State::Ground;
            p.csi_dispatch(params_, intermediates(), ignore_, b);
        }
    }

    // DCS data from data[i] up to the next terminator, DEL left out.
    std::size_t dcs_data(Performer& p, const std::uint8_t* data, std::size_t i, std::size_t len) {
        std::size_t end = i;
        while (end < len && data[end] != 0x1B && data[end] != 0x18 && data[end] != 0x1A)
            ++end;
        std::size_t from = i;
        for (std::size_t k = i; k < end; ++k) {
            if (data[k] == 0x7F) {
                dcs_put(p, data, from, k);
                from = k + 1;
            }
        }
        dcs_put(p, data, from, end);
        return end;
    }
    void dcs_put(Performer& p, const std::uint8_t* data, std::size_t from, std::size_t to) {
        if (to > from) p.put(std::string_view(reinterpret_cast<const char*>(data + from), to - from));
    }

    // OSC data from data[i] up to the next terminator. Everything before it is data, control
    // characters included, so a receiver can refuse a string that carries them.
    std::size_t osc_data(Performer& p, const std::uint8_t* data, std::size_t i, std::size_t len) {
        if (data[i] == 0x07) {
            state_ = State::Ground;
            osc_dispatch(p, true);
            return i + 1;
        }
        std::size_t end = i + 1;
        while (end < len && data[end] != 0x07 && data[end] != 0x1B && data[end] != 0x18 && data[end] != 0x1A)
            ++end;
        const std::size_t room = max_osc_bytes - std::min(max_osc_bytes, osc_.size());
        osc_.append(reinterpret_cast<const char*>(data + i), std::min(room, end - i));
        return end;
    }

    // ---- sequence state ------------------------------------------------------------------------------

    void clear_sequence() {
        n_intermediates_ = 0;
        ignore_ = false;
        params_.clear();
        param_ = 0;
    }
    void collect(std::uint8_t b) {
        if (n_intermediates_ == 2)
            ignore_ = true;
        else
            intermediates_[n_intermediates_++] = static_cast<char>(b);
    }
    // ';' ends a parameter, ':' a subparameter; past the last value the sequence is ignored.
    void separator(std::uint8_t b) {
        if (params_.full()) {
            ignore_ = true;
            return;
        }
        if (b == ';')
            params_.push_param(param_);
        else
            params_.push_sub(param_);
        param_ = 0;
    }
    std::string_view intermediates() const { return {intermediates_, n_intermediates_}; }

    void osc_dispatch(Performer& p, bool bell) {
        std::string_view params[max_osc_params];
        std::size_t n = 0;
        std::string_view rest(osc_);
        while (n + 1 < max_osc_params) {
            const std::size_t semi = rest.find(';');
            if (semi == std::string_view::npos) break;
            params[n++] = rest.substr(0, semi);
            rest.remove_prefix(semi + 1);
        }
        params[n++] = rest;
        p.osc_dispatch(std::span<const std::string_view>(params, n), bell);
        osc_.clear();
    }
    // Runs the exit action of a string state that an ESC, CAN or SUB ends.
    void leave_strings(Performer& p) {
        if (state_ == State::OscString)
            osc_dispatch(p, false);
        else if (state_ == State::DcsPassthrough)
            p.unhook();
    }

    // ---- UTF-8 across calls --------------------------------------------------------------------------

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
    CsiParams params_;
    std::string osc_;
    // UTF-8 decoder state (ground state only).
    std::uint8_t utf8_needed_ = 0;
    std::uint8_t utf8_seen_ = 0;
    std::uint8_t utf8_lower_ = 0x80;
    std::uint8_t utf8_upper_ = 0xBF;
    char32_t utf8_cp_ = 0;
};

}  // namespace quarn::emulator
