// The command line as a user meets it: exact bytes, messages and statuses.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <set>
#include <sstream>

#include "harness.h"

namespace {

int exit_code(const invocation &inv) {
  return ::exit_code(inv.status);
}

// The usage text, exactly: on standard error with status 1 for a command
// line that cannot run (after getopt's own word on a bad option); asked
// for, with a line for each option, on standard output with status 0, as
// is the version, unless it cannot be written there. One row per
// message for a bad value, with values no parser should choke on; the
// edge cases of each number are the parser's table.
TEST(CommandLine, UsageAndVersionExactlyWhereAndWithTheStatusExpected) {
  struct row {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const std::string usage = usage_text(), huge(100000, '9');
  const row rows[] = {
      {{"-s", std::string(100000, 'x'), "true"}, 4, "", "tavrun: unrecognized syslog priority\n"},
      {{"-l", "\xff\xfe\x80", "true"}, 5, "", "tavrun: unrecognized syslog facility\n"},
      {{"-m", huge, "true"}, 6, "", "tavrun: unrecognized listening mask\n"},
      {{"-R", huge, "true"}, 6, "", "tavrun: invalid restart delay\n"},
      {{}, 1, "", usage},
      {{"-S"}, 1, "", usage},
      {{"-cf", "--"}, 1, "", usage},
      {{"-T", "tag"}, 1, "", usage},
      {{"-x", "true"}, 1, "", "tavrun: invalid option -- 'x'\n" + usage},
      {{"-V"}, 1, "", "tavrun: invalid option -- 'V'\n" + usage},
      {{"-p"}, 1, "", "tavrun: option requires an argument -- 'p'\n" + usage},
      {{"--version"}, 0, "tavrun " TAVRUN_VERSION "\n", ""},
  };
  scratch s;
  EXPECT_EQ(usage.size(), 346u);
  for (const row &r : rows) {
    invocation inv = s.run(r.args);
    std::string shown = r.args.empty() ? "(none)" : r.args[0].substr(0, 10);
    EXPECT_EQ(exit_code(inv), r.status) << shown;
    EXPECT_EQ(inv.out, r.out) << shown;
    EXPECT_EQ(inv.err, r.err) << shown;
  }
  // The help: the usage text, then a line for each of its options, "  -X".
  invocation help = s.run({"-h"}), also = s.run({"-f", "--help", "true"});
  EXPECT_EQ(exit_code(help), 0);
  EXPECT_EQ(help.out, also.out);
  EXPECT_EQ(help.out.compare(0, usage.size(), usage), 0) << help.out;
  std::set<char> letters = {'h'}, described;  // -h itself, too
  std::string words = usage.substr(0, usage.rfind("command"));
  for (size_t at = words.find('-'); at != std::string::npos; at = words.find('-', at + 1))
    for (size_t i = at + 1; i < words.size() && isalpha((unsigned char)words[i]); i++)
      letters.insert(words[i]);
  std::istringstream lines(help.out.substr(usage.size()));
  for (std::string line; std::getline(lines, line);)
    if (line.compare(0, 3, "  -") == 0) described.insert(line[3]);
  EXPECT_EQ(described, letters);
  // Asked-for text that could not be written is a failure.
  for (const char *asked : {"-h", "--version"}) {
    int status = run_shell(tavrun_bin() + " " + asked + " >/dev/full 2>" + s.path("err"));
    EXPECT_EQ(::exit_code(status), 1) << asked;
    EXPECT_EQ(read_file(s.path("err")), "tavrun: write error: No space left on device\n") << asked;
  }
}

}  // namespace
