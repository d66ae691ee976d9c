#include "core/json/string_literal.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/string_view.hpp>

namespace quarn::core::json {

std::string string_literal(std::string_view text) {
    return boost::json::serialize(boost::json::string_view(text.data(), text.size()));
}

}  // namespace quarn::core::json
