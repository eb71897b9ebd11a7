/*
 * Checks one transaction input against the locking script it spends, for three templates:
 * pay-to-public-key-hash, version-0 witness key hash and taproot. ExecuteScript recognises the
 * template by exact length and leading bytes and routes to the matching executor. Each executor
 * checks the shape of the unlocking data and that the key matches the hash or key the script
 * commits to. It then verifies the signature over the digest computed for that template. Taproot
 * splits by witness item count into the key path here and the script path in
 * executeP2TRScriptPath. The file also builds P2PKH locking scripts and scriptSigs in the push
 * encoding that readDataPush reads back.
 */
#include "script/script.h"

#include <algorithm>

#include "script/tapscript_path.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "util/codec.h"

namespace qvan::script {

using util::Error;
using util::Errorf;
using util::Result;

namespace {

constexpr uint8_t OP_0 = 0x00, OP_PUSHDATA1 = 0x4c, OP_PUSHDATA2 = 0x4d, OP_1 = 0x51, OP_DUP = 0x76,
                  OP_EQUALVERIFY = 0x88, OP_HASH160 = 0xa9, OP_CHECKSIG = 0xac;

// The 20-byte hash at `offset` of a locking script equals Hash160(pubKey).
bool HashMatches(ByteSpan pubKey, ByteSpan script, size_t offset) {
  const util::Hash160 h = crypto::Hash160(pubKey);
  // Reads 20 bytes from offset; callers only reach this after the template check, which guarantees
  // them (offset 3 for P2PKH, 2 for P2WPKH).
  return std::equal(h.begin(), h.end(), script.begin() + offset);
}

struct DataPush {
  ByteSpan data;
  size_t consumed = 0;
};

// One data push of a pay-to-public-key-hash scriptSig at `pos`: a direct
// push, OP_PUSHDATA1 or OP_PUSHDATA2. Minimal form is not required.
Result<DataPush> readDataPush(ByteSpan script, size_t pos) {
  if (pos >= script.size()) return Error::New("script: unexpected end of data");
  const uint8_t op = script[pos];
  const size_t left = script.size() - pos;
  size_t n, header;
  // Opcodes 0x01 to 0x4b push that many following bytes; OP_0 and every other opcode fall to the
  // unsupported error.
  if (op >= 0x01 && op < OP_PUSHDATA1) {
    n = op, header = 1;
  } else if (op == OP_PUSHDATA1) {
    if (left < 2) return Error::New("OP_PUSHDATA1: missing length byte");
    n = script[pos + 1], header = 2;
  } else if (op == OP_PUSHDATA2) {
    if (left < 3) return Error::New("OP_PUSHDATA2: missing length bytes");
    // Little-endian length: bytes 0x10 0x01 give 0x0110 = 272.
    n = script[pos + 1] | size_t{script[pos + 2]} << 8, header = 3;
  } else {
    return Errorf("script: unsupported opcode 0x{:02x} at offset {}", op, pos);
  }
  // left is at least header here, so the subtraction cannot wrap; a push claiming 40 bytes with 30
  // left is refused.
  if (left - header < n) return Errorf("script: push overflows script boundary (need {} bytes)", n);
  // consumed tells the caller where the next push begins.
  return DataPush{script.subspan(pos + header, n), header + n};
}

struct P2PKHScriptSig {
  ByteSpan sig;  // hash-type byte included
  ByteSpan pubKey;
};

Result<P2PKHScriptSig> parseP2PKHScriptSig(ByteSpan script) {
  auto sig = readDataPush(script, 0);
  if (!sig.ok()) return util::Wrapf(sig.error(), "sig push");
  auto pk = readDataPush(script, sig->consumed);
  if (!pk.ok()) return util::Wrapf(pk.error(), "pubkey push");
  // The signature's length is checked only later, in executeP2PKH.
  if (pk->data.size() != 33) return Errorf("expected 33-byte compressed pubkey, got {} bytes", pk->data.size());
  return P2PKHScriptSig{sig->data, pk->data};
}

Error executeP2PKH(ByteSpan scriptSig, ByteSpan scriptPubKey, const Transaction& tx, size_t inputIdx,
                   uint32_t chainID) {
  auto parsed = parseP2PKHScriptSig(scriptSig);
  if (!parsed.ok()) return util::Wrapf(parsed.error(), "invalid P2PKH scriptSig");
  if (!IsP2PKHScript(scriptPubKey)) return Error::New("malformed P2PKH scriptPubKey");
  if (!HashMatches(parsed->pubKey, scriptPubKey, 3)) return Error::New("pubkey hash mismatch");
  const ByteSpan sig = parsed->sig;
  // At least one signature byte plus the trailing hash-type byte.
  if (sig.size() < 2) return Error::New("signature too short");
  if (sig.back() != sigHashAll) return Errorf("unsupported sighash type 0x{:02x}", sig.back());
  const Hash digest = CalcSigHash(tx, inputIdx, scriptPubKey, chainID);
  // The trailing hash-type byte is stripped before verification.
  if (!crypto::Verify(parsed->pubKey, digest, sig.first(sig.size() - 1))) return Error::New("invalid signature");
  return {};
}

Error executeP2WPKH(ByteSpan scriptSig, ByteSpan scriptPubKey, const Transaction& tx, size_t inputIdx,
                    int64_t amount, const PrecomputedTxData& txdata, uint32_t chainID) {
  // All unlocking data for a witness spend lives in the witness, so a non-empty scriptSig is
  // refused.
  if (!scriptSig.empty()) return Error::New("P2WPKH input must have empty scriptSig");
  if (!IsP2WPKHScript(scriptPubKey)) return Error::New("malformed P2WPKH scriptPubKey");
  const auto& witness = tx.Inputs[inputIdx].Witness;
  if (witness.size() != 2) return Errorf("P2WPKH witness must have 2 items, got {}", witness.size());
  const ByteSpan pubKey = witness[1];
  if (pubKey.size() != 33) return Errorf("P2WPKH pubkey must be 33-byte compressed, got {} bytes", pubKey.size());
  if (!HashMatches(pubKey, scriptPubKey, 2)) return Error::New("P2WPKH pubkey hash mismatch");
  const ByteSpan sig = witness[0];
  if (sig.size() < 2) return Error::New("P2WPKH signature too short");
  if (sig.back() != sigHashAll) return Errorf("P2WPKH unsupported sighash type 0x{:02x}", sig.back());
  util::Hash160 program;
  // The 20-byte program sits at bytes 2 to 21 of the 22-byte script.
  std::copy_n(scriptPubKey.begin() + 2, program.size(), program.begin());
  // The digest commits to the P2PKH script rebuilt from the program, and to the spent amount.
  const Bytes code = P2PKHScript(program);  // the script code
  const Hash digest = CalcSigHashWitnessV0(tx, inputIdx, code, amount, txdata, chainID);
  if (!crypto::Verify(pubKey, digest, sig.first(sig.size() - 1))) return Error::New("invalid P2WPKH signature");
  return {};
}

Error executeP2TRKeyPath(ByteSpan scriptSig, ByteSpan scriptPubKey, const Transaction& tx, size_t inputIdx,
                         const PrecomputedTxData& txdata, uint32_t chainID) {
  if (!scriptSig.empty()) return Error::New("P2TR input must have empty scriptSig");
  if (!IsP2TRScript(scriptPubKey)) return Error::New("malformed P2TR scriptPubKey");
  const auto& witness = tx.Inputs[inputIdx].Witness;
  if (witness.size() != 1) return Errorf("P2TR key-path witness must have 1 item, got {}", witness.size());
  const ByteSpan sig = witness[0];
  uint8_t hashType = sigHashDefault;
  // A 65-byte signature carries its hash type in the last byte; 64 bytes means the default type.
  if (sig.size() == 65) {
    hashType = sig[64];
    if (hashType == sigHashDefault)
      return Error::New("P2TR: explicit sighash type must not be 0x00 (use 64-byte form)");
  } else if (sig.size() != 64) {
    return Errorf("P2TR signature must be 64 or 65 bytes, got {}", sig.size());
  }
  // Passes on the hash type read from the signature, so the digest matches what was signed.
  auto digest = CalcTaprootKeySpendSigHash(tx, inputIdx, txdata, hashType, chainID);
  if (!digest.ok()) return util::Wrapf(digest.error(), "P2TR sighash");
  // The key path signs with the output key itself: no tweak here.
  if (!crypto::SchnorrVerify(scriptPubKey.subspan(2), *digest, sig.first(64)))
    return Error::New("invalid P2TR signature");
  return {};
}

Error executeP2TR(ByteSpan scriptSig, ByteSpan scriptPubKey, const Transaction& tx, size_t inputIdx,
                  const PrecomputedTxData& txdata, uint32_t chainID) {
  if (!scriptSig.empty()) return Error::New("P2TR input must have empty scriptSig");
  const size_t items = tx.Inputs[inputIdx].Witness.size();
  // One witness item selects the key path, two or more the script path; zero items is an error.
  if (items == 1) return executeP2TRKeyPath(scriptSig, scriptPubKey, tx, inputIdx, txdata, chainID);
  if (items >= 2) return executeP2TRScriptPath(scriptPubKey, tx, inputIdx, txdata, chainID);
  return Error::New("P2TR input has empty witness");
}

void WritePush(util::ByteWriter& w, ByteSpan data) {
  // Lengths up to 0x4b use a direct push, up to 0xff use OP_PUSHDATA1, and longer ones use
  // OP_PUSHDATA2 with a two-byte length.
  if (data.size() < OP_PUSHDATA1) {
    w.U8(static_cast<uint8_t>(data.size()));
  } else if (data.size() <= 0xff) {
    w.U8(OP_PUSHDATA1);
    w.U8(static_cast<uint8_t>(data.size()));
  } else {
    w.U8(OP_PUSHDATA2);
    w.U16(static_cast<uint16_t>(data.size()));
  }
  w.Raw(data);
}

}  // namespace

Bytes P2PKHScript(const util::Hash160& pubKeyHash) {
  // OP_DUP, OP_HASH160 and a 20-byte push, then the hash, OP_EQUALVERIFY and OP_CHECKSIG: the
  // 25-byte layout IsP2PKHScript accepts.
  Bytes s{0x76, 0xa9, 0x14};
  s.insert(s.end(), pubKeyHash.begin(), pubKeyHash.end());
  s.push_back(0x88);
  s.push_back(0xac);
  return s;
}

bool IsP2PKHScript(ByteSpan s) {
  return s.size() == 25 && s[0] == OP_DUP && s[1] == OP_HASH160 && s[2] == 0x14 && s[23] == OP_EQUALVERIFY &&
         s[24] == OP_CHECKSIG;
}

// OP_0 followed by a 20-byte push: 22 bytes in all.
bool IsP2WPKHScript(ByteSpan s) { return s.size() == 22 && s[0] == OP_0 && s[1] == 0x14; }

// OP_1 followed by a 32-byte push: 34 bytes, with the output key at subspan(2).
bool IsP2TRScript(ByteSpan s) { return s.size() == 34 && s[0] == OP_1 && s[1] == 0x20; }

Error ExecuteScript(ByteSpan scriptSig, ByteSpan scriptPubKey, const Transaction& tx, size_t inputIdx,
                    int64_t amount, const PrecomputedTxData& txdata, uint32_t chainID) {
  // Checked here because every executor indexes tx.Inputs by inputIdx.
  if (inputIdx >= tx.Inputs.size()) return Errorf("input index {} out of range", inputIdx);
  if (IsP2PKHScript(scriptPubKey)) return executeP2PKH(scriptSig, scriptPubKey, tx, inputIdx, chainID);
  if (IsP2WPKHScript(scriptPubKey))
    return executeP2WPKH(scriptSig, scriptPubKey, tx, inputIdx, amount, txdata, chainID);
  if (IsP2TRScript(scriptPubKey)) return executeP2TR(scriptSig, scriptPubKey, tx, inputIdx, txdata, chainID);
  // Any script outside the three templates cannot be spent.
  return Errorf("scriptPubKey matches no spendable template ({} bytes)", scriptPubKey.size());
}

Error ExecuteScript(ByteSpan scriptSig, ByteSpan scriptPubKey, const Transaction& tx, size_t inputIdx,
                    int64_t amount, std::span<const Bytes> prevoutScripts, std::span<const int64_t> prevoutAmounts,
                    uint32_t chainID) {
  // Builds the PrecomputedTxData afresh on every call.
  return ExecuteScript(scriptSig, scriptPubKey, tx, inputIdx, amount,
                       PrecomputedTxData(tx, prevoutScripts, prevoutAmounts), chainID);
}

Bytes BuildP2PKHScriptSig(ByteSpan sig, ByteSpan pubKey) {
  // Six extra bytes leave room for two push headers of up to three bytes each.
  util::ByteWriter w(sig.size() + pubKey.size() + 6);
  WritePush(w, sig);
  WritePush(w, pubKey);
  return w.Take();
}

}  // namespace qvan::script
