// Large heaps in 2 MB pages.
//
// glibc's malloc asks the kernel for transparent huge pages only when its
// "glibc.malloc.hugetlb" tunable is set as the program starts. Without
// them a program that builds large tables (the UTXO cache, store batches
// of a block or of a cache flush) spends a large share of its time in page
// faults, one per 4 KB page it touches first.
#pragma once

namespace qvan::util {

// Starts the program again (exec, same process, arguments and
// environment), once, with "glibc.malloc.hugetlb=1" added to
// GLIBC_TUNABLES. Returns, changing nothing, when the tunable is set
// already or the exec fails. Call first thing in main, before any thread
// starts. `argv`: main's.
void RestartWithHugePages(char** argv);

}  // namespace qvan::util
