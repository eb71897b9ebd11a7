/*
 * Verifies a taproot script-path spend and runs its leaf script. executeP2TRScriptPath checks the
 * witness shape and parses the control block from the last item. It hashes the second-to-last item
 * as the leaf script, then checks through verifyTaprootCommitment that the output key commits to
 * that leaf. Only then does it execute the leaf on the remaining items. The first failing step
 * returns its error and nothing after it runs.
 */
#include "script/tapscript_path.h"

#include <algorithm>

#include "script/script.h"
#include "script/tapscript.h"
#include "crypto/taproot.h"
#include "util/codec.h"

namespace qvan::script {

using util::Error;
using util::Errorf;

Error executeP2TRScriptPath(ByteSpan scriptPubKey, const Transaction& tx, size_t inputIdx,
                            const PrecomputedTxData& txdata, uint32_t chainID) {
  if (inputIdx >= tx.Inputs.size()) return Errorf("P2TR: input index {} out of range", inputIdx);
  const primitives::Witness& witness = tx.Inputs[inputIdx].Witness;
  // The leaf script and the control block are required, so the initial stack may be empty: a
  // two-item witness starts execution with nothing on the stack.
  if (witness.size() < 2) return Errorf("P2TR: script-path witness must have at least 2 items, got {}", witness.size());
  const ByteSpan last = witness.back();
  if (!last.empty() && last[0] == 0x50) return Error::New("P2TR: annex is not supported");

  auto cb = parseControlBlock(last);
  if (!cb.ok()) return cb.error();
  if (cb->LeafVersion != TapLeafVersion) return Errorf("P2TR: unsupported leaf version 0x{:02x}", cb->LeafVersion);

  const ByteSpan script = witness[witness.size() - 2];
  const Hash leafHash = crypto::TapLeafHash(TapLeafVersion, script);
  // After IsP2TRScript accepts the script, subspan(2) drops its first two bytes and leaves the key
  // bytes that verifyTaprootCommitment compares.
  if (!IsP2TRScript(scriptPubKey)) return Error::New("P2TR: malformed scriptPubKey");
  if (Error e = verifyTaprootCommitment(*cb, leafHash, scriptPubKey.subspan(2))) return e;

  TapScriptContext ctx(tx, inputIdx, txdata, leafHash, chainID);
  // Only items 0..n-3 form the initial stack; the script and control block are excluded.
  return executeTapScript(script, witness.first(witness.size() - 2), ctx);
}

util::Result<controlBlock> parseControlBlock(ByteSpan cb) {
  if (cb.size() < tapCtrlBlockMinLen)
    return Errorf("tapscript: control block length {} < min {}", cb.size(), tapCtrlBlockMinLen);
  // Example: a 97-byte block gives pathLen 64 and a depth of 2, while a 98-byte block gives 65 and
  // is refused below.
  const size_t pathLen = cb.size() - tapCtrlBlockMinLen;
  if (pathLen % 32 != 0) return Errorf("tapscript: control block path {} not a multiple of 32", pathLen);
  if (pathLen / 32 > tapCtrlBlockMaxPathLen)
    return Errorf("tapscript: merkle path depth {} exceeds max {}", pathLen / 32, tapCtrlBlockMaxPathLen);

  controlBlock out;
  util::ByteReader r(cb);
  uint8_t first;
  // The length checks above guarantee 1 + 32 + 32·m bytes, so these reads cannot run short.
  r.U8(first);
  // Example: a first byte of 0xc1 gives version 0xc0 with odd parity.
  out.LeafVersion = first & 0xfe;
  out.OutputParity = (first & 0x01) != 0;
  r.Array(out.InternalKey);
  out.MerklePath.resize(pathLen / 32);
  for (Hash& h : out.MerklePath) r.Array(h);
  return out;
}

Error verifyTaprootCommitment(const controlBlock& cb, const Hash& leafHash, ByteSpan outputKey) {
  Hash k = leafHash;
  // The fold runs from the leaf upwards; an empty path makes the root the leaf hash itself.
  for (const Hash& e : cb.MerklePath) k = crypto::TapBranchHash(k, e);
  auto q = crypto::TapTweakPubKey(cb.InternalKey, ByteSpan(k));
  if (!q.ok()) return util::Wrapf(q.error(), "tapscript: tweak failed");
  if (q->OddY != cb.OutputParity) return Error::New("tapscript: output-key parity mismatch");
  // The four-iterator std::equal also fails when the lengths differ.
  if (!std::equal(q->Key.begin(), q->Key.end(), outputKey.begin(), outputKey.end()))
    return Error::New("tapscript: tweaked internal key does not match output key");
  return {};
}

}  // namespace qvan::script
