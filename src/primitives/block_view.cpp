#include "primitives/block_view.h"

#include "crypto/hash.h"
#include "primitives/tx_decode.h"

namespace qvan::primitives {

namespace {

// Records where each field lies; inputs and outputs go to the block's
// shared lists and are tied to their transactions once every list has its
// final place in memory.
struct ViewRecorder {
  std::vector<InputView>& inputs;
  std::vector<OutputView>& outputs;
  TxView tx;

  void Inputs(size_t) {}
  void Input(const OutPoint& op, ByteSpan script, uint32_t sequence) { inputs.push_back({op, script, sequence}); }
  void Outputs(size_t) {}
  void Output(int64_t value, ByteSpan script) { outputs.push_back({value, script}); }
  void OutputsEnd(size_t offset) { tx.outputsEnd = offset; }
  static bool WantsWitnessItems() { return false; }
  void Witness(size_t, size_t, size_t) {}
  void WitnessItem(size_t, ByteSpan) {}
  void Done(uint32_t version, uint32_t locktime, size_t, bool canonical) {
    tx.Version = version;
    tx.LockTime = locktime;
    tx.canonical = canonical;
  }
};

// The decoded form, for the rare encoding with a count or length longer than
// its shortest form. The encoding was read once already: decoding it cannot
// fail.
Transaction decoded(ByteSpan encoding) { return DeserializeTx(encoding)->tx; }

}  // namespace

bool TxView::IsCoinbase() const {
  if (Inputs.empty()) return false;
  const OutPoint& op = Inputs[0].PreviousOutput;
  return op.Index == 0xffffffff && op.TxID == Hash{};
}

Hash TxView::TxID() const {
  if (!canonical) return decoded(Encoding).TxID();
  // The base encoding is the full one without the marker and flag (bytes 4
  // and 5) and without the witness data.
  crypto::Sha256Hasher h;
  h.Write(Encoding.first(4)).Write(Encoding.subspan(6, outputsEnd - 6)).Write(Encoding.last(4));
  return h.FinishDouble();
}

size_t TxView::TotalSize() const { return canonical ? Encoding.size() : decoded(Encoding).TotalSize(); }

size_t BlockView::TotalSize() const {
  size_t n = kBlockHeaderSize + util::VarIntSize(txs_.size());
  for (const TxView& tx : txs_) n += tx.TotalSize();
  return n;
}

Result<BlockView> ReadBlockView(const BlockHeader& header, Bytes txData) {
  BlockView v;
  v.Header = header;
  v.data_ = std::move(txData);
  if (v.data_.empty()) return v;
  util::ByteReader r(v.data_);
  uint64_t n;
  bool canonical = true;
  if (Error e = detail::ReadCount(r, n, canonical, detail::kMinTxSize)) return e;
  v.txs_.reserve(static_cast<size_t>(n));
  // Where each transaction's inputs and outputs start in the shared lists.
  std::vector<std::pair<size_t, size_t>> firsts;
  firsts.reserve(static_cast<size_t>(n));
  for (uint64_t i = 0; i < n; ++i) {
    const size_t start = r.offset();
    firsts.emplace_back(v.inputs_.size(), v.outputs_.size());
    ViewRecorder rec{v.inputs_, v.outputs_, {}};
    if (Error e = detail::ParseTx(r, rec)) return e;
    rec.tx.Encoding = ByteSpan(v.data_).subspan(start, r.offset() - start);
    v.txs_.push_back(rec.tx);
  }
  for (size_t i = 0; i < v.txs_.size(); ++i) {
    const size_t inEnd = i + 1 < v.txs_.size() ? firsts[i + 1].first : v.inputs_.size();
    const size_t outEnd = i + 1 < v.txs_.size() ? firsts[i + 1].second : v.outputs_.size();
    v.txs_[i].Inputs = std::span<const InputView>(v.inputs_).subspan(firsts[i].first, inEnd - firsts[i].first);
    v.txs_[i].Outputs = std::span<const OutputView>(v.outputs_).subspan(firsts[i].second, outEnd - firsts[i].second);
  }
  return v;
}

}  // namespace qvan::primitives
