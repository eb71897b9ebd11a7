/*
 * Checks the hash functions against published digests and against each other. DoubleSHA3256 and
 * Hash256 are checked as hashes of the first digest's bytes. TaggedHash is checked as SHA-256 over
 * the tag's hash twice followed by the message. The incremental Sha256Hasher and Hash256Writer are
 * checked against one-shot hashing of the same bytes.
 */
#include "crypto/hash.h"

#include <gtest/gtest.h>

#include "testutil/testutil.h"
#include "util/codec.h"

namespace qvan::crypto {
namespace {

using testutil::H;
using util::Bytes;
using util::Hex;

// Every digest here is taken over the raw characters, with no terminator or length prefix.
Bytes Str(std::string_view s) { return util::ToBytes(s); }

TEST(Hash, PublishedValues) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      // FIPS 202 SHA3-256, not Keccak-256 (which starts c5d246...).
      {"sha3 empty", Hex(SHA3256(Bytes{})), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
      {"sha3 abc", Hex(SHA3256(Str("abc"))), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
      {"sha256 abc", Hex(Sha256(Str("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"hash256 empty", Hex(Hash256(Bytes{})), "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456"},
      {"hash160 empty", Hex(Hash160(Bytes{})), "b472a266d0bd89c13706a4132ccfb16f7c3b9fcb"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Hash, CompositionsHashBytesNotText) {
  Bytes data = Str("quorvan");
  auto once = SHA3256(data);
  // The second pass takes the 32 digest bytes of the first.
  EXPECT_EQ(DoubleSHA3256(data), SHA3256(once));
  EXPECT_EQ(Hash256(data), Sha256(Sha256(data)));
  // Hash160 gives 20 bytes whatever the input length, here 33.
  EXPECT_EQ(Hash160(H("02" + std::string(64, '1'))).size(), 20u);
}

TEST(Hash, TaggedHashMatchesDirectConcatenation) {
  auto tag = Sha256(Str("TapLeaf"));
  for (const Bytes& msg : {Bytes{}, Str("a"), Bytes(200, 7)}) {
    Bytes direct(tag.begin(), tag.end());
    direct.insert(direct.end(), tag.begin(), tag.end());
    direct.insert(direct.end(), msg.begin(), msg.end());
    EXPECT_EQ(TaggedHash("TapLeaf", msg), Sha256(direct));
  }
  Sha256Hasher h;
  // Write returns the hasher so that calls chain, and split writes must equal one write of the
  // joined bytes.
  h.Write(Str("ab")).Write(Str("c"));
  EXPECT_EQ(h.Finish(), Sha256(Str("abc")));
}

// The streaming writer hashes what util::ByteWriter encodes, for writes of
// every size around its buffer (256 bytes) and every compact-size form.
TEST(Hash, Hash256WriterMatchesTheEncoding) {
  util::ByteWriter enc;
  Hash256Writer h;
  // Applies the same call to ByteWriter and Hash256Writer, so both must offer the same write
  // methods. The final digests are compared at the end.
  auto both = [&](auto&& write) {
    write(enc);
    write(h);
  };
  // The lengths straddle the 256-byte buffer, and the last one leaves a partial buffer at Finish.
  // len also sets the fill byte and the U32 pattern; for example, 3 writes 0x03030303.
  for (size_t len : {0, 1, 31, 200, 255, 256, 257, 600, 3}) {
    const Bytes b(len, static_cast<uint8_t>(len));
    both([&](auto& w) { w.VarBytes(b); });
    both([&](auto& w) { w.U32(static_cast<uint32_t>(len) * 0x01010101u); });
  }
  // Values on each side of 0xfc/0xfd, 0xffff/0x10000 and 0xffffffff/0x100000000, plus the largest
  // value.
  for (uint64_t v : {uint64_t{0xfc}, uint64_t{0xfd}, uint64_t{0xffff}, uint64_t{0x10000}, uint64_t{0xffffffff},
                     uint64_t{0x100000000}, ~uint64_t{0}})
    both([&](auto& w) { w.VarInt(v); });
  both([](auto& w) {
    w.U8(7);
    w.U16(0x1234);
    w.U64(0x0102030405060708);
    w.I64(-2);
    w.Raw(Hash{9});
  });
  EXPECT_EQ(h.Finish(), Hash256(enc.bytes()));

  Hash256Writer empty;
  // A writer with nothing written hashes to the digest of empty input.
  EXPECT_EQ(empty.Finish(), Hash256(Bytes{}));
  Sha256Hasher twice;
  twice.Write(Str("quor")).Write(Str("van"));
  // FinishDouble over split writes equals Hash256 of the joined text.
  EXPECT_EQ(twice.FinishDouble(), Hash256(Str("quorvan")));
}

}  // namespace
}  // namespace qvan::crypto
