// The process-wide secp256k1 context: created on first use, randomised once
// against side channels, and never destroyed. Every key, signature and
// taproot operation goes through it.
#pragma once

#include <secp256k1.h>

#include <cstdint>
#include <span>

namespace qvan::crypto {

// The shared context. Thread safety: safe from any thread; every library
// call we make with it takes it as const.
const secp256k1_context* SecpContext();

// Fills `out` from the operating system's secure random source. Returns
// false, with `out` zeroed, when the source failed. Safe from any thread.
bool SecureRandom(std::span<uint8_t> out);

}  // namespace qvan::crypto
