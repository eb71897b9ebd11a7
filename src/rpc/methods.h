// The method groups; each lives in its own file.
#pragma once

#include <vector>

#include "rpc/service.h"

namespace qvan::rpc {

// getblockchaininfo, getblockhash, getblockheader, getblock, getrawtransaction.
const std::vector<Method>& ChainMethods();
// sendrawtransaction, getmempoolinfo, getrawmempool, estimatesmartfee.
const std::vector<Method>& TxMethods();
// getblocktemplate, submitblock, getmininginfo, getnetworkhashps,
// getnetworkinfo, getpeerinfo.
const std::vector<Method>& MiningMethods();
// getcfheaders, getcfcheckpt, getblockfilter, dumpsnapshot, loadsnapshot,
// validateaddress, getaddresstransactions, getaddressutxos,
// getaddressbalance.
const std::vector<Method>& IndexMethods();

}  // namespace qvan::rpc
