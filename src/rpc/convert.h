// The parameter conversions every method uses. Parameters arrive as generic
// JSON values; numbers from a request are doubles (the envelope decoder
// turns every number into one), while internal callers may pass integers.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "rpc/reply.h"
#include "util/bytes.h"
#include "util/result.h"

namespace qvan::rpc {

// The short name of a JSON value's kind used in messages: "float64" for a
// number, "string", "bool", "<nil>" for null, "array", "object".
std::string TypeName(const json& v);

// Text of 64 hexadecimal digits (either case) to the 32 bytes in the order
// given. Errors: "expected string, got %T", "invalid hex: %w", "expected
// 32-byte hash, got %d bytes".
util::Result<util::Hash> parseHash(const json& v);

// A number toward zero (negative numbers wrap as two's complement, values
// from 2^63 keep their top bit); a text of optional leading spaces and
// decimal digits, read up to the first other character; integers unchanged.
// Errors: "expected integer" (no digits), "EOF" (empty or only spaces),
// "integer overflow on token %s", "cannot convert %T to uint64".
util::Result<uint64_t> toUint64(const json& v);

// toUint64 read as a signed number (so -1 stays -1).
util::Result<int64_t> toInt(const json& v);

// A boolean unchanged, a number (or integer) true when not 0. Error:
// "cannot convert %T to bool".
util::Result<bool> toBool(const json& v);

}  // namespace qvan::rpc
