#include "core/json/value.hpp"

#include <algorithm>
#include <boost/json/value.hpp>
#include <vector>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace quarn::core::json {

namespace {

const boost::json::value& null_value() {
    static const boost::json::value v;
    return v;
}

bool read_any(Reader& r, boost::json::value& out) {
    switch (r.peek()) {
        case Token::Object: {
            if (!r.begin_object()) return false;
            auto& obj = out.emplace_object();
            for (bool first = true;; first = false) {
                std::string_view key;
                const auto next = r.next_member(first, key);
                if (next == Reader::Next::Error) return false;
                if (next == Reader::Next::End) return true;
                std::string k(key);
                boost::json::value v;
                if (!read_any(r, v)) return false;
                obj.insert_or_assign(k, std::move(v));
            }
        }
        case Token::Array: {
            if (!r.begin_array()) return false;
            auto& arr = out.emplace_array();
            for (bool first = true;; first = false) {
                const auto next = r.next_element(first);
                if (next == Reader::Next::Error) return false;
                if (next == Reader::Next::End) return true;
                if (!read_any(r, arr.emplace_back(nullptr))) return false;
            }
        }
        case Token::String: {
            std::string_view s;
            if (!r.read_string_view(s)) return false;
            out = s;
            return true;
        }
        case Token::Number: {
            Reader::Number n;
            if (!r.read_number(n)) return false;
            switch (n.kind) {
                case Reader::Number::Kind::Unsigned:
                    if (n.u <= static_cast<std::uint64_t>(INT64_MAX)) {
                        out = static_cast<std::int64_t>(n.u);
                    } else {
                        out = n.u;
                    }
                    break;
                case Reader::Number::Kind::Signed:
                    out = n.i;
                    break;
                case Reader::Number::Kind::Double:
                    out = n.d;
                    break;
            }
            return true;
        }
        case Token::True:
        case Token::False: {
            bool b = false;
            if (!r.read_bool(b)) return false;
            out = b;
            return true;
        }
        case Token::Null:
            r.consume_null();
            if (r.failed()) return false;
            out = nullptr;
            return true;
        case Token::Eof:
        case Token::Invalid:
            return r.fail_invalid_type("any valid JSON value");
    }
    return false;
}

void write_any(Writer& w, const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null:
            w.null();
            break;
        case boost::json::kind::bool_:
            w.boolean(v.get_bool());
            break;
        case boost::json::kind::int64:
            w.signed_integer(v.get_int64());
            break;
        case boost::json::kind::uint64:
            w.unsigned_integer(v.get_uint64());
            break;
        case boost::json::kind::double_:
            w.number(v.get_double());
            break;
        case boost::json::kind::string:
            w.string(v.get_string());
            break;
        case boost::json::kind::array:
            w.begin_array();
            for (const auto& e : v.get_array())
                write_any(w, e);
            w.end_array();
            break;
        case boost::json::kind::object: {
            const auto& obj = v.get_object();
            std::vector<const boost::json::key_value_pair*> members;
            members.reserve(obj.size());
            for (const auto& kv : obj)
                members.push_back(&kv);
            std::sort(members.begin(), members.end(),
                      [](const auto* a, const auto* b) { return a->key() < b->key(); });
            w.begin_object();
            for (const auto* kv : members) {
                w.key(kv->key());
                write_any(w, kv->value());
            }
            w.end_object();
            break;
        }
    }
}

}  // namespace

Value::Value() = default;
Value::Value(const boost::json::value& v) : v_(std::make_unique<boost::json::value>(v)) {}
Value::Value(boost::json::value&& v) : v_(std::make_unique<boost::json::value>(std::move(v))) {}
Value::Value(const Value& o) : v_(o.v_ ? std::make_unique<boost::json::value>(*o.v_) : nullptr) {}
Value::Value(Value&& o) noexcept = default;
Value& Value::operator=(const Value& o) {
    if (this != &o) v_ = o.v_ ? std::make_unique<boost::json::value>(*o.v_) : nullptr;
    return *this;
}
Value& Value::operator=(Value&& o) noexcept = default;
Value::~Value() = default;

bool Value::is_null() const {
    return !v_ || v_->is_null();
}

const boost::json::value& Value::get() const {
    return v_ ? *v_ : null_value();
}

boost::json::value& Value::get() {
    if (!v_) v_ = std::make_unique<boost::json::value>();
    return *v_;
}

std::string Value::to_text() const {
    std::string out;
    Writer w(out);
    write_any(w, get());
    return out;
}

bool operator==(const Value& a, const Value& b) {
    return a.get() == b.get();
}

bool json_read(Reader& r, Value& out) {
    boost::json::value v;
    if (!read_any(r, v)) return false;
    out = Value(std::move(v));
    return true;
}

void json_write(Writer& w, const Value& value) {
    write_any(w, value.get());
}

void json_debug(std::string& out, const Value& value) {
    out += value.to_text();
}

}  // namespace quarn::core::json
