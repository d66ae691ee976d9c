#pragma once
// A pull reader over one JSON text held in memory. It reads token by token, keeps the position for
// error texts (line and column are computed only when a fault is reported), checks that strings are
// valid UTF-8, counts the nesting of the values it descends into and stops at the first fault: every
// read returns false from then on and error() holds the description.
//
// The typed record code (codec.hpp) drives it; descriptions follow one style so that every record
// reports faults alike: "invalid type: <what was found>, expected <what the field takes>",
// "invalid value: ...", "missing field `k`", "duplicate field `k`", "unknown variant `v`, expected ...".

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/error.hpp"

namespace quarn::core::json {

struct ReadOptions {
    // Arrays and objects that a read descends into may nest this deep; opening one more fails with
    // "recursion limit exceeded". Values that are only skipped do not count.
    std::size_t max_depth = 127;
    // Keep the path of the value being read (object keys and array positions) for Error::path.
    bool track_path = false;
};

enum class Token : std::uint8_t { Eof, Object, Array, String, Number, True, False, Null, Invalid };

class Reader {
public:
    explicit Reader(std::string_view input, ReadOptions options = {});

    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // ---- State -------------------------------------------------------------------------------------
    bool failed() const { return failed_; }
    const Error& error() const { return error_; }
    std::size_t depth() const { return depth_; }

    // Skips whitespace and classifies the next value (Eof at the end of the input).
    Token peek();
    // Skips whitespace; true when nothing but whitespace is left.
    bool at_end();

    // ---- Containers --------------------------------------------------------------------------------
    // Consume '{' / '[' (the next token must be one), counting the nesting.
    bool begin_object();
    bool begin_array();

    enum class Next : std::uint8_t { Item, End, Error };
    // Inside an object: reads the separator before the next member and its key and colon (Item, with
    // the key in `key`, valid until the next key or string view is read), or the closing brace (End).
    Next next_member(bool first, std::string_view& key);
    // Closes an object that must end here: whitespace, then '}'. Anything else fails with
    // "expected value" (a single-member object such as a tagged value).
    bool close_object();
    // Inside an array: reads the separator before the next element (Item, positioned at the element)
    // or the closing bracket (End).
    Next next_element(bool first);

    // ---- Scalars -----------------------------------------------------------------------------------
    bool read_string(std::string& out);
    // As read_string, but the text stays in the input or in a scratch buffer; valid until the next
    // read of a key or string view.
    bool read_string_view(std::string_view& out);
    bool read_bool(bool& out);
    // Consumes a null if one is next; false otherwise (and on error; check failed()).
    bool consume_null();
    // Integers within [0, max] / [min, max]; `type` names the type in error texts ("u16").
    bool read_unsigned(std::uint64_t max, std::string_view type, std::uint64_t& out);
    bool read_signed(std::int64_t min, std::int64_t max, std::string_view type, std::int64_t& out);
    // Any JSON number.
    bool read_double(std::string_view type, double& out);
    bool read_float(std::string_view type, float& out);
    // A JSON array of integers 0 to 255 ("a sequence" of "u8").
    bool read_byte_list(std::vector<std::uint8_t>& out);

    // Raw number token for readers that keep numbers as found (arbitrary JSON values).
    struct Number {
        enum class Kind : std::uint8_t { Unsigned, Signed, Double } kind;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double d = 0;
    };
    bool read_number(Number& out);

    // Reads and discards one well-formed value of any kind without counting its nesting.
    bool skip_value();

    // ---- Positions ---------------------------------------------------------------------------------
    struct Checkpoint {
        std::size_t pos;
        std::size_t depth;
        std::size_t path_size;
    };
    Checkpoint checkpoint() const { return {pos_, depth_, path_.size()}; }
    void restore(const Checkpoint& c) {
        pos_ = c.pos;
        depth_ = c.depth;
        if (options_.track_path) path_.resize(c.path_size);
    }

    // ---- Paths -------------------------------------------------------------------------------------
    bool tracks_path() const { return options_.track_path; }
    void push_key(std::string_view key) {
        if (options_.track_path) path_.push_back({std::string(key), 0, false});
    }
    void push_index(std::size_t index) {
        if (options_.track_path) path_.push_back({{}, index, true});
    }
    void pop_path() {
        if (options_.track_path && !path_.empty()) path_.pop_back();
    }

    // ---- Faults ------------------------------------------------------------------------------------
    // "invalid type: <the next value>, expected <expected>" (or the syntax fault found while looking).
    bool fail_invalid_type(std::string_view expected);
    // A fault at the byte about to be read.
    bool fail_here(std::string description);
    // A fault at the last byte consumed (a value that was read but is not acceptable).
    bool fail_after(std::string description);

    // Describes the next value as an error text does ("string \"x\"", "integer `5`", "map", ...),
    // consuming scalars; empty on a syntax fault (then failed()).
    std::string describe_next();

private:
    struct PathSegment {
        std::string key;
        std::size_t index;
        bool is_index;
    };

    void skip_ws();
    bool fail_at(std::size_t offset, std::string description);
    bool fail_eof(std::string_view what);
    bool scan_string(std::string_view& out, std::string* owned);
    bool scan_number(std::size_t& start, std::size_t& end, bool& integral);
    bool expect_literal(std::string_view word);
    bool number_text_unsigned(std::string_view text, std::uint64_t& out) const;
    std::string describe_number(std::size_t start, std::size_t end, bool integral) const;

    const char* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    ReadOptions options_;
    bool failed_ = false;
    Error error_;
    std::string scratch_;
    std::vector<PathSegment> path_;
};

// Appends `text` in double quotes with quotation marks, backslashes, \n, \r and \t escaped, and the
// other control bytes as "\u00XX" (error texts) or, with `hex_controls`, as "\xXX" together with DEL
// (diagnostic texts).
void append_quoted(std::string& out, std::string_view text, bool hex_controls = false);

}  // namespace quarn::core::json
