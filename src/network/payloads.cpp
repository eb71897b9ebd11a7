/*
 * Encodes and decodes the peer protocol's message payloads with ByteWriter and ByteReader. Each
 * decoder walks one reader over the payload and returns a message-specific error at the first
 * short read. List decoders first check the declared count against the bytes left, so the vector
 * sizing that follows is bounded by the payload. The locator and nonce layouts are written once
 * and shared by the message pairs that use them, and getheaders decoding reuses the getblocks
 * decoder.
 */
#include "network/payloads.h"

namespace qvan::network {

using util::ByteReader;
using util::ByteWriter;
using util::Error;

namespace {

const Error errVersionTooShort = Error::New("version msg too short");
const Error errVersionNoNonce = Error::New("version msg truncated at nonce");
const Error errVersionNoHeight = Error::New("version msg truncated at start height");
const Error errVarStringLength = Error::New("var string exceeds data length");
const Error errInvTruncated = Error::New("inv msg truncated");
const Error errGetBlocksTruncated = Error::New("getblocks msg truncated");
const Error errGetBlocksNoStop = Error::New("getblocks msg missing stop hash");
const Error errHeadersTruncated = Error::New("headers msg truncated");
const Error errPingTooShort = Error::New("ping msg too short");
const Error errPongTooShort = Error::New("pong msg too short");

// Per inventory item: a 4-byte type followed by a 32-byte hash.
constexpr size_t kInvVectSize = 36;

// Reads a compact-size string through `r`, advancing it.
Error readString(ByteReader& r, std::string& out) {
  // Decodes from the reader's unread bytes without moving it; the reader is advanced only on
  // success, by the prefix plus text length.
  auto s = readVarString(r.Rest());
  if (!s.ok()) return s.error();
  out = std::move(s->text);
  r.Skip(s->consumed);
  return {};
}

// A count of elements of at least `elem_size` bytes each: the compact-size
// error unchanged, `too_many` when the rest of the payload cannot hold them.
Error readCount(ByteReader& r, size_t elem_size, const Error& too_many, uint64_t& n) {
  bool bad_varint = false;
  // With 300 bytes left and elem_size 36, a count of 8 passes (288 bytes) and a count of 9 fails
  // (324 bytes) with too_many.
  if (!r.Count(n, &bad_varint, elem_size)) return bad_varint ? primitives::errInvalidVarInt : too_many;
  return {};
}

template <typename Msg>
Bytes encodeLocator(const Msg& m) {
  // Capacity for the count prefix, every locator hash and the stop hash: three hashes give 1 + 32
  // × 4 = 129 bytes.
  ByteWriter w(util::VarIntSize(m.BlockLocator.size()) + 32 * (m.BlockLocator.size() + 1));
  w.VarInt(m.BlockLocator.size());
  for (const auto& h : m.BlockLocator) w.Raw(h);
  w.Raw(m.StopHash);
  return w.Take();
}

Bytes encodeNonce(uint64_t nonce) {
  ByteWriter w(8);
  w.U64(nonce);
  return w.Take();
}

Result<uint64_t> decodeNonce(ByteSpan payload, const Error& too_short) {
  ByteReader r(payload);
  uint64_t nonce = 0;
  if (!r.U64(nonce)) return too_short;
  return nonce;
}

}  // namespace

void writeVarString(ByteWriter& w, std::string_view s) {
  w.VarBytes(ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

Result<VarString> readVarString(ByteSpan data) {
  auto len = primitives::DecodeVarInt(data);
  if (!len.ok()) return len.error();
  // These are the bytes after the length prefix; a declared length of 10 with only 4 of them left
  // is refused before subspan.
  size_t rest = data.size() - len->size;
  if (len->value > rest) return errVarStringLength;
  auto text = data.subspan(len->size, static_cast<size_t>(len->value));
  // consumed includes the prefix, so a one-byte prefix and a 5-character text give 6.
  return VarString{std::string(text.begin(), text.end()), len->size + text.size()};
}

Bytes VersionMsg::Encode() const {
  // The fixed fields take 32 bytes, and the rest of the 64 covers the three length prefixes.
  ByteWriter w(64 + AddrRecv.size() + AddrFrom.size() + UserAgent.size());
  w.U32(Version);
  w.U64(Services);
  w.I64(Timestamp);
  writeVarString(w, AddrRecv);
  writeVarString(w, AddrFrom);
  w.U64(Nonce);
  writeVarString(w, UserAgent);
  // Written as its two's-complement bit pattern, so -1 goes out as 0xFFFFFFFF and DecodeVersionMsg
  // turns it back into -1.
  w.U32(static_cast<uint32_t>(StartHeight));
  return w.Take();
}

Result<VersionMsg> DecodeVersionMsg(ByteSpan payload) {
  // 20 bytes is exactly Version, Services and Timestamp, so those three reads cannot fail and
  // their results go unchecked.
  if (payload.size() < 20) return errVersionTooShort;
  ByteReader r(payload);
  VersionMsg m;
  r.U32(m.Version);
  r.U64(m.Services);
  r.I64(m.Timestamp);
  if (auto err = readString(r, m.AddrRecv)) return err;
  if (auto err = readString(r, m.AddrFrom)) return err;
  if (!r.U64(m.Nonce)) return errVersionNoNonce;
  if (auto err = readString(r, m.UserAgent)) return err;
  uint32_t height = 0;
  if (!r.U32(height)) return errVersionNoHeight;
  m.StartHeight = static_cast<int32_t>(height);
  return m;
}

Bytes InvMsg::Encode() const {
  ByteWriter w(util::VarIntSize(Items.size()) + kInvVectSize * Items.size());
  w.VarInt(Items.size());
  for (const auto& item : Items) {
    w.U32(item.Type);
    w.Raw(item.Hash);
  }
  return w.Take();
}

Result<InvMsg> DecodeInvMsg(ByteSpan payload) {
  ByteReader r(payload);
  uint64_t n = 0;
  if (auto err = readCount(r, kInvVectSize, errInvTruncated, n)) return err;
  InvMsg m;
  // readCount has already shown that n × 36 bytes remain, so this size is bounded by the payload
  // and the unchecked reads below stay in range.
  m.Items.resize(n);
  for (auto& item : m.Items) {
    r.U32(item.Type);
    r.Array(item.Hash);
  }
  return m;
}

Bytes GetBlocksMsg::Encode() const { return encodeLocator(*this); }
Bytes GetHeadersMsg::Encode() const { return encodeLocator(*this); }

Result<GetBlocksMsg> DecodeGetBlocksMsg(ByteSpan payload) {
  ByteReader r(payload);
  uint64_t n = 0;
  if (auto err = readCount(r, 32, errGetBlocksTruncated, n)) return err;
  GetBlocksMsg m;
  m.BlockLocator.resize(n);
  // The count check covered the locator hashes only; the stop hash is checked on its own below.
  for (auto& h : m.BlockLocator) r.Array(h);
  if (!r.Array(m.StopHash)) return errGetBlocksNoStop;
  return m;
}

Result<GetHeadersMsg> DecodeGetHeadersMsg(ByteSpan payload) {
  auto m = DecodeGetBlocksMsg(payload);
  if (!m.ok()) return m.error();
  // Same bytes as getblocks; only the record type changes.
  return GetHeadersMsg{std::move(m->BlockLocator), m->StopHash};
}

Bytes HeadersMsg::Encode() const {
  ByteWriter w(util::VarIntSize(Headers.size()) + (primitives::kBlockHeaderSize + 1) * Headers.size());
  w.VarInt(Headers.size());
  for (const auto& h : Headers) {
    // Each header is followed by a zero transaction count.
    w.Raw(h.Serialize());
    w.U8(0);
  }
  return w.Take();
}

Result<HeadersMsg> DecodeHeadersMsg(ByteSpan payload) {
  ByteReader r(payload);
  uint64_t n = 0;
  // The count is checked at header size only, because the count byte may be absent after the last
  // header; the count bytes that are present still take room, so a later header can run short and
  // is caught inside the loop.
  if (auto err = readCount(r, primitives::kBlockHeaderSize, errHeadersTruncated, n)) return err;
  HeadersMsg m;
  m.Headers.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    ByteSpan raw;
    if (!r.Span(primitives::kBlockHeaderSize, raw)) return errHeadersTruncated;
    auto header = primitives::DeserializeBlockHeader(raw);
    if (!header.ok()) return header.error();
    m.Headers.push_back(*header);
    uint64_t tx_count = 0;  // always 0 from this node; not examined
    // A count is read only while bytes remain, so a payload that ends right after a header is
    // accepted.
    if (!r.empty() && !r.VarInt(tx_count)) return primitives::errInvalidVarInt;
  }
  return m;
}

Result<TxMsg> DecodeTxMsg(ByteSpan payload) {
  auto tx = primitives::DeserializeTx(payload);
  if (!tx.ok()) return tx.error();
  // The decoded transaction is moved into a shared, read-only object.
  return TxMsg{std::make_shared<const primitives::Transaction>(std::move(tx->tx))};
}

Result<BlockMsg> DecodeBlockMsg(ByteSpan payload) {
  auto block = primitives::DeserializeBlock(payload);
  if (!block.ok()) return block.error();
  return BlockMsg{std::make_shared<const primitives::Block>(std::move(*block))};
}

Bytes PingMsg::Encode() const { return encodeNonce(Nonce); }
Bytes PongMsg::Encode() const { return encodeNonce(Nonce); }

Result<PingMsg> DecodePingMsg(ByteSpan payload) {
  auto nonce = decodeNonce(payload, errPingTooShort);
  if (!nonce.ok()) return nonce.error();
  // Bytes after the first 8 are ignored.
  return PingMsg{*nonce};
}

Result<PongMsg> DecodePongMsg(ByteSpan payload) {
  auto nonce = decodeNonce(payload, errPongTooShort);
  if (!nonce.ok()) return nonce.error();
  return PongMsg{*nonce};
}

}  // namespace qvan::network
