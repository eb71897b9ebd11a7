/*
 * Tests ParseFlags, which reads command-line arguments into typed variables through Flag entries
 * that each hold a name, a help text and a pointer. Every test goes through parse(), which builds
 * a fresh Vars and points one Flag of each kind at it. The tests then compare the whole struct
 * with the expected one and check the FlagOutcome status and exit code. For errors and help they
 * also check the exact text, which ends in a usage listing built from the variables' defaults.
 */
#include "config/flags.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace qvan::config {
namespace {

using namespace std::chrono_literals;
using Status = FlagOutcome::Status;

// One variable of every kind, with non-zero defaults.
struct Vars {
  std::string str = "def";
  bool on = false;
  // Errors looks for "(default 7)" in every usage text, so changing this default breaks that
  // check.
  int n = 7;
  int64_t big = 1;
  // The help listing prints this default as 5m0s.
  std::chrono::nanoseconds wait = 5min;
  // The defaulted comparison checks every field, so one check also proves that no other variable
  // was touched.
  friend bool operator==(const Vars&, const Vars&) = default;
};

struct Parsed {
  FlagOutcome outcome;
  Vars vars;
};

// The Flag array is local, so its pointers into p.vars are only used inside ParseFlags. The help
// text lists the options in this array's order.
Parsed parse(const std::vector<std::string>& args) {
  Parsed p;
  const Flag flags[] = {
      {"str", "A text", &p.vars.str},     {"on", "A switch", &p.vars.on},        {"n", "A count", &p.vars.n},
      {"big", "A wide count", &p.vars.big}, {"wait", "A pause", &p.vars.wait},
  };
  // "prog" is the name printed in the "Usage of prog:" line.
  p.outcome = ParseFlags(flags, args, "prog");
  return p;
}

// Brackets each argument so that empty or space-holding ones show in failure messages; for
// example, {"-n", ""} prints as [-n][].
std::string join(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "]";
  return s;
}

// Every case here must give kOk and exit code 0, and leave exactly the listed variables changed.
TEST(FlagsTest, Syntax) {
  const struct {
    std::vector<std::string> args;
    Vars want;
  } cases[] = {
      {{}, {}},
      {{"-str", "x"}, {.str = "x"}},
      {{"--str", "x"}, {.str = "x"}},
      {{"-str=x"}, {.str = "x"}},
      {{"--str=a=b"}, {.str = "a=b"}},
      {{"-str="}, {.str = ""}},
      {{"-str", "-on"}, {.str = "-on"}},  // the next argument is the value, whatever it looks like
      {{"-on"}, {.on = true}},
      {{"--on", "-n", "3"}, {.on = true, .n = 3}},
      {{"-on", "false", "-n", "3"}, {.on = true}},  // a boolean takes no separate value; "false" ends parsing
      {{"-n", "42"}, {.n = 42}},
      {{"-n=-3"}, {.n = -3}},
      {{"-n", "+5"}, {.n = 5}},
      {{"-n", "010"}, {.n = 10}},  // decimal, not octal
      {{"-n", "1", "-n", "2"}, {.n = 2}},
      {{"-big", "9223372036854775807"}, {.big = 9223372036854775807}},
      {{"-big", "-9223372036854775808"}, {.big = std::numeric_limits<int64_t>::min()}},
      {{"-wait", "1h30m"}, {.wait = 90min}},
      {{"-wait=0"}, {.wait = 0s}},
      {{"x", "-n", "1"}, {}},   // stops at the first non-option
      {{"-", "-n", "1"}, {}},   // "-" alone is not an option
      {{"--", "-n", "1"}, {}},  // a lone "--" ends the options
      {{"-n", "1", "--", "-n", "2"}, {.n = 1}},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    EXPECT_EQ(p.outcome.status, Status::kOk) << join(c.args) << ": " << p.outcome.error;
    EXPECT_EQ(p.outcome.ExitCode(), 0);
    EXPECT_TRUE(p.vars == c.want) << join(c.args);
  }
}

// Each spelling is tried with the variable starting both false and true, so a parser that leaves
// it untouched still fails one of the two runs.
TEST(FlagsTest, Booleans) {
  const struct {
    const char* value;
    bool want;
  } cases[] = {
      {"1", true},  {"t", true},  {"T", true},  {"TRUE", true},   {"true", true},   {"True", true},
      {"0", false}, {"f", false}, {"F", false}, {"FALSE", false}, {"false", false}, {"False", false},
  };
  for (const auto& c : cases) {
    for (bool start : {false, true}) {
      Parsed p;
      p.vars.on = start;
      const Flag flags[] = {{"on", "A switch", &p.vars.on}};
      // Only the -on=value form is used, because a separate argument after a boolean ends parsing,
      // as Syntax shows.
      std::vector<std::string> args = {std::string("-on=") + c.value};
      EXPECT_EQ(ParseFlags(flags, args, "prog").status, Status::kOk) << c.value;
      EXPECT_EQ(p.vars.on, c.want) << c.value;
    }
  }
}

// Every case must give kError, exit code 2, the exact message, and a text that starts with that
// message and the usage header.
TEST(FlagsTest, Errors) {
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-n", "1", "-x"}, "flag provided but not defined: -x"},
      {{"-str"}, "flag needs an argument: -str"},
      {{"-n"}, "flag needs an argument: -n"},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n", ""}, "invalid value \"\" for flag -n: parse error"},
      {{"-n", "0x10"}, "invalid value \"0x10\" for flag -n: parse error"},
      {{"-n", "1e3"}, "invalid value \"1e3\" for flag -n: parse error"},
      {{"-n", " 1"}, "invalid value \" 1\" for flag -n: parse error"},
      {{"-n", "+-1"}, "invalid value \"+-1\" for flag -n: parse error"},
      {{"-n", "2147483648"}, "invalid value \"2147483648\" for flag -n: value out of range"},
      {{"-big", "9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -big: value out of range"},
      {{"-wait", "5"}, "invalid value \"5\" for flag -wait: parse error"},
      {{"-wait", "5x"}, "invalid value \"5x\" for flag -wait: parse error"},
      {{"-on=yes"}, "invalid boolean value \"yes\" for -on: parse error"},
      {{"-on="}, "invalid boolean value \"\" for -on: parse error"},
      {{"---n"}, "bad flag syntax: ---n"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"--=1"}, "bad flag syntax: --=1"},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    EXPECT_EQ(p.outcome.status, Status::kError) << join(c.args);
    EXPECT_EQ(p.outcome.ExitCode(), 2);
    EXPECT_EQ(p.outcome.error, c.error);
    // The error line, then the option list with the defaults as they were.
    EXPECT_EQ(p.outcome.text.rfind(std::string(c.error) + "\nUsage of prog:\n", 0), 0u) << p.outcome.text;
    // The default still shows as 7 even for "-n 1 -x", where n was set before the error.
    EXPECT_NE(p.outcome.text.find("(default 7)"), std::string::npos);
  }
}

// With one or two dashes, -h and -help give kHelp and exit code 0, even after other options or
// with a value attached as in "-h=x".
TEST(FlagsTest, HelpListsEveryOptionWithKindAndDefault) {
  for (std::vector<std::string> args : {std::vector<std::string>{"-h"}, {"--h"}, {"-help"}, {"--help"},
                                        {"-n", "9", "-help"}, {"-h=x"}}) {
    Parsed p = parse(args);
    EXPECT_EQ(p.outcome.status, Status::kHelp) << join(args);
    EXPECT_EQ(p.outcome.ExitCode(), 0);
    // Each option takes two lines: the name and kind indented two spaces, then the help text
    // indented six with its default. Strings are quoted and durations are written like 5m0s.
    EXPECT_EQ(p.outcome.text,
              "Usage of prog:\n"
              "  -str string\n"
              "      A text (default \"def\")\n"
              "  -on bool\n"
              "      A switch (default false)\n"
              "  -n int\n"
              "      A count (default 7)\n"
              "  -big int64\n"
              "      A wide count (default 1)\n"
              "  -wait duration\n"
              "      A pause (default 5m0s)\n")
        << join(args);
  }
}

}  // namespace
}  // namespace qvan::config
