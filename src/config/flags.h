// The command-line option parser. Options come from one table; each entry
// names the option, its help text and the variable it sets, whose type is
// the option's kind (text, boolean, integer, 64-bit integer, duration).
//
// Syntax: -name or --name; a value either after "=" or as the next
// argument; a boolean is switched on by its bare name and takes a value
// only after "=" (1, t, T, TRUE, true, True and 0, f, F, FALSE, false,
// False). Integers are decimal with an optional sign. Durations are read by
// ParseDuration. Parsing stops at the first argument that is not an option
// ("-" alone counts as one that is not) or after a lone "--"; the rest is
// ignored. -h, -help (and --h, --help) ask for the option list.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace qvan::config {

// The variable an option sets.
using FlagTarget = std::variant<std::string*, bool*, int*, int64_t*, std::chrono::nanoseconds*>;

struct Flag {
  std::string_view name;  // without dashes
  std::string_view help;
  FlagTarget target;
};

// What the parser decided.
struct FlagOutcome {
  enum class Status {
    kOk,    // every option was read
    kHelp,  // -h or -help: print `text` (the option list) and end with status 0
    kError  // bad option or value: print `text` to standard error and end with status 2
  };
  Status status = Status::kOk;
  // kError: the error line, in the words of the usual flag parser:
  //   "flag provided but not defined: -x"
  //   "flag needs an argument: -network"
  //   "invalid value \"abc\" for flag -max-peers: parse error" (or "value out of range")
  //   "invalid boolean value \"x\" for -mine: parse error"
  //   "bad flag syntax: ---x"
  std::string error;
  // kHelp: the usage; kError: the error line followed by the usage.
  std::string text;

  // 0 for kOk and kHelp, 2 for kError.
  int ExitCode() const { return status == Status::kError ? 2 : 0; }
};

// Parses `args` (program name excluded) into the table's variables. The
// values the variables hold on entry are the defaults shown in the usage.
// On kHelp and kError some variables may already have been set.
FlagOutcome ParseFlags(std::span<const Flag> flags, std::span<const std::string> args, std::string_view program);

// "Usage of <program>:" and, per option in table order, "  -name kind"
// (kind: string, bool, int, int64 or duration) and an indented line with
// the help text and "(default <current value>)"; text defaults are quoted,
// durations formatted by FormatDuration.
std::string FlagUsage(std::span<const Flag> flags, std::string_view program);

}  // namespace qvan::config
