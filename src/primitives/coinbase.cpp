/*
 * Builds the coinbase transaction whose unlocking script starts with the height push.
 */
#include "primitives/coinbase.h"

namespace qvan::primitives {

Bytes encodeScriptHeight(uint64_t height) {
  Bytes num;
  // Height 300 (0x012C) gives 2C 01, so the script push is 02 2C 01; height 128 gives 80, then 00
  // is added: 02 80 00.
  for (uint64_t h = height; h > 0; h >>= 8) num.push_back(static_cast<uint8_t>(h));
  if (num.empty()) num.push_back(0x00);
  else if (num.back() & 0x80) num.push_back(0x00);
  Bytes out{static_cast<uint8_t>(num.size())};
  out.insert(out.end(), num.begin(), num.end());
  return out;
}

Transaction NewCoinbaseTx(uint64_t height, int64_t reward, ByteSpan scriptPubKey, uint64_t extraNonce) {
  util::ByteWriter script;
  script.Raw(encodeScriptHeight(height));
  script.U64(extraNonce);
  // Only the genesis coinbase carries the text.
  if (height == 0) script.Raw(util::ByteSpan(reinterpret_cast<const uint8_t*>(kGenesisText.data()), kGenesisText.size()));

  Transaction tx;
  tx.Version = 1;
  tx.LockTime = 0;
  TxInput in;
  in.PreviousOutput.Index = 0xffffffff;
  in.ScriptSig = script.Take();
  in.Sequence = 0xffffffff;
  tx.Inputs.push_back(std::move(in));
  tx.Outputs.push_back(TxOutput{reward, Bytes(scriptPubKey.begin(), scriptPubKey.end())});
  return tx;
}

}  // namespace qvan::primitives
