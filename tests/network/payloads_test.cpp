/*
 * Checks the wire payload codecs: each message record is encoded and decoded back, the byte
 * layouts of version, inv and headers are pinned, and malformed or cut payloads must fail with one
 * specific error text each. Fixed builders give a header, a one-input transaction and a version
 * record, so sizes and bytes are predictable. Header payloads are shown to tolerate a missing or
 * odd count byte after each header, and var strings to refuse lengths that run past the data.
 */
#include "network/payloads.h"

#include <gtest/gtest.h>

#include <functional>

#include "testutil/testutil.h"

namespace qvan::network {
namespace {

using testutil::H;

// Every byte of the hash is b, so test values differ visibly and compare by content alone.
util::Hash hashOf(uint8_t b) {
  util::Hash h;
  h.fill(b);
  return h;
}

// Only Height varies between calls, so two headers built with the same height compare equal; the
// trailing-count cases rely on this.
primitives::BlockHeader sampleHeader(uint64_t height) {
  primitives::BlockHeader h;
  h.Version = 1;
  h.PreviousHash = hashOf(0x11);
  h.MerkleRoot = hashOf(0x22);
  h.Timestamp = 1700000000;
  h.Bits = 0x1d00ffff;
  h.Nonce = 0x0102030405060708;
  h.Height = height;
  return h;
}

// One input carrying a witness and one output, so the round trip also covers the witness fields.
primitives::Transaction sampleTx() {
  primitives::Transaction tx;
  tx.Version = 2;
  primitives::TxInput in;
  in.PreviousOutput = {hashOf(0x33), 1};
  in.ScriptSig = H("51");
  in.Sequence = 0xfffffffe;
  in.Witness = {H("aabb")};
  tx.Inputs.push_back(in);
  tx.Outputs.push_back({5000, H("00141111111111111111111111111111111111111111")});
  tx.LockTime = 7;
  return tx;
}

// Joins the spans in order; used to hand-build payloads from encoded prefixes and raw bytes.
Bytes cat(std::initializer_list<ByteSpan> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// AddrFrom is empty and Services is zero; the size asserted in the round-trip test depends on
// these exact field lengths.
VersionMsg sampleVersion() {
  return {protocolVersion, 0, 1700000000, "127.0.0.1:9333", "", 0, std::string(kUserAgent), 12345};
}

TEST(PayloadsTest, RoundTripsEveryRecord) {
  VersionMsg v = sampleVersion();
  auto dv = DecodeVersionMsg(v.Encode());
  ASSERT_TRUE(dv.ok()) << dv.error().message();
  EXPECT_EQ(*dv, v);
  // Version, Services and Timestamp take 4 + 8 + 8 = 20 fixed bytes, AddrRecv is 14 characters
  // plus a length byte (15), the empty AddrFrom is its length byte (1), the nonce is 8, the user
  // agent with its length byte is 18 and the start height is 4.
  EXPECT_EQ(v.Encode().size(), 20u + 15 + 1 + 8 + 18 + 4);

  // Type 7 is not one of the named inventory types, yet it still round-trips unchanged.
  InvMsg inv{{{InvTypeTx, hashOf(1)}, {InvTypeBlock, hashOf(2)}, {7, hashOf(3)}}};
  auto dinv = DecodeInvMsg(inv.Encode());
  ASSERT_TRUE(dinv.ok()) << dinv.error().message();
  EXPECT_EQ(dinv->Items, inv.Items);

  GetBlocksMsg gb{{hashOf(4), hashOf(5)}, hashOf(6)};
  auto dgb = DecodeGetBlocksMsg(gb.Encode());
  ASSERT_TRUE(dgb.ok()) << dgb.error().message();
  EXPECT_EQ(dgb->BlockLocator, gb.BlockLocator);
  EXPECT_EQ(dgb->StopHash, gb.StopHash);
  GetHeadersMsg gh{{hashOf(7)}, {}};
  // getheaders uses the getblocks layout byte for byte, including a default stop hash.
  EXPECT_EQ(gh.Encode(), (GetBlocksMsg{{hashOf(7)}, {}}.Encode()));
  auto dgh = DecodeGetHeadersMsg(gh.Encode());
  ASSERT_TRUE(dgh.ok()) << dgh.error().message();
  EXPECT_EQ(dgh->BlockLocator, gh.BlockLocator);

  HeadersMsg hm{{sampleHeader(1), sampleHeader(2)}};
  Bytes hm_bytes = hm.Encode();
  // Byte 0 is the count, each header takes 96 bytes and is followed by a zero count byte, so the
  // first header's trailing byte sits at offset 97 and two headers give 1 + 2 * 97.
  EXPECT_EQ(hm_bytes.size(), 1u + 2 * 97);
  EXPECT_EQ(hm_bytes[97], 0);
  auto dhm = DecodeHeadersMsg(hm_bytes);
  ASSERT_TRUE(dhm.ok()) << dhm.error().message();
  EXPECT_EQ(dhm->Headers, hm.Headers);

  auto tx = std::make_shared<const primitives::Transaction>(sampleTx());
  auto dtx = DecodeTxMsg(TxMsg{tx}.Encode());
  ASSERT_TRUE(dtx.ok()) << dtx.error().message();
  EXPECT_EQ(*dtx->Tx, *tx);

  auto block = std::make_shared<primitives::Block>();
  block->Header = sampleHeader(3);
  block->Txs = {tx};
  auto dblock = DecodeBlockMsg(BlockMsg{block}.Encode());
  ASSERT_TRUE(dblock.ok()) << dblock.error().message();
  EXPECT_EQ(dblock->Block->Header, block->Header);
  ASSERT_EQ(dblock->Block->Txs.size(), 1u);
  EXPECT_EQ(*dblock->Block->Txs[0], *tx);

  auto ping = DecodePingMsg(PingMsg{0x1122334455667788}.Encode());
  ASSERT_TRUE(ping.ok());
  EXPECT_EQ(ping->Nonce, 0x1122334455667788u);
  // The nonce is read little-endian, so bytes 08 07 ... 01 give 0x0102030405060708, and the extra
  // ff byte after it is not an error.
  auto pong = DecodePongMsg(H("0807060504030201ff"));  // a trailing byte is ignored
  ASSERT_TRUE(pong.ok());
  EXPECT_EQ(pong->Nonce, 0x0102030405060708u);
}

TEST(PayloadsTest, InvWithOneBlockItemIs37Bytes) {
  Bytes b = InvMsg{{{InvTypeBlock, hashOf(0xab)}}}.Encode();
  // One count byte, type 2 as four little-endian bytes, then the 32-byte hash: 1 + 4 + 32 = 37
  // bytes.
  EXPECT_EQ(util::Hex(b), "01" "02000000" + util::Hex(hashOf(0xab)));
}

TEST(PayloadsTest, GetBlocksWithEmptyLocator) {
  // A zero count followed directly by the stop hash decodes to an empty locator; the stop hash
  // itself is still required, as the malformed cases show.
  auto m = DecodeGetBlocksMsg(cat({H("00"), hashOf(9)}));
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_TRUE(m->BlockLocator.empty());
  EXPECT_EQ(m->StopHash, hashOf(9));
}

TEST(PayloadsTest, HeadersTrailingCountIsSkippedOrMayBeMissing) {
  auto raw = sampleHeader(5).Serialize();
  struct Case {
    const char* name;
    Bytes payload;
  };
  // The count byte after each header is skipped without being checked: the last one may be absent,
  // may be nonzero, or may use the three-byte long form.
  const Case cases[] = {
      {"last count byte missing", cat({H("02"), raw, H("00"), raw})},
      {"count byte 0x05", cat({H("01"), raw, H("05")})},
      {"long-form count", cat({H("01"), raw, H("fd0000")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = DecodeHeadersMsg(c.payload);
    ASSERT_TRUE(m.ok()) << m.error().message();
    ASSERT_FALSE(m->Headers.empty());
    // Every case ends with this header, so the last decoded header must equal it whatever follows.
    EXPECT_EQ(m->Headers.back(), sampleHeader(5));
  }
}

TEST(PayloadsTest, RefusesMalformedPayloads) {
  VersionMsg v = sampleVersion();
  // Version fields up to and including AddrFrom, then Nonce, then UserAgent.
  util::ByteWriter upto_addr_from;
  upto_addr_from.U32(v.Version);
  upto_addr_from.U64(v.Services);
  upto_addr_from.I64(v.Timestamp);
  writeVarString(upto_addr_from, v.AddrRecv);
  writeVarString(upto_addr_from, v.AddrFrom);
  Bytes upto_nonce = cat({upto_addr_from.bytes(), H("0000000000000000")});
  util::ByteWriter ua;
  writeVarString(ua, v.UserAgent);
  Bytes upto_user_agent = cat({upto_nonce, ua.bytes()});
  // The ff prefix and eight ff bytes announce a length of 2^64-1 while only four bytes follow, so
  // it must be refused as longer than the data.
  Bytes huge_user_agent = cat({upto_nonce, H("ffffffffffffffffff"), H("41424344")});
  // Keeps the 20 fixed bytes, then fd announces a longer varint of which only one byte is present.
  Bytes bad_addr_varint = cat({Bytes(upto_addr_from.bytes().begin(), upto_addr_from.bytes().begin() + 20), H("fd01")});
  auto raw_header = sampleHeader(1).Serialize();

  using Decode = std::function<util::Error(ByteSpan)>;
  auto version = [](ByteSpan p) { return DecodeVersionMsg(p).error(); };
  auto inv = [](ByteSpan p) { return DecodeInvMsg(p).error(); };
  auto getblocks = [](ByteSpan p) { return DecodeGetBlocksMsg(p).error(); };
  auto getheaders = [](ByteSpan p) { return DecodeGetHeadersMsg(p).error(); };
  auto headers = [](ByteSpan p) { return DecodeHeadersMsg(p).error(); };
  auto tx = [](ByteSpan p) { return DecodeTxMsg(p).error(); };
  auto block = [](ByteSpan p) { return DecodeBlockMsg(p).error(); };
  auto ping = [](ByteSpan p) { return DecodePingMsg(p).error(); };
  auto pong = [](ByteSpan p) { return DecodePongMsg(p).error(); };

  struct Case {
    const char* name;
    Decode decode;
    Bytes payload;
    std::string error;
  };
  // Counts far beyond the payload, such as 2^40 or 2^63, must report truncation just as a count of
  // one too many does.
  const std::vector<Case> cases = {
      {"version of 19 bytes", version, Bytes(19), "version msg too short"},
      {"version ending after AddrFrom", version, upto_addr_from.bytes(), "version msg truncated at nonce"},
      {"version ending after UserAgent", version, upto_user_agent, "version msg truncated at start height"},
      {"version UserAgent of 2^64-1 bytes", version, huge_user_agent, "var string exceeds data length"},
      {"version AddrRecv with cut varint", version, bad_addr_varint, "invalid varint encoding"},
      {"inv without count", inv, {}, "invalid varint encoding"},
      {"inv count 3 with 2 items", inv, cat({H("03"), Bytes(72)}), "inv msg truncated"},
      {"inv count 2^40", inv, cat({H("ff0000000000010000"), Bytes(36)}), "inv msg truncated"},
      {"getblocks count 0 without stop hash", getblocks, H("00"), "getblocks msg missing stop hash"},
      {"getblocks count 2 with 2 hashes only", getblocks, cat({H("02"), Bytes(64)}), "getblocks msg missing stop hash"},
      {"getblocks count 3 with 2 hashes", getblocks, cat({H("03"), Bytes(64)}), "getblocks msg truncated"},
      {"getblocks count 2^63", getblocks, cat({H("ff0000000000000080"), Bytes(64)}), "getblocks msg truncated"},
      {"getheaders keeps getblocks texts", getheaders, H("00"), "getblocks msg missing stop hash"},
      {"headers count 2 with 1 header", headers, cat({H("02"), raw_header, H("00"), Bytes(90)}), "headers msg truncated"},
      {"headers short after long count bytes", headers, cat({H("02"), raw_header, H("ff0000000000000000"), Bytes(95)}),
       "headers msg truncated"},
      {"headers count 2^40", headers, cat({H("ff0000000000010000"), raw_header}), "headers msg truncated"},
      {"headers cut trailing varint", headers, cat({H("01"), raw_header, H("fd01")}), "invalid varint encoding"},
      {"empty tx", tx, {}, "data too short for deserialization"},
      {"block of 95 bytes", block, Bytes(95), "data too short for deserialization"},
      {"ping of 7 bytes", ping, Bytes(7), "ping msg too short"},
      {"pong of 0 bytes", pong, {}, "pong msg too short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::Error err = c.decode(c.payload);
    ASSERT_FALSE(err.ok());
    // The exact texts are checked, so rewording an error in the decoder breaks this test.
    EXPECT_EQ(err.message(), c.error);
  }
}

TEST(PayloadsTest, VarStringRefusesLengthBeyondData) {
  // Length 3 takes the next three bytes, ABC; consumed counts the length byte too (1 + 3 = 4) and
  // the ff after it is left alone.
  auto ok = readVarString(H("03414243ff"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->text, "ABC");
  EXPECT_EQ(ok->consumed, 4u);
  EXPECT_EQ(readVarString(H("03414243"))->consumed, 4u);
  // Length 4 is announced but only two bytes follow.
  auto too_long = readVarString(H("044142"));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().message(), "var string exceeds data length");
}

}  // namespace
}  // namespace qvan::network
