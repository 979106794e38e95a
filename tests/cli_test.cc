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
  EXPECT_EQ(usage_text().size(), 267u);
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

TEST(CommandLine, BadValuesGiveTheirMessageAndStatus) {
  const rejection cases[] = {
      {{"-s", "WARNING", "true"}, 4, "tavrun: unrecognized syslog priority\n"},
      {{"-l", "nope", "true"}, 5, "tavrun: unrecognized syslog facility\n"},
      {{"-m", "4", "true"}, 6, "tavrun: unrecognized listening mask\n"},
      {{"-m", "-1", "true"}, 6, "tavrun: unrecognized listening mask\n"},
      {{"-m", "x", "true"}, 6, "tavrun: unrecognized listening mask\n"},
      {{"-m", "4294967296", "true"}, 6, "tavrun: unrecognized listening mask\n"},
      {{"-R", "0", "true"}, 6, "tavrun: invalid restart delay\n"},
      {{"-R", "-5", "true"}, 6, "tavrun: invalid restart delay\n"},
      {{"-R", "abc", "true"}, 6, "tavrun: invalid restart delay\n"},
      {{"-R", "08", "true"}, 6, "tavrun: invalid restart delay\n"},
      {{"-R", "4294967297", "true"}, 6, "tavrun: invalid restart delay\n"},
      {{"-R", "", "true"}, 6, "tavrun: invalid restart delay\n"},
      {{"-s", "bogus", "-m", "9", "true"}, 4, "tavrun: unrecognized syslog priority\n"},
      {{"-R", "0", "-s", "bogus", "true"}, 6, "tavrun: invalid restart delay\n"},
  };
  scratch s;
  for (const rejection &c : cases) {
    invocation inv = s.run(c.args);
    std::string shown;
    for (const std::string &a : c.args) shown += "'" + a + "' ";
    EXPECT_EQ(exit_code(inv), c.status) << shown;
    EXPECT_EQ(inv.err, c.err) << shown;
    EXPECT_EQ(inv.out, "") << shown;
  }
}

TEST(CommandLine, HostileArgumentsNeverCrash) {
  scratch s;
  std::string huge(100000, '9');
  std::string long_word(100000, 'x');
  const rejection cases[] = {
      {{"-R", huge, "true"}, 6, "tavrun: invalid restart delay\n"},
      {{"-m", huge, "true"}, 6, "tavrun: unrecognized listening mask\n"},
      {{"-s", long_word, "true"}, 4, "tavrun: unrecognized syslog priority\n"},
      {{"-l", "\xff\xfe\x80", "true"}, 5, "tavrun: unrecognized syslog facility\n"},
      {{"-s", "", "true"}, 4, "tavrun: unrecognized syslog priority\n"},
  };
  for (const rejection &c : cases) {
    invocation inv = s.run(c.args);
    EXPECT_EQ(exit_code(inv), c.status);
    EXPECT_EQ(inv.err, c.err);
  }
}

}  // namespace
