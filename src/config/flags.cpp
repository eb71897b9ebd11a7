/*
 * Parses command-line options into variables that callers bind by pointer. The variant in each
 * Flag's target decides how its text is parsed (string, bool, int, int64 or duration), how its
 * kind is named and how its current value is printed in the usage text. ParseFlags renders the
 * usage before writing anything, then walks the arguments until the first non-option or "--",
 * writing each value straight into its target. The first bad option ends parsing with an error,
 * and options before it stay applied.
 */
#include "config/flags.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <type_traits>

#include "config/duration.h"
#include "config/quote.h"
#include "util/error.h"

namespace qvan::config {

namespace {

// These shared errors become the last part of ParseFlags' messages, such as "invalid value ... for
// flag -x: parse error".
const util::Error errParse = util::Error::New("parse error");
const util::Error errRange = util::Error::New("value out of range");

// Overloaded merges the per-type lambdas into one visitor for std::visit.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Only these twelve exact spellings are accepted, so "yes" and "TRUE " fail; `out` is left
// unchanged on failure.
util::Error parseBool(std::string_view s, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) {
      out = true;
      return {};
    }
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) {
      out = false;
      return {};
    }
  }
  return errParse;
}

// A decimal integer with an optional sign, in the range of T.
template <typename T>
util::Error parseInt(std::string_view s, T& out) {
  // from_chars accepts a leading "-" but not "+", so one "+" is stripped first. "+-5" is rejected
  // explicitly, because otherwise from_chars would read -5. Example: "+42" gives 42.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return errParse;
  }
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // A value beyond T's range, such as "3000000000" for int, reports out of range rather than a
  // parse error.
  if (ec == std::errc::result_out_of_range) return errRange;
  // Trailing characters or spaces fail, so "12abc" is a parse error, and `out` changes only on
  // success.
  if (ec != std::errc() || end != s.data() + s.size()) return errParse;
  out = v;
  return {};
}

// Assigning a string never fails, even an empty one. ParseDuration's detailed message is replaced
// by the generic parse error.
util::Error setValue(const FlagTarget& target, std::string_view value) {
  return std::visit(Overloaded{
                        [&](std::string* p) {
                          p->assign(value);
                          return util::Error();
                        },
                        [&](bool* p) { return parseBool(value, *p); },
                        [&](int* p) { return parseInt(value, *p); },
                        [&](int64_t* p) { return parseInt(value, *p); },
                        [&](std::chrono::nanoseconds* p) {
                          auto d = ParseDuration(value);
                          if (!d.ok()) return errParse;
                          *p = *d;
                          return util::Error();
                        },
                    },
                    target);
}

std::string_view kindName(const FlagTarget& target) {
  return std::visit(Overloaded{
                        [](std::string*) { return std::string_view("string"); },
                        [](bool*) { return std::string_view("bool"); },
                        [](int*) { return std::string_view("int"); },
                        [](int64_t*) { return std::string_view("int64"); },
                        [](std::chrono::nanoseconds*) { return std::string_view("duration"); },
                    },
                    target);
}

std::string valueText(const FlagTarget& target) {
  return std::visit(Overloaded{
                        [](std::string* p) { return Quote(*p); },
                        [](bool* p) { return std::string(*p ? "true" : "false"); },
                        [](int* p) { return std::to_string(*p); },
                        [](int64_t* p) { return std::to_string(*p); },
                        [](std::chrono::nanoseconds* p) { return FormatDuration(*p); },
                    },
                    target);
}

// Linear search; when two flags share a name, the first one wins.
const Flag* find(std::span<const Flag> flags, std::string_view name) {
  for (const Flag& f : flags)
    if (f.name == name) return &f;
  return nullptr;
}

}  // namespace

std::string FlagUsage(std::span<const Flag> flags, std::string_view program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const Flag& f : flags)
    out += fmt::format("  -{} {}\n      {} (default {})\n", f.name, kindName(f.target), f.help, valueText(f.target));
  return out;
}

FlagOutcome ParseFlags(std::span<const Flag> flags, std::span<const std::string> args, std::string_view program) {
  // Rendered before any target changes, so the defaults are shown even in an error's text.
  const std::string usage = FlagUsage(flags, program);  // before any value changes
  auto fail = [&](std::string error) {
    std::string text = error + "\n" + usage;
    return FlagOutcome{FlagOutcome::Status::kError, std::move(error), std::move(text)};
  };

  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" or any word without a dash ends option parsing; the remaining arguments are not
    // returned.
    if (arg.size() < 2 || arg[0] != '-') break;  // first argument that is not an option
    // One or two dashes mean the same thing, so "-mine" and "--mine" are equivalent.
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (arg == "--") break;
    std::string_view name = arg.substr(dashes);
    // "---x", "-=x" and "--=x" are rejected.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(fmt::format("bad flag syntax: {}", arg));

    std::string_view value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }

    const Flag* flag = find(flags, name);
    if (flag == nullptr) {
      // -h and -help ask for help only while no flag of that name is defined.
      if (name == "h" || name == "help") return FlagOutcome{FlagOutcome::Status::kHelp, "", usage};
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }

    // A bool flag never takes the next argument, so "-mine false" sets true and then stops at
    // "false" as the first non-option.
    if (std::holds_alternative<bool*>(flag->target)) {
      if (!has_value) value = "true";
      if (auto err = setValue(flag->target, value))
        return fail(fmt::format("invalid boolean value {} for -{}: {}", Quote(value), name, err));
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      // The next argument is taken even when it starts with "-", so "-data-dir -x" sets the
      // directory to "-x".
      value = args[++i];
    }
    if (auto err = setValue(flag->target, value))
      return fail(fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, err));
  }
  return FlagOutcome{};
}

}  // namespace qvan::config
