#pragma once
// json::Value: an arbitrary JSON value carried inside a record (a Debug Adapter Protocol message, say).
// It holds a Boost.JSON value without including Boost.JSON here; code that inspects the value includes
// <boost/json.hpp> itself and calls get(). Written with the members of every object sorted by key in
// ascending byte order; read with a repeated key keeping its last value.

#include <memory>
#include <string>

namespace boost::json {
class value;
}

namespace quarn::core::json {

class Reader;
class Writer;

class Value {
public:
    Value();  // null
    explicit Value(const boost::json::value& v);
    explicit Value(boost::json::value&& v);
    Value(const Value& o);
    Value(Value&& o) noexcept;
    Value& operator=(const Value& o);
    Value& operator=(Value&& o) noexcept;
    ~Value();

    bool is_null() const;
    const boost::json::value& get() const;
    boost::json::value& get();

    // Compact text with sorted keys.
    std::string to_text() const;

    friend bool operator==(const Value& a, const Value& b);

private:
    std::unique_ptr<boost::json::value> v_;  // empty means null
};

bool json_read(Reader& r, Value& out);
void json_write(Writer& w, const Value& value);
void json_debug(std::string& out, const Value& value);

}  // namespace quarn::core::json
