// The JSON-RPC envelope: decoding a request body and writing a response.
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "rpc/reply.h"

namespace qvan::rpc {

// Requests nested deeper than this are refused as unparsable, so that no
// request can exhaust the stack of the decoder, the echo of its "id" or a
// handler.
inline constexpr int kMaxRequestDepth = 128;

struct rpcRequest {
  json ID;                        // echoed unchanged; null when absent
  std::string Method;
  json Params = json::array();    // always an array
};

// Decodes one request object: whitespace around it is allowed, anything else
// after it is not; member names match without regard to letter case and
// unknown members are ignored; "method" must be text (null reads as empty)
// and "params" an array (absent or null is empty). Every number inside "id"
// and "params" becomes a double, as a generic JSON decoder would give it.
// nullopt for anything else, batches (arrays) included.
std::optional<rpcRequest> ParseRequest(std::string_view body);

// {"id":...,"result":...,"error":...} in that order, with one line feed at
// the end; the result is null when there is an error, and a raw result is
// copied as it is.
std::string WriteResponse(const json& id, const Reply& reply);
// The same; a raw result's text is taken over rather than copied.
std::string WriteResponse(const json& id, Reply&& reply);

}  // namespace qvan::rpc
