// The network's hash rate as the mining methods report it.
#pragma once

#include <cstdint>

#include "chain/blockchain.h"

namespace qvan::rpc {

// The work of the main chain's last `blocks` blocks (120 when 0 or less;
// the whole chain when it is shorter) over the time between the first and
// the last of them, in hashes per second. 0 on a chain of the genesis block
// alone, when a window header cannot be read or when the time span is not
// positive. Reads one header per block of the window.
double computeNetworkHashps(const chain::Blockchain& bc, int64_t blocks);

}  // namespace qvan::rpc
