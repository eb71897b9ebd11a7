// Arbitrary bytes through the frame decoder (in memory and as a stream) and
// through every payload decoder. Decoders must fail cleanly, never crash or
// allocate from an unchecked count; what decodes must re-encode to a form
// that decodes to the same record.
#include <cstdint>
#include <cstdlib>

#include "network/message.h"
#include "network/payloads.h"

using namespace qvan;
using namespace qvan::network;

namespace {

const NetMagic kMagic = {'Q', 'V', 'A', 'N'};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  util::ByteSpan in(data, size);

  auto framed = DecodeMessage(in, kMagic);
  SpanReader stream(in);
  auto streamed = DecodeMessage(static_cast<Reader&>(stream), kMagic);
  check(framed.ok() == streamed.ok());
  if (framed.ok()) {
    check(framed->Payload == streamed->Payload && framed->Command == streamed->Command);
    auto again = DecodeMessage(EncodeMessage(framed->Command, framed->Payload, kMagic), kMagic);
    check(again.ok() && again->Payload == framed->Payload && again->Command == framed->Command);
  } else {
    check(framed.error().message() == streamed.error().message());
  }

  if (auto v = DecodeVersionMsg(in); v.ok()) check(DecodeVersionMsg(v->Encode()).value() == *v);
  if (auto m = DecodeInvMsg(in); m.ok()) check(DecodeInvMsg(m->Encode())->Items == m->Items);
  if (auto m = DecodeGetBlocksMsg(in); m.ok()) {
    auto again = DecodeGetBlocksMsg(m->Encode());
    check(again->BlockLocator == m->BlockLocator && again->StopHash == m->StopHash);
  }
  (void)DecodeGetHeadersMsg(in);
  if (auto m = DecodeHeadersMsg(in); m.ok()) check(DecodeHeadersMsg(m->Encode())->Headers == m->Headers);
  if (auto m = DecodeTxMsg(in); m.ok()) check(*DecodeTxMsg(m->Encode())->Tx == *m->Tx);
  (void)DecodeBlockMsg(in);
  if (auto m = DecodePingMsg(in); m.ok()) check(DecodePingMsg(m->Encode())->Nonce == m->Nonce);
  (void)DecodePongMsg(in);
  (void)readVarString(in);
  return 0;
}
