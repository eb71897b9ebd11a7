// Payload records of the peer protocol and their byte encodings. Encoders
// never fail; decoders return the record or an error, never a partial
// record, and ignore bytes left over after what they read. No count or
// length from a payload reaches an allocation before it has been checked
// against the bytes that remain. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "primitives/block.h"
#include "primitives/transaction.h"
#include "util/bytes.h"
#include "util/codec.h"
#include "util/result.h"

namespace qvan::network {

using util::Bytes;
using util::ByteSpan;
using util::Result;

// The Version this node announces.
constexpr uint32_t protocolVersion = 70001;
inline constexpr std::string_view kUserAgent = "/Zeridoded:0.1.0/";

// Inventory types; receivers ignore any other.
constexpr uint32_t InvTypeTx = 1;     // the hash is a transaction id
constexpr uint32_t InvTypeBlock = 2;  // the hash is a block hash

// "version": Version 4 | Services 8 | Timestamp 8 | AddrRecv | AddrFrom |
// Nonce 8 | UserAgent | StartHeight 4; texts as compact-size strings.
struct VersionMsg {
  uint32_t Version = 0;
  uint64_t Services = 0;
  int64_t Timestamp = 0;  // Unix seconds
  std::string AddrRecv;
  std::string AddrFrom;
  uint64_t Nonce = 0;
  std::string UserAgent;
  int32_t StartHeight = 0;

  Bytes Encode() const;
  friend bool operator==(const VersionMsg&, const VersionMsg&) = default;
};

struct InvVect {
  uint32_t Type = 0;
  util::Hash Hash{};
  friend bool operator==(const InvVect&, const InvVect&) = default;
};

// "inv" and "getdata": compact-size count, then 36 bytes per item.
struct InvMsg {
  std::vector<InvVect> Items;
  Bytes Encode() const;
};

// "getblocks": compact-size count, the locator hashes, then the stop hash
// (32 zero bytes: no stop point).
struct GetBlocksMsg {
  std::vector<util::Hash> BlockLocator;
  util::Hash StopHash{};
  Bytes Encode() const;
};

// "getheaders": the same layout as "getblocks".
struct GetHeadersMsg {
  std::vector<util::Hash> BlockLocator;
  util::Hash StopHash{};
  Bytes Encode() const;
};

// "headers": compact-size count, then per header its 96 bytes and 0x00.
struct HeadersMsg {
  std::vector<primitives::BlockHeader> Headers;
  Bytes Encode() const;
};

// "tx": the full transaction encoding.
struct TxMsg {
  primitives::TransactionRef Tx;
  Bytes Encode() const { return Tx->Serialize(); }
};

// "block": the block encoding.
struct BlockMsg {
  std::shared_ptr<const primitives::Block> Block;
  Bytes Encode() const { return Block->Serialize(); }
};

// "ping" and "pong": the 8-byte nonce.
struct PingMsg {
  uint64_t Nonce = 0;
  Bytes Encode() const;
};
struct PongMsg {
  uint64_t Nonce = 0;
  Bytes Encode() const;
};

// Compact-size byte count, then the text's bytes (no terminator, no
// character-set check).
void writeVarString(util::ByteWriter& w, std::string_view s);

struct VarString {
  std::string text;
  size_t consumed = 0;  // length prefix plus text
};
// Reads a compact-size string from the front of `data`. Errors: the
// compact-size error ("invalid varint encoding") unchanged; "var string
// exceeds data length" when the declared length exceeds what follows.
Result<VarString> readVarString(ByteSpan data);

// Errors: "version msg too short" (under 20 bytes), readVarString's errors,
// "version msg truncated at nonce", "version msg truncated at start height".
Result<VersionMsg> DecodeVersionMsg(ByteSpan payload);
// Errors: "invalid varint encoding"; "inv msg truncated" (also for a count
// the remaining bytes cannot hold).
Result<InvMsg> DecodeInvMsg(ByteSpan payload);
// Errors: "invalid varint encoding"; "getblocks msg truncated" (also for a
// count the remaining bytes cannot hold); "getblocks msg missing stop hash".
Result<GetBlocksMsg> DecodeGetBlocksMsg(ByteSpan payload);
// DecodeGetBlocksMsg with its result copied; its errors say "getblocks".
Result<GetHeadersMsg> DecodeGetHeadersMsg(ByteSpan payload);
// Errors: "invalid varint encoding"; "headers msg truncated". The 0x00 after
// each header is skipped whatever its value and may be missing at the end.
Result<HeadersMsg> DecodeHeadersMsg(ByteSpan payload);
// The transaction decoder's errors unchanged.
Result<TxMsg> DecodeTxMsg(ByteSpan payload);
// The block decoder's errors unchanged.
Result<BlockMsg> DecodeBlockMsg(ByteSpan payload);
// Errors: "ping msg too short" / "pong msg too short" under 8 bytes.
Result<PingMsg> DecodePingMsg(ByteSpan payload);
Result<PongMsg> DecodePongMsg(ByteSpan payload);

}  // namespace qvan::network
