/*
 * Runs one zeridode-cli command over the streams it is given. Run parses the arguments, returns
 * early on help or a usage error, handles newkey and createpayment locally, and otherwise sends
 * each argument as a JSON parameter to the node, passing the call's output, error and status
 * through. createPayment reads the UTXO list, parses the amount and optional fee, builds the
 * signed transaction with the payment functions and prints it as hex.
 */
#include "cli/cli.h"

#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "cli/args.h"
#include "cli/payment.h"
#include "cli/rpc_client.h"

namespace qvan::cli {

namespace {

constexpr std::string_view kCreatePaymentUsage =
    "usage: zeridode-cli createpayment PRIVKEYHEX UTXOS DESTADDR AMOUNT_ATOMS [FEE_ATOMS]";

// UTXOS as given: inline JSON, @path, or - for standard input.
util::Result<std::string> readUTXOText(const std::string& arg, std::istream& in) {
  // "-" reads all of `in` up to end of file.
  if (arg == "-") return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // A lone "@" has no path after it and is taken as inline text.
  if (arg.size() > 1 && arg[0] == '@') {
    std::ifstream f(arg.substr(1), std::ios::binary);
    if (!f) return util::Errorf("utxos: cannot read {}", arg.substr(1));
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  }
  return arg;
}

int createPayment(const Options& o, std::istream& in, std::ostream& out, std::ostream& err) {
  // Four or five arguments: key, UTXOS, destination, amount and the optional fee.
  if (o.Args.size() < 4 || o.Args.size() > 5) {
    err << kCreatePaymentUsage << "\n";
    return ExitUsage;
  }
  auto fail = [&err](const util::Error& e) {
    err << "createpayment: " << e.message() << "\n";
    return ExitFailure;
  };
  PaymentRequest req;
  req.privKeyHex = o.Args[0];
  auto text = readUTXOText(o.Args[1], in);
  if (!text.ok()) return fail(text.error());
  auto utxos = ParseUTXOs(*text);
  if (!utxos.ok()) return fail(utxos.error());
  req.utxos = std::move(*utxos);
  req.destAddr = o.Args[2];
  auto amount = ParseAtoms(o.Args[3], "amount");
  if (!amount.ok()) return fail(amount.error());
  req.amount = *amount;
  // Without FEE_ATOMS the request's fee stays unset, and CreatePayment derives it from the
  // transaction's size.
  if (o.Args.size() == 5) {
    auto fee = ParseAtoms(o.Args[4], "fee");
    if (!fee.ok()) return fail(fee.error());
    req.fee = *fee;
  }
  auto tx = CreatePayment(o.Params, req);
  if (!tx.ok()) return fail(tx.error());
  out << util::Hex(tx->Serialize()) << "\n";
  return ExitOK;
}

}  // namespace

int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  ParsedArgs parsed = ParseArgs(args);
  switch (parsed.flags.status) {
    case config::FlagOutcome::Status::kOk:
      break;
    case config::FlagOutcome::Status::kHelp:
      out << parsed.flags.text;
      return ExitOK;
    case config::FlagOutcome::Status::kError:
      err << parsed.flags.text;
      return ExitUsage;
  }
  const Options& o = parsed.options;

  // The offline methods are checked first, so a node method of the same name cannot be called from
  // here.
  if (o.Method == "newkey") {
    if (!o.Args.empty()) {
      err << "usage: zeridode-cli newkey\n";
      return ExitUsage;
    }
    auto key = NewKey(o.Params);
    if (!key.ok()) {
      err << "newkey: " << key.error().message() << "\n";
      return ExitFailure;
    }
    out << FormatIndented(*key) << "\n";
    return ExitOK;
  }
  if (o.Method == "createpayment") return createPayment(o, in, out, err);

  // The parameters are always an array, empty when no ARG was given.
  nlohmann::json params = nlohmann::json::array();
  for (const std::string& a : o.Args) params.push_back(ArgToJSON(a));
  CallOutcome r = Call(CallTarget{o.RPCAddr, o.RPCUser, o.RPCPass}, o.Method, params);
  out << r.out;
  // The node's output is written as returned; an error line is added only when there is one.
  if (!r.err.empty()) err << r.err << "\n";
  return r.status;
}

}  // namespace qvan::cli
