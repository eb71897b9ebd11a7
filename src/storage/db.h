// The narrow interface to the embedded key-value store. Keys and values are
// byte strings; keys sort as unsigned bytes, shorter first on a common
// prefix. Every operation may be called from any thread at the same time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "util/bytes.h"
#include "util/error.h"
#include "util/result.h"

namespace qvan::storage {

using util::Bytes;
using util::ByteSpan;
using util::Error;
using util::Result;

// The one shared error for a missing key ("key not found"); compare with Is().
extern const Error ErrNotFound;

// An ordered list of puts and deletes committed atomically by Write. The
// batch copies every key and value it is given, so callers may reuse their
// buffers at once. A batch belongs to one caller and is not shared.
class Batch {
 public:
  virtual ~Batch() = default;
  // Appends a delete of the key; deleting a missing key is not an error.
  virtual void Delete(ByteSpan key) = 0;
  // Appends a put; a later operation on the same key overrides an earlier one.
  virtual void Put(ByteSpan key, ByteSpan value) = 0;
  // Commits every operation as one unit: readers see all of it or none. On
  // error nothing of the batch is stored. Does not clear the batch.
  virtual Error Write() = 0;
  // Number of operations appended so far.
  virtual size_t Len() const = 0;
  // A hint, before the first operation: about `ops` operations with `bytes`
  // bytes of keys and values in all will follow. Changes nothing else.
  virtual void Reserve(size_t ops, size_t bytes) {
    (void)ops;
    (void)bytes;
  }
};

// One operation of DB::WriteSorted, viewing bytes its caller keeps alive.
struct SortedOp {
  ByteSpan key, value;
  bool del;
};

// Visitor of ForEachWithPrefix; it owns the key and value copies. Returning
// an error stops the iteration and that error is returned unchanged.
using Visitor = std::function<Error(Bytes key, Bytes value)>;

class DB {
 public:
  virtual ~DB() = default;
  // Closes the engine; the handle is unusable afterwards. A second Close does nothing.
  virtual Error Close() = 0;
  // Removes the key in its own committed write; a missing key is not an error.
  virtual Error Delete(ByteSpan key) = 0;
  // Visits every key that starts with `prefix` in ascending order, on one
  // snapshot taken at the start (commits made meanwhile are not seen). An
  // empty prefix visits every key.
  virtual Error ForEachWithPrefix(ByteSpan prefix, const Visitor& visit) = 0;
  // A fresh copy of the value; ErrNotFound for a missing key.
  virtual Result<Bytes> Get(ByteSpan key) = 0;
  // The values of `keys` in their order, nullopt for a missing key, read
  // as Get reads them; the first read error otherwise. Stores that read
  // keys together answer faster than a Get for each.
  virtual Result<std::vector<std::optional<Bytes>>> GetMany(std::span<const ByteSpan> keys);
  // True when the key exists; a missing key is false without error.
  virtual Result<bool> Has(ByteSpan key) = 0;
  // A new empty batch bound to this store.
  virtual std::unique_ptr<Batch> NewBatch() = 0;
  // Stores the value in its own committed write, replacing any earlier one.
  virtual Error Put(ByteSpan key, ByteSpan value) = 0;
  // Commits `ops` (in key order, no key twice) as one unit, as a batch of
  // them would. For large writes: a store may build table files of them
  // and hand those to its engine whole, which costs less than inserting
  // every key into its memory. The default writes one batch.
  virtual Error WriteSorted(std::span<const SortedOp> ops);
};

// The part of GetMany that a store layered over `below` passes down: reads
// from `below`, in one call, the keys marked in `missing` into `values`.
Error GetManyBelow(DB& below, std::span<const ByteSpan> keys, const std::vector<bool>& missing,
                   std::vector<std::optional<Bytes>>& values);

// Has answered through Get, for stores with no cheaper test.
Result<bool> HasByGet(DB& db, ByteSpan key);

// Byte view of text keys such as "b/".
inline ByteSpan Key(std::string_view s) { return ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

}  // namespace qvan::storage
