// The type-erased half of the record codec: the record, union and enumeration algorithms over the
// tables that codec.hpp builds, plus lookups and error texts. Compiled once for every record.

#include <optional>

#include "core/json/codec.hpp"

namespace quarn::core::json {

// ---- Texts and lookups --------------------------------------------------------------------------------

std::string Expecting::text() const {
    // Builds the phrase used in error texts. Kind "struct", no owner and name "Stats" give "struct
    // Stats"; kind "struct variant", owner "Shape" and name "Circle" give "struct variant
    // Shape::Circle".
    std::string s(kind);
    s += ' ';
    if (!owner.empty()) {
        s += owner;
        s += "::";
    }
    s += name;
    return s;
}

std::string Expecting::with_count(std::size_t fields) const {
    // One field gives "with 1 element", or "with 1 elements" when plural_always is set; 0, 2 and
    // more take the plural either way.
    return text() + " with " + std::to_string(fields) +
           (fields == 1 && !plural_always ? " element" : " elements");
}

int RecordTable::find(std::string_view key, std::size_t hint) const {
    // Shortcut for members that arrive in table order: read_members passes the index after its
    // last match, so each lookup costs one comparison. It tests the main key only; an alias, an
    // empty key or a hint past the end falls through to the full scan.
    if (hint < fields.size()) {
        const FieldEntry& f = fields[hint];
        if (f.key == key && !f.key.empty() && f.write != Write::Skip) return static_cast<int>(hint);
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const FieldEntry& f = fields[i];
        // Skipped fields are unknown on input as well, and a flattened field has no member of its
        // own, so neither can be matched by key.
        if (f.write == Write::Skip || f.flat) continue;
        // An empty alias slot means "no alias". Without the emptiness tests an empty member name
        // would match every field that leaves a slot unused.
        if (f.key == key || (!f.aliases[0].empty() && f.aliases[0] == key) ||
            (!f.aliases[1].empty() && f.aliases[1] == key)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::size_t EnumTable::index_of(std::int64_t value) const {
    for (std::size_t i = 0; i < values.size(); ++i)
        if (values[i] == value) return i;
    // A value that is not in the table gives 0, the same result as the first entry, so callers
    // cannot tell the two apart.
    return 0;
}

// Drops each underscore and raises the next character if it is a lower-case ASCII letter:
// "max_token_count" becomes "maxTokenCount", and "_id" becomes "Id".
std::string camel_case(std::string_view snake) {
    std::string out;
    bool upper = false;
    for (char c : snake) {
        if (c == '_') {
            upper = true;
            continue;
        }
        out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        // Cleared after any character, so a digit uses up the pending capital: "a_1b" becomes
        // "a1b", not "a1B".
        upper = false;
    }
    return out;
}

// The wording depends on the count: none gives "no variants", two give "`a` or `b`", three give
// "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names) {
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about chains of string operator+.
    std::string s;
    auto quoted = [&s](std::string_view n) {
        s += '`';
        s += n;
        s += '`';
    };
    if (names.empty()) return "no variants";
    if (names.size() == 1) {
        quoted(names[0]);
    } else if (names.size() == 2) {
        quoted(names[0]);
        s += " or ";
        quoted(names[1]);
    } else {
        s = "one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i > 0) s += ", ";
            quoted(names[i]);
        }
    }
    return s;
}

// Linear search for an exact, case-sensitive match. The first hit wins, and -1 means the name is
// not listed.
int find_name(std::span<const std::string_view> names, std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<int>(i);
    return -1;
}

void debug_quoted(std::string& out, std::string_view text) {
    append_quoted(out, text, true);
}

void debug_secret(std::string& out, std::string_view text) {
    // The first 8 characters (not bytes: never cut a UTF-8 sequence), then an ellipsis.
    std::size_t end = 0, chars = 0;
    while (end < text.size() && chars < 8) {
        ++end;
        // Bytes of the form 10xxxxxx continue a UTF-8 sequence, so they are taken along with their
        // lead byte. A two-byte letter moves end by 2 but chars by 1.
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            ++end;
        ++chars;
    }
    debug_quoted(out, text.substr(0, end));
    // Inserted before the last byte, which is the closing quote, so the ellipsis stands inside the
    // quotes. This relies on debug_quoted ending its output with a one-byte quote.
    out.insert(out.size() - 1, "\xE2\x80\xA6");
}

namespace {

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
    return "unknown variant `" + std::string(name) + "`, expected " + expected_names(names);
}

// The tag value of an internally tagged or flattened union: one of `tags`, or its index.
int read_tag(Reader& r, std::span<const std::string_view> tags) {
    // Returns an index below tags.size(), or -1 once the failure is recorded in the reader.
    // Callers therefore just stop on a negative result and add no error of their own.
    const Token t = r.peek();
    if (t == Token::String) {
        std::string_view tag;
        if (!r.read_string_view(tag)) return -1;
        const int i = find_name(tags, tag);
        // The comma operator records the failure and then yields -1, since fail_after has the
        // wrong result type for this function.
        if (i < 0) return r.fail_after(unknown_variant(tag, tags)), -1;
        return i;
    }
    if (t == Token::Number) {
        std::uint64_t v = 0;
        if (!r.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "variant index", v)) return -1;
        // Compared at full 64-bit width before the cast to int, so a huge number cannot wrap into
        // a valid index. With 3 tags, 2 is accepted and 3 fails with "0 <= i < 3".
        if (v >= tags.size()) {
            return r.fail_after("invalid value: integer `" + std::to_string(v) +
                                "`, expected variant index 0 <= i < " + std::to_string(tags.size())),
                   -1;
        }
        return static_cast<int>(v);
    }
    r.fail_invalid_type("variant identifier");
    return -1;
}

// The members of an object that name none of a record's own fields, kept for its flattened union.
struct RestEntry {
    // An owned copy, because next_member hands out only a view and the entry is used after the
    // whole object has been read.
    std::string key;
    // The position where the value starts, not the value itself. It can only be decoded once the
    // union's tag is known, so it is read later by restoring this checkpoint.
    Reader::Checkpoint value;
};

bool read_field(Reader& r, void* record, const FieldEntry& f) {
    // The path gets the main key even if the object used an alias. It is popped only on success,
    // so after a failure it still leads to the field that failed.
    r.push_key(f.key);
    if (!f.codec->read(r, f.in(record))) return false;
    r.pop_path();
    return true;
}

// Settles the fields that an object did not hold; the reader stands after the closing brace.
bool settle_missing(Reader& r, void* record, const RecordTable& table, std::uint64_t seen) {
    for (std::size_t i = 0; i < table.fields.size(); ++i) {
        const FieldEntry& f = table.fields[i];
        // Flattened fields are left out because read_members fills them afterwards from the
        // leftover members.
        if ((seen >> i) & 1U || f.flat || f.write == Write::Skip) continue;
        // Required fields are checked in table order, so the first missing one is the one
        // reported.
        if (f.read == Read::Required) return r.fail_after("missing field `" + f.key + "`");
        // A field that is not required and has no make_default keeps whatever value the record
        // already held.
        if (f.make_default) f.make_default(f.in(record));
    }
    return true;
}

// Works on positions saved by read_members: finds the tag among them, creates the matching
// alternative, then jumps back to each value that belongs to it. Members claimed by the outer
// record's own fields are not in rest, so the alternative never sees them.
bool read_flattened(Reader& r, void* u, const UnionCodec& codec, const std::vector<RestEntry>& rest) {
    const std::string_view tag_key = codec.rules.tag_key;
    const RestEntry* tag = nullptr;
    for (const auto& e : rest) {
        if (e.key != tag_key) continue;
        if (tag) {
            // Moves back to the second tag's value first, so that the failure is raised from there
            // and not from the end of the object.
            r.restore(e.value);
            return r.fail_after("duplicate field `" + std::string(tag_key) + "`");
        }
        tag = &e;
    }
    if (!tag) return r.fail_after("missing field `" + std::string(tag_key) + "`");
    // The reader still stands after the closing brace here. This must be saved before the first
    // restore moves it back into the object.
    const auto end = r.checkpoint();
    r.restore(tag->value);
    const int index = read_tag(r, codec.rules.tags);
    if (index < 0) return false;
    const UnionAlternative& alt = codec.alternatives[static_cast<std::size_t>(index)];
    const RecordTable& table = alt.table();
    // Must come before any field is read, since the fields are stored in the object that emplace
    // returns.
    void* value = alt.emplace(u);
    std::uint64_t seen = 0;
    for (const auto& e : rest) {
        if (e.key == tag_key) continue;
        const int field = table.find(e.key);
        // Leftover members that the alternative does not know either are ignored, just as
        // read_members ignores unknown keys.
        if (field < 0) continue;
        r.restore(e.value);
        // The bit number is the field's index, so a table must stay within 64 fields for this mask
        // to work.
        const auto bit = std::uint64_t{1} << field;
        if (seen & bit) return r.fail_after("duplicate field `" + table.fields[field].key + "`");
        seen |= bit;
        if (!read_field(r, value, table.fields[static_cast<std::size_t>(field)])) return false;
    }
    // Back to the end before settle_missing, which expects the reader to stand after the closing
    // brace.
    r.restore(end);
    return settle_missing(r, value, table, seen);
}

// Array form, after the opening bracket (and the tag of an internally tagged union when `first` is
// false).
bool read_record_elements(Reader& r, void* record, const RecordTable& table, const Expecting& expecting,
                          bool first) {
    // Counts the elements read as fields and also serves as the path index. It starts at 0 even
    // when a union tag was read before, so the tag is not counted.
    std::size_t count = 0;
    for (std::size_t i = 0; i < table.fields.size(); ++i) {
        const FieldEntry& f = table.fields[i];
        if (f.write == Write::Skip) continue;
        const auto next = r.next_element(first);
        first = false;
        if (next == Reader::Next::Error) return false;
        if (next == Reader::Next::End) {
            // The array ended early, which is allowed only if each remaining field is
            // Read::Default. This is stricter than the object form, where only Read::Required
            // fields must be present. With three fields, the last of them Default, two elements
            // are enough, but one fails with "invalid length 1".
            for (std::size_t j = i; j < table.fields.size(); ++j) {
                const FieldEntry& g = table.fields[j];
                if (g.write == Write::Skip) continue;
                if (g.read != Read::Default) {
                    return r.fail_after("invalid length " + std::to_string(count) + ", expected " +
                                        expecting.with_count(table.wire_count));
                }
                if (g.make_default) g.make_default(g.in(record));
            }
            return true;
        }
        r.push_index(count);
        if (!f.codec->read(r, f.in(record))) return false;
        r.pop_path();
        ++count;
    }
    // Needed even when all fields are filled, because this call is what meets the closing bracket.
    // With no fields to read, first is still as the caller passed it.
    auto next = r.next_element(first);
    if (next == Reader::Next::Error) return false;
    if (next == Reader::Next::End) return true;
    // More elements than fields: count them for the error text.
    std::size_t total = count;
    // Starts with the first surplus element already announced by the call above. Two fields and
    // four elements give a total of 4.
    for (; next == Reader::Next::Item; next = r.next_element(false)) {
        if (!r.skip_value()) return false;
        ++total;
    }
    // The loop also ends on a reader error, which must not be replaced by the length message.
    if (r.failed()) return false;
    return r.fail_after("invalid length " + std::to_string(total) + ", expected " +
                        expecting.with_count(table.wire_count));
}

// Declared ahead because write_flattened and write_fields call each other: a flattened union
// writes its alternative's fields, and these may hold a flattened union in turn.
void write_fields(Writer& w, const void* record, const RecordTable& table);

// Opens no object: the tag and the alternative's members go straight into the one the caller has
// open. The same index selects from tags and alternatives, so both lists must keep the same order.
void write_flattened(Writer& w, const void* u, const UnionCodec& codec) {
    const std::size_t index = codec.index(u);
    w.key(codec.rules.tag_key);
    w.string(codec.rules.tags[index]);
    write_fields(w, codec.current(u), codec.alternatives[index].table());
}

void write_fields(Writer& w, const void* record, const RecordTable& table) {
    for (const FieldEntry& f : table.fields) {
        const void* v = f.in(record);
        switch (f.write) {
            case Write::Skip:
                // Inside the switch, continue moves on to the next field, while break leads to the
                // writing code below.
                continue;
            case Write::OmitAbsent:
                // A codec without this test has its field written always, even under OmitAbsent.
                // OmitEmpty below works the same way.
                if (f.codec->absent && f.codec->absent(v)) continue;
                break;
            case Write::OmitEmpty:
                if (f.codec->empty && f.codec->empty(v)) continue;
                break;
            default:
                break;
        }
        if (f.flat) {
            write_flattened(w, v, f.codec->flat());
            continue;
        }
        w.key(f.key);
        f.codec->write(w, v);
    }
}

}  // namespace

// ---- Records ------------------------------------------------------------------------------------------

namespace {

// The members of an object, after its opening brace and `consumed` members read already. `tag_key`
// is the tag of an internally tagged union: skipped when `tag_read` is false (the tag was found by a
// first pass), a duplicate when the tag was read from this object already.
bool read_members(Reader& r, void* record, const RecordTable& table, bool first, std::string_view tag_key,
                  bool tag_read) {
    // A table without an array form is treated as one with flattened fields. Only then are unknown
    // members remembered; otherwise they are just skipped.
    const bool has_flat = !table.array_form;
    std::vector<RestEntry> rest;
    std::uint64_t seen = 0;
    std::size_t hint = 0;
    for (;; first = false) {
        std::string_view key;
        const auto next = r.next_member(first, key);
        if (next == Reader::Next::Error) return false;
        if (next == Reader::Next::End) break;
        if (!tag_key.empty() && key == tag_key) {
            if (tag_read) return r.fail_after("duplicate field `" + std::string(tag_key) + "`");
            if (!r.skip_value()) return false;
            continue;
        }
        const int index = table.find(key, hint);
        if (index < 0) {
            // The checkpoint must be taken before skip_value, while the reader still stands at the
            // start of the value.
            if (has_flat) rest.push_back({std::string(key), r.checkpoint()});
            if (!r.skip_value()) return false;
            continue;
        }
        // The next member is expected to be the next field in the table. A wrong guess costs only
        // the full scan in find.
        hint = static_cast<std::size_t>(index) + 1;
        const auto bit = std::uint64_t{1} << index;
        // An alias and the main key lead to the same index, so an object that holds both is
        // rejected too. The message names the main key, whichever was used.
        if (seen & bit) return r.fail_after("duplicate field `" + table.fields[index].key + "`");
        seen |= bit;
        if (!read_field(r, record, table.fields[static_cast<std::size_t>(index)])) return false;
    }
    // The record's own fields are settled before its flattened unions are read, so a missing own
    // field is reported ahead of any error in a union.
    if (!settle_missing(r, record, table, seen)) return false;
    if (has_flat) {
        // Reading the flattened fields jumps back into the object, so its end is kept and restored
        // for whatever the caller reads next. All flattened fields read from the same leftover
        // list.
        const auto end = r.checkpoint();
        for (const FieldEntry& f : table.fields) {
            if (f.flat && !read_flattened(r, f.in(record), f.codec->flat(), rest)) return false;
        }
        r.restore(end);
    }
    return true;
}

}  // namespace

// Members named ignored_key are skipped however often they occur, so a caller that cares about
// repeats must check for them first, as read_internal_union does. An empty ignored_key switches
// this off.
bool read_record_object(Reader& r, void* record, const RecordTable& table, std::string_view ignored_key) {
    if (!r.begin_object()) return false;
    return read_members(r, record, table, true, ignored_key, false);
}

bool read_record(Reader& r, void* record, const RecordTable& table, const Expecting& expecting) {
    const Token t = r.peek();
    if (t == Token::Object) return read_record_object(r, record, table);
    // A record without an array form falls through to the type error when given an array.
    if (t == Token::Array && table.array_form) {
        if (!r.begin_array()) return false;
        return read_record_elements(r, record, table, expecting, true);
    }
    return r.fail_invalid_type(expecting.text());
}

// Always writes the object form, even for a record that was read from an array.
void write_record(Writer& w, const void* record, const RecordTable& table) {
    w.begin_object();
    write_fields(w, record, table);
    w.end_object();
}

// Prints "Name { a: 1, b: 2 }", or just the name if there are no fields. It uses the field names
// instead of the wire keys and also lists fields that are never written to JSON.
void debug_record(std::string& out, const void* record, const RecordTable& table) {
    out += table.name;
    if (table.fields.empty()) return;
    out += " { ";
    bool first = true;
    for (const FieldEntry& f : table.fields) {
        if (!first) out += ", ";
        first = false;
        out += f.name;
        out += ": ";
        const void* v = f.in(record);
        // Masking relies on the codec: text is shortened by debug_secret, and a null pointer from
        // text prints as null. Bytes are replaced by their count, such as "<16 bytes>".
        if (f.secret && f.codec->text) {
            if (const std::string* s = f.codec->text(v)) {
                debug_secret(out, *s);
            } else {
                out += "null";
            }
            continue;
        }
        if (f.secret && f.codec->byte_count) {
            out += '<' + std::to_string(f.codec->byte_count(v)) + " bytes>";
            continue;
        }
        f.codec->debug(out, v);
    }
    out += " }";
}

// ---- Tagged values ------------------------------------------------------------------------------------

int begin_external(Reader& r, const ExternalUnion& u, bool& payload_follows) {
    payload_follows = false;
    auto lookup = [&](std::string_view name) { return u.find ? u.find(name) : find_name(u.names, name); };
    auto shape = [&](int i) {
        // An empty shapes list means that every variant is a unit, which is how read_enum uses
        // this function.
        return u.shapes.empty() ? Shape::Unit : u.shapes[static_cast<std::size_t>(i)];
    };
    const Token t = r.peek();
    if (t == Token::String) {
        std::string_view name;
        if (!r.read_string_view(name)) return -1;
        const int i = lookup(name);
        if (i < 0) return r.fail_after(unknown_variant(name, u.names)), -1;
        // A bare string can only name a unit variant, since it leaves no room for a payload.
        if (shape(i) != Shape::Unit) {
            return r.fail_after(std::string("invalid type: unit variant, expected ") +
                                (shape(i) == Shape::Newtype ? "newtype variant" : "struct variant")),
                   -1;
        }
        return i;
    }
    if (t == Token::Object) {
        if (!r.begin_object()) return -1;
        std::string_view key;
        const auto next = r.next_member(true, key);
        if (next == Reader::Next::Error) return -1;
        if (next == Reader::Next::End) return r.fail_after("expected value"), -1;
        const int i = lookup(key);
        if (i < 0) return r.fail_after(unknown_variant(key, u.names)), -1;
        if (shape(i) == Shape::Unit) {
            if (!r.consume_null()) {
                // consume_null also returns false when the reader itself fails. The type error is
                // added only if no other error has been recorded.
                if (!r.failed()) r.fail_invalid_type("unit variant");
                return -1;
            }
            if (!finish_external(r)) return -1;
            return i;
        }
        payload_follows = true;
        return i;
    }
    r.fail_invalid_type("enum " + std::string(u.owner));
    return -1;
}

bool finish_external(Reader& r) {
    return r.close_object();
}

bool read_enum(Reader& r, const EnumTable& table, std::int64_t& value) {
    bool payload = false;
    // With no shapes given, each variant counts as a unit, so payload stays false and there is no
    // object left to close. On failure, value is left unchanged.
    const int index = begin_external(r, ExternalUnion{table.name, table.wire, {}}, payload);
    if (index < 0) return false;
    value = table.values[static_cast<std::size_t>(index)];
    return true;
}

namespace {

bool read_external_union(Reader& r, void* u, const UnionCodec& codec) {
    bool payload = false;
    const int index = begin_external(r, ExternalUnion{codec.name, codec.names, codec.shapes}, payload);
    if (index < 0) return false;
    const UnionAlternative& alt = codec.alternatives[static_cast<std::size_t>(index)];
    // Done for unit alternatives too, as this is what switches the union to them. If the payload
    // fails later, the union already holds the new alternative.
    void* value = alt.emplace(u);
    if (!payload) return true;
    const Expecting expecting = alt.shape == Shape::Newtype
                                    ? Expecting{"struct", {}, alt.name}
                                    : Expecting{"struct variant", codec.name, alt.name};
    return read_record(r, value, alt.table(), expecting) && finish_external(r);
}

// Accepts an object with the tag at any place, or an array whose first element is the tag. With
// the tag in front the object is read once; otherwise it is scanned to the end for the tag and
// then read again from the start.
bool read_internal_union(Reader& r, void* u, const UnionCodec& codec) {
    const std::string_view tag_key = codec.rules.tag_key;
    const Token t = r.peek();
    if (t == Token::Object) {
        // Taken before the opening brace, because read_record_object opens the object itself on
        // the second pass.
        const auto start = r.checkpoint();
        if (!r.begin_object()) return false;
        std::string_view key;
        auto next = r.next_member(true, key);
        if (next == Reader::Next::Error) return false;
        if (next == Reader::Next::Item && key == tag_key) {
            // The tag comes first (as written): one pass.
            const int index = read_tag(r, codec.rules.tags);
            if (index < 0) return false;
            const UnionAlternative& alt = codec.alternatives[static_cast<std::size_t>(index)];
            // Passing false for first tells the reader that a member, the tag, has already been
            // taken from this object.
            return read_members(r, alt.emplace(u), alt.table(), false, tag_key, true);
        }
        // Otherwise find the tag first: it may stand anywhere among the members.
        std::optional<Reader::Checkpoint> tag;
        while (next == Reader::Next::Item) {
            if (key == tag_key) {
                // Repeated tags have to be caught here, since the second pass skips every member
                // with this key.
                if (tag) return r.fail_after("duplicate field `" + std::string(tag_key) + "`");
                tag = r.checkpoint();
            }
            if (!r.skip_value()) return false;
            next = r.next_member(false, key);
        }
        if (next == Reader::Next::Error) return false;
        if (!tag) return r.fail_after("missing field `" + std::string(tag_key) + "`");
        // The tag is decoded only after the whole object was scanned, so a syntax error or a
        // repeated tag is reported before an unknown variant.
        r.restore(*tag);
        const int index = read_tag(r, codec.rules.tags);
        if (index < 0) return false;
        r.restore(start);
        const UnionAlternative& alt = codec.alternatives[static_cast<std::size_t>(index)];
        return read_record_object(r, alt.emplace(u), alt.table(), tag_key);
    }
    if (t == Token::Array) {
        if (!r.begin_array()) return false;
        const auto next = r.next_element(true);
        if (next == Reader::Next::Error) return false;
        if (next == Reader::Next::End) {
            return r.fail_after("invalid length 0, expected internally tagged enum " +
                                std::string(codec.name));
        }
        const int index = read_tag(r, codec.rules.tags);
        if (index < 0) return false;
        const UnionAlternative& alt = codec.alternatives[static_cast<std::size_t>(index)];
        // An alternative that is a record of its own is counted as that record ("struct Stats").
        const Expecting expecting = alt.shape == Shape::Newtype
                                        ? Expecting{"struct", {}, alt.name}
                                        : Expecting{"struct variant", codec.name, alt.name};
        // The tag was the first element, so the fields continue from the second one: in ["circle",
        // 2] the 2 fills the first field.
        return read_record_elements(r, alt.emplace(u), alt.table(), expecting, false);
    }
    return r.fail_invalid_type("internally tagged enum " + std::string(codec.name));
}

}  // namespace

bool read_union(Reader& r, void* u, const UnionCodec& codec) {
    // Any tagging other than External takes the internal route, and write_union makes the same
    // split.
    return codec.rules.tagging == Tagging::External ? read_external_union(r, u, codec)
                                                    : read_internal_union(r, u, codec);
}

void write_union(Writer& w, const void* u, const UnionCodec& codec) {
    const std::size_t index = codec.index(u);
    const UnionAlternative& alt = codec.alternatives[index];
    if (codec.rules.tagging == Tagging::External) {
        if (alt.shape == Shape::Unit) {
            // A unit alternative is written as the bare name, and others as {"name": {...}}.
            // begin_external accepts both forms.
            w.string(alt.name);
            return;
        }
        w.begin_object();
        w.key(alt.name);
        write_record(w, codec.current(u), alt.table());
        w.end_object();
        return;
    }
    w.begin_object();
    // The tag is written first, which lets read_internal_union read the result back in one pass.
    w.key(codec.rules.tag_key);
    w.string(codec.rules.tags[index]);
    // Calls write_fields and not write_record, because the fields share the object that holds the
    // tag.
    write_fields(w, codec.current(u), alt.table());
    w.end_object();
}

void debug_union(std::string& out, const void* u, const UnionCodec& codec) {
    // Prints the current alternative as a record under its table's name; the union's own name does
    // not appear.
    debug_record(out, codec.current(u), codec.alternatives[codec.index(u)].table());
}

}  // namespace quarn::core::json
