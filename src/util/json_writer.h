// The one JSON writer for every byte another program reads from this node
// (RPC responses, heartbeat reports). Its rules:
//   - object members in ascending byte order of their names (nlohmann::json
//     keeps objects sorted already; ordered_json is not accepted);
//   - integers in decimal;
//   - floating-point numbers in the shortest form that reads back to the
//     same value: plain decimal when 1e-6 <= |v| < 1e21 (an integral value
//     without a fraction, 50.0 is "50"), exponent form otherwise with a sign
//     after the e and no leading zero in the exponent ("1e+21", "1e-7");
//     NaN and infinities, which JSON cannot hold, are written as null;
//   - inside strings, < > & are written \u003c \u003e \u0026, U+2028 and
//     U+2029 as \u2028 and \u2029, control characters as \n \r \t or \u00XX;
//   - compact: no spaces, no line feed at the end (callers add one where
//     their format wants it).
// Pure functions; safe from any number of threads.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace qvan::util {

std::string WriteJSON(const nlohmann::json& v);

// Appends the writer's form of v to out.
void AppendJSON(std::string& out, const nlohmann::json& v);

// The number rule alone: the text WriteJSON gives a floating-point value.
std::string FormatJSONFloat(double v);

}  // namespace qvan::util
