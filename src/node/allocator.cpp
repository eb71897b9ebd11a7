// The allocator settings of the programs that hold the chain state: the
// node and the benches that measure it, which link jemalloc and this file
// (see CMakeLists.txt). jemalloc reads them from `malloc_conf` as the
// program starts; the operator's MALLOC_CONF, read after it, overrides
// them.
//  - thp, metadata_thp: the heap in transparent huge pages where the
//    kernel allows them. A program that builds large tables (the UTXO
//    cache, the store batch of a block or of a cache flush) otherwise
//    spends a large share of its time in page faults, one for each 4 KB
//    page it touches first.
//  - dirty_decay_ms, muzzy_decay_ms: freed pages wait 30 s before they go
//    back to the system, since the tables of the next blocks and flushes
//    take them again soon.

extern "C" {
// The name jemalloc looks for.
const char* malloc_conf = "thp:always,metadata_thp:always,dirty_decay_ms:30000,muzzy_decay_ms:30000";
}
