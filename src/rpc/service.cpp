/*
 * Turns one request body into one response text: Handle parses the body, Dispatch finds the method
 * by name and runs it, and WriteResponse frames the result or the error with the request's id.
 * Name lookup uses a map built once, on first use, from Methods. Methods joins the chain,
 * transaction, mining, index and stop groups in that order. An exception from a handler becomes an
 * internal-error reply rather than escaping to the connection thread. The miner reference is
 * swapped and read under mu_, and the stop request is latched by an atomic flag.
 */
#include "rpc/service.h"

#include <exception>
#include <unordered_map>

#include "rpc/envelope.h"
#include "rpc/methods.h"

namespace qvan::rpc {

namespace {

Reply stopMethod(Service& s, const json&) {
  // Only asks for the stop and returns, so the client still gets this text as its result.
  s.RequestStop();
  return json("Quorvan node stopping.");
}

const std::vector<Method> kStopMethods = {{"stop", stopMethod}};

using MethodMap = std::unordered_map<std::string_view, Method>;

const MethodMap& methodMap() {
  // Built once by static initialisation. emplace does not overwrite, so if a name appears in two
  // groups, the entry from the earlier group in Methods wins.
  static const MethodMap map = [] {
    MethodMap m;
    for (const Method& method : Service::Methods()) m.emplace(method.name, method);
    return m;
  }();
  return map;
}

}  // namespace

const std::vector<Method>& Service::Methods() {
  static const std::vector<Method> all = [] {
    std::vector<Method> v;
    for (const auto* group : {&ChainMethods(), &TxMethods(), &MiningMethods(), &IndexMethods(), &kStopMethods})
      v.insert(v.end(), group->begin(), group->end());
    return v;
  }();
  return all;
}

Service::Service(ServiceDeps deps) : deps_(std::move(deps)) {}

std::string Service::Handle(std::optional<std::string_view> body) {
  // With no body there is no id to echo, so the error goes out with a null id.
  if (!body) return WriteResponse(nullptr, newRPCError(errCodeParse, "failed to read request body"));
  std::optional<rpcRequest> req = ParseRequest(*body);
  if (!req) return WriteResponse(nullptr, newRPCError(errCodeParse, "failed to parse JSON"));
  return WriteResponse(req->ID, Dispatch(req->Method, req->Params));
}

Reply Service::Dispatch(std::string_view method, const json& params) {
  const MethodMap& map = methodMap();
  auto it = map.find(method);
  if (it == map.end()) return newRPCError(errCodeMethodNotFound, "method not found: " + std::string(method));
  try {
    return it->second.handler(*this, params);
  } catch (const std::exception& e) {
    // A library below threw (memory exhausted, say): the request fails, the
    // server does not.
    return newRPCError(errCodeInternal, std::string("internal error: ") + e.what());
  }
}

void Service::SetMiner(std::shared_ptr<MinerStatus> miner) {
  util::MutexLock lock(mu_);
  miner_ = std::move(miner);
}

std::shared_ptr<MinerStatus> Service::Miner() const {
  util::MutexLock lock(mu_);
  return miner_;
}

void Service::RequestStop() {
  if (stopRequested_.exchange(true)) return;  // one request at a time: later ones are dropped
  // requestStop may be empty; the flag is set anyway, so StopRequested still reports true.
  if (deps_.requestStop) deps_.requestStop();
}

}  // namespace qvan::rpc
