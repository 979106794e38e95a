// The command line as a user meets it: exact bytes, messages and statuses.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "harness.h"

namespace {

int exit_code(const invocation &inv) {
  return ::exit_code(inv.status);
}

TEST(CommandLine, UsageIsExactlyTheTextOnStandardErrorWithStatus1) {
  scratch s;
  EXPECT_EQ(usage_text().size(), 268u);
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{}, {"-S"}, {"-cf", "--"}, {"-T", "tag"}}) {
    invocation inv = s.run(args);
    EXPECT_EQ(exit_code(inv), 1);
    EXPECT_EQ(inv.err, usage_text());
    EXPECT_EQ(inv.out, "");
  }
}

TEST(CommandLine, UnknownOptionOrMissingArgumentNamesTheProgramThenUsage) {
  scratch s;
  invocation bad = s.run({"-x", "true"});
  EXPECT_EQ(exit_code(bad), 1);
  EXPECT_EQ(bad.err, "tavrun: invalid option -- 'x'\n" + usage_text());
  invocation missing = s.run({"-p"});
  EXPECT_EQ(exit_code(missing), 1);
  EXPECT_EQ(missing.err, "tavrun: option requires an argument -- 'p'\n" + usage_text());
}

struct rejection {
  std::vector<std::string> args;
  int status;
  const char *err;
};

// One row per message as the user sees it, with values no parser should
// choke on; the edge cases of each number are the parser's table.
TEST(CommandLine, BadValuesGiveTheirMessageAndStatus) {
  std::string huge(100000, '9');
  const rejection cases[] = {
      {{"-s", std::string(100000, 'x'), "true"}, 4, "tavrun: unrecognized syslog priority\n"},
      {{"-l", "\xff\xfe\x80", "true"}, 5, "tavrun: unrecognized syslog facility\n"},
      {{"-m", huge, "true"}, 6, "tavrun: unrecognized listening mask\n"},
      {{"-R", huge, "true"}, 6, "tavrun: invalid restart delay\n"},
  };
  scratch s;
  for (const rejection &c : cases) {
    invocation inv = s.run(c.args);
    std::string shown = c.args[0] + " " + c.args[1].substr(0, 10);
    EXPECT_EQ(exit_code(inv), c.status) << shown;
    EXPECT_EQ(inv.err, c.err) << shown;
    EXPECT_EQ(inv.out, "") << shown;
  }
}

}  // namespace
