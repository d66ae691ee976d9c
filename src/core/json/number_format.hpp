#pragma once
// Shortest decimal text of floating-point numbers that reads back as the same value. A whole number
// keeps a ".0" so that it still reads as a float ("50.0"); very large and very small magnitudes use
// exponent form. Not-finite values have no JSON text; callers write null for them.

#include <string>

namespace quarn::core::json {

std::string format_double(double value);
std::string format_float(float value);
// Append forms for the writer; return false for a value that is not finite (nothing appended).
bool append_double(std::string& out, double value);
bool append_float(std::string& out, float value);

}  // namespace quarn::core::json
