/*
 * Makes an address by Base58Check-encoding the Hash160 of the public key bytes under the given
 * version byte.
 */
#include "crypto/address.h"

#include "crypto/base58.h"
#include "crypto/hash.h"

namespace qvan::crypto {

util::Result<std::string> PubKeyToAddress(util::ByteSpan pubKey, uint8_t version) {
  if (pubKey.empty()) return util::Error::New("public key bytes cannot be empty");
  return Base58CheckEncode(version, Hash160(pubKey));
}

}  // namespace qvan::crypto
