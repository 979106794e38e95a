// The command line, in-process: options, keywords, numbers, statuses.
#include <gtest/gtest.h>
#include <stdio.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "tavrun.h"

namespace {

// One parse's result, its config and the argv storage that the config points into, kept together
// so they live as long as each other.
struct parsed {
  parse_result result;
  run_config cfg;
  std::vector<char *> argv;  // keeps the pointers cfg refers to alive
};

// The argument strings are literals: they outlive every parse.
parsed parse(std::initializer_list<const char *> words) {
  // Returned by value, p is elided or moved; a moved vector keeps its buffer, so the pointers in
  // cfg stay valid.
  parsed p;
  for (const char *w : words) p.argv.push_back(const_cast<char *>(w));
  // A null entry ends the array as in a real argv; argc counts the words only.
  p.argv.push_back(nullptr);
  // opterr is getopt's global: at zero, getopt prints no message of its own for a bad option, and
  // the test checks the returned message instead.
  opterr = 0;
  p.result = parse_args((int)words.size(), p.argv.data(), &p.cfg);
  return p;
}

TEST(Parser, DefaultsWithACommandOnly) {
  parsed p = parse({"tavrun", "app", "arg"});
  ASSERT_EQ(p.result.status, ST_OK);
  const run_config &c = p.cfg;
  EXPECT_TRUE(c.keep_cwd);
  EXPECT_TRUE(c.keep_stdio);
  EXPECT_FALSE(c.use_syslog);
  EXPECT_EQ(c.child_pidfile, nullptr);
  EXPECT_EQ(c.supervisor_pidfile, nullptr);
  EXPECT_EQ(c.restart_delay_secs, 0);
  EXPECT_EQ(c.user, nullptr);
  EXPECT_EQ(c.output_file, nullptr);
  // 24 is LOG_DAEMON (3 shifted left by 3) and 5 is LOG_NOTICE in syslog.h.
  EXPECT_EQ(c.syslog_facility, 24);
  EXPECT_EQ(c.syslog_priority, 5);
  EXPECT_STREQ(c.syslog_tag, "tavrun");
  EXPECT_EQ(c.output_mask, 3);
  // command points into argv itself, not at a copy, and the title is that same first command word.
  EXPECT_EQ(c.command, p.argv.data() + 1);
  EXPECT_EQ(c.title, p.argv[1]);
}

TEST(Parser, EveryOptionSetsItsField) {
  parsed p = parse({"tavrun", "-c", "-f",  "-F", "-H",  "-p", "c.pid", "-P", "s.pid", "-u",
                    "nobody", "-o", "out", "-t", "ttl", "-m", "1",     "-R", "7",     "app"});
  ASSERT_EQ(p.result.status, ST_OK);
  EXPECT_TRUE(p.cfg.foreground);
  EXPECT_TRUE(p.cfg.reopen_on_hup);
  EXPECT_FALSE(p.cfg.keep_cwd);
  EXPECT_FALSE(p.cfg.keep_stdio);
  EXPECT_FALSE(p.cfg.use_syslog);
  EXPECT_STREQ(p.cfg.child_pidfile, "c.pid");
  EXPECT_STREQ(p.cfg.supervisor_pidfile, "s.pid");
  EXPECT_STREQ(p.cfg.user, "nobody");
  EXPECT_STREQ(p.cfg.output_file, "out");
  EXPECT_STREQ(p.cfg.title, "ttl");
  EXPECT_EQ(p.cfg.output_mask, 1);
  EXPECT_EQ(p.cfg.restart_delay_secs, 7);
  EXPECT_STREQ(p.cfg.command[0], "app");
}

TEST(Parser, GroupedAttachedAndSeparateArguments) {
  // -c, -f, -r and -S grouped in one word; -r alone gives a one second delay; -p takes its
  // argument attached.
  parsed p = parse({"tavrun", "-cfrS", "-pc.pid", "-m", "2", "app"});
  ASSERT_EQ(p.result.status, ST_OK);
  EXPECT_FALSE(p.cfg.keep_cwd);
  EXPECT_FALSE(p.cfg.keep_stdio);
  EXPECT_TRUE(p.cfg.use_syslog);
  EXPECT_EQ(p.cfg.restart_delay_secs, 1);
  EXPECT_STREQ(p.cfg.child_pidfile, "c.pid");
  EXPECT_EQ(p.cfg.output_mask, 2);
}

TEST(Parser, CommandStartsAtFirstNonOptionAndKeepsLaterDashes) {
  // Options end at the first non-option, so -f, -- and -c after "app" are command words:
  // keep_stdio and keep_cwd stay true.
  parsed p = parse({"tavrun", "-S", "app", "-f", "--", "-c"});
  ASSERT_EQ(p.result.status, ST_OK);
  EXPECT_TRUE(p.cfg.keep_stdio);
  EXPECT_TRUE(p.cfg.keep_cwd);
  ASSERT_STREQ(p.cfg.command[0], "app");
  EXPECT_STREQ(p.cfg.command[1], "-f");
  EXPECT_STREQ(p.cfg.command[2], "--");
  EXPECT_STREQ(p.cfg.command[3], "-c");
  EXPECT_EQ(p.cfg.command[4], nullptr);
}

TEST(Parser, DoubleDashIsDroppedAndALoneDashIsTheCommand) {
  // -- ends the options and is dropped, so "-app" becomes the command and title even though it
  // starts with a dash.
  parsed p = parse({"tavrun", "-f", "--", "-app", "x"});
  ASSERT_EQ(p.result.status, ST_OK);
  EXPECT_FALSE(p.cfg.keep_stdio);
  EXPECT_STREQ(p.cfg.command[0], "-app");
  EXPECT_STREQ(p.cfg.title, "-app");

  // A lone dash is not an option, so it is taken as the command word.
  parsed q = parse({"tavrun", "-", "x"});
  ASSERT_EQ(q.result.status, ST_OK);
  EXPECT_STREQ(q.cfg.command[0], "-");
}

TEST(Parser, LaterOccurrenceWins) {
  // -r sets the delay to 1 and overrides an earlier -R 30; in the other order -R's 30 stands.
  EXPECT_EQ(parse({"tavrun", "-R", "30", "-r", "a"}).cfg.restart_delay_secs, 1);
  EXPECT_EQ(parse({"tavrun", "-r", "-R", "30", "a"}).cfg.restart_delay_secs, 30);
  EXPECT_STREQ(parse({"tavrun", "-o", "x", "-o", "y", "a"}).cfg.output_file, "y");
}

TEST(Parser, TitleDefaultsToTheCommandWordAsWritten) {
  EXPECT_STREQ(parse({"tavrun", "/usr/bin/env", "x"}).cfg.title, "/usr/bin/env");
  // An empty -t is kept as an empty title, not replaced by the command word.
  parsed empty = parse({"tavrun", "-t", "", "app"});
  EXPECT_STREQ(empty.cfg.title, "");
}

TEST(Parser, SyslogOptionsSwitchSyslogOn) {
  for (const char *opt : {"-S", "-T", "-s", "-l"}) {
    // Each option gets an argument it accepts; -S takes none.
    const char *arg = opt[1] == 'T' ? "tag" : opt[1] == 's' ? "err" : "local3";
    parsed p = opt[1] == 'S' ? parse({"tavrun", opt, "a"}) : parse({"tavrun", opt, arg, "a"});
    ASSERT_EQ(p.result.status, ST_OK) << opt;
    EXPECT_TRUE(p.cfg.use_syslog) << opt;
  }
  parsed t = parse({"tavrun", "-T", "mytag", "a"});
  EXPECT_STREQ(t.cfg.syslog_tag, "mytag");
  // -T alone leaves facility and priority at their defaults.
  EXPECT_EQ(t.cfg.syslog_facility, 24);
  EXPECT_EQ(t.cfg.syslog_priority, 5);
}

struct keyword_case {
  const char *keyword;
  int code;
};

TEST(Parser, PriorityKeywords) {
  // The aliases share codes: error and err are 3, warning and warn are 4, panic and emerg are 0.
  const keyword_case cases[] = {{"alert", 1},  {"crit", 2},  {"debug", 7}, {"emerg", 0},
                                {"err", 3},    {"error", 3}, {"info", 6},  {"none", 16},
                                {"notice", 5}, {"panic", 0}, {"warn", 4},  {"warning", 4}};
  for (const keyword_case &k : cases) {
    parsed p = parse({"tavrun", "-s", k.keyword, "a"});
    ASSERT_EQ(p.result.status, ST_OK) << k.keyword;
    EXPECT_EQ(p.cfg.syslog_priority, k.code) << k.keyword;
  }
}

TEST(Parser, FacilityKeywordsAreNumberTimesEight) {
  const char *names[] = {"kern", "user", "mail",     "daemon", "auth", "syslog",   "lpr",    "news",
                         "uucp", "cron", "authpriv", "ftp",    "ntp",  "security", "console"};
  // Each facility is its index shifted left three bits: cron, index 9, gives 72.
  for (int number = 0; number < 15; number++)
    EXPECT_EQ(find_syslog_code(names[number], facility_table), number * 8) << names[number];
  for (int n = 0; n < 8; n++) {
    char local[] = "local0";
    local[5] = (char)('0' + n);
    // local0 to local7 are 16 to 23 times eight: local3 gives 19 * 8 = 152.
    EXPECT_EQ(find_syslog_code(local, facility_table), (16 + n) * 8) << local;
  }
  // mark is 24 * 8.
  EXPECT_EQ(find_syslog_code("mark", facility_table), 192);
}

TEST(Parser, KeywordLookupIsExactAndCaseSensitive) {
  // The match is exact: no prefix, no longer word, no case folding, and the empty string is not
  // found; each miss returns -1.
  EXPECT_EQ(find_syslog_code("WARNING", priority_table), -1);
  EXPECT_EQ(find_syslog_code("war", priority_table), -1);
  EXPECT_EQ(find_syslog_code("warnings", priority_table), -1);
  EXPECT_EQ(find_syslog_code("", facility_table), -1);
  EXPECT_EQ(find_syslog_code("Daemon", facility_table), -1);
}

// Every number an option takes, with the field it fills and its message.
// -R: base 0, trailing text ignored; -m: base 10, the same. -B, -n and -k
// take decimal digits and nothing else. -B and -n restart, after -r's
// delay unless -R gave one, and -B may not be shorter than it, wherever
// -R stands.
TEST(Parser, NumbersFillTheirFieldsOrFailWithTheirMessage) {
  using field = int32_t run_config::*;
  // Pointers to member let one table check different int32_t fields of run_config.
  const field R = &run_config::restart_delay_secs, m = &run_config::output_mask,
              B = &run_config::backoff_max_secs, n = &run_config::restart_limit,
              k = &run_config::stop_timeout_secs;
  struct row {
    std::vector<const char *> words;
    const char *message;  // nullptr: accepted, and f holds value
    field f = nullptr;
    int32_t value = 0;
  };
  const char *delay = "invalid restart delay", *mask = "unrecognized listening mask";
  const char *backoff = "invalid backoff limit", *limit = "invalid restart limit";
  const char *timeout = "invalid stop timeout";
  // "0x10" reads as hex 16 and "010" as octal 8 under base 0; "5s" and "-m 3x" stop at the letter;
  // "-m 0x1" in base 10 reads only the 0; "-B 4" alone leaves -r's delay of 1; "-B 4 -R 5" fails
  // because 4 is shorter than 5, though -R comes last.
  const row rows[] = {
      {{"-R", "5"}, nullptr, R, 5},
      {{"-R", "0x10"}, nullptr, R, 16},
      {{"-R", "010"}, nullptr, R, 8},
      {{"-R", "5s"}, nullptr, R, 5},
      {{"-R", " 9"}, nullptr, R, 9},
      {{"-R", "2147483647"}, nullptr, R, 2147483647},
      {{"-m", "0"}, nullptr, m, 0},
      {{"-m", "3"}, nullptr, m, 3},
      {{"-m", "3x"}, nullptr, m, 3},
      {{"-m", "03"}, nullptr, m, 3},
      {{"-m", "0x1"}, nullptr, m, 0},
      {{"-k", "0"}, nullptr, k, 0},
      {{"-k", "2147483647"}, nullptr, k, 2147483647},
      {{"-B", "4"}, nullptr, R, 1},
      {{"-B", "5", "-R", "5"}, nullptr, B, 5},
      {{"-n", "3", "-R", "7"}, nullptr, R, 7},
      {{"-n", "3"}, nullptr, n, 3},
      {{"-B", "4", "-R", "5"}, backoff},
  };
  const struct {
    const char *option;
    std::vector<const char *> texts;
    const char *message;
  } refused[] = {
      {"-R",
       {"0", "-5", "abc", "08", "", "0x", "2147483648", "4294967297", "99999999999999999999999",
        "-4294967295"},
       delay},
      {"-m", {"4", "-1", "x", "", "4294967296", "4294967297"}, mask},
      {"-k", {"5s", "-1", "0x10", "2147483648"}, timeout},
      {"-B", {"0"}, backoff},
      {"-n", {"0", " 3", ""}, limit},
  };
  // The accepted rows and the refused texts go into one list; refused rows carry no field to
  // check.
  std::vector<row> all(std::begin(rows), std::end(rows));
  for (const auto &r : refused)
    for (const char *text : r.texts) all.push_back({{r.option, text}, r.message});
  for (const row &r : all) {
    std::vector<char *> argv = {const_cast<char *>("tavrun")};
    for (const char *w : r.words) argv.push_back(const_cast<char *>(w));
    // Every case ends with the command "a", so a missing command never decides the outcome.
    argv.push_back(const_cast<char *>("a"));
    argv.push_back(nullptr);
    run_config cfg;
    opterr = 0;
    parse_result result = parse_args((int)argv.size() - 1, argv.data(), &cfg);
    // Every row has at least an option and its text, so words[1] always exists.
    std::string shown = std::string(r.words[0]) + " '" + r.words[1] + "'";
    EXPECT_EQ(result.status, r.message == nullptr ? ST_OK : ST_NUMBER) << shown;
    if (r.message != nullptr) {
      EXPECT_STREQ(result.message, r.message) << shown;
    } else {
      EXPECT_EQ(cfg.*r.f, r.value) << shown;
    }
  }
}

struct failure_case {
  std::vector<const char *> words;
  int status;
  const char *message;  // nullptr: the usage text
};

TEST(Parser, FailuresAndTheFirstBadOptionDecides) {
  // The first bad option decides: "-s bogus" before "-m 9" reports the priority, the other order
  // reports the mask, and "-x" before "-R 0" gives the usage failure; "-l bogus" with no command
  // still reports the facility, so a bad keyword is reported before a missing command.
  const failure_case cases[] = {
      {{"tavrun"}, ST_FAILURE, nullptr},
      {{"tavrun", "-S"}, ST_FAILURE, nullptr},
      {{"tavrun", "-cf", "--"}, ST_FAILURE, nullptr},
      {{"tavrun", "-x", "a"}, ST_FAILURE, nullptr},
      {{"tavrun", "-p"}, ST_FAILURE, nullptr},
      {{"tavrun", "-s", "WARNING", "a"}, ST_PRIORITY, "unrecognized syslog priority"},
      {{"tavrun", "-l", "local8", "a"}, ST_FACILITY, "unrecognized syslog facility"},
      {{"tavrun", "-s", "bogus", "-m", "9", "a"}, ST_PRIORITY, "unrecognized syslog priority"},
      {{"tavrun", "-m", "9", "-s", "bogus", "a"}, ST_NUMBER, "unrecognized listening mask"},
      {{"tavrun", "-R", "0", "-x", "a"}, ST_NUMBER, "invalid restart delay"},
      {{"tavrun", "-x", "-R", "0", "a"}, ST_FAILURE, nullptr},
      {{"tavrun", "-l", "bogus"}, ST_FACILITY, "unrecognized syslog facility"},
  };
  for (const failure_case &c : cases) {
    std::vector<char *> argv;
    for (const char *w : c.words) argv.push_back(const_cast<char *>(w));
    argv.push_back(nullptr);
    run_config cfg;
    opterr = 0;
    parse_result r = parse_args((int)c.words.size(), argv.data(), &cfg);
    std::string shown;
    for (const char *w : c.words) shown += std::string(w) + " ";
    EXPECT_EQ(r.status, c.status) << shown;
    // A null message means the caller shows the usage text.
    if (c.message == nullptr) {
      EXPECT_EQ(r.message, nullptr) << shown;
    } else {
      EXPECT_STREQ(r.message, c.message) << shown;
    }
  }
}

TEST(Parser, ArgumentVectorIsNeverReordered) {
  // "-c" after the command is not taken as an option, so keep_cwd keeps its default, and argv
  // keeps its order, unlike getopt's usual permuting.
  parsed p = parse({"tavrun", "app", "-c", "x"});
  ASSERT_EQ(p.result.status, ST_OK);
  EXPECT_STREQ(p.argv[1], "app");
  EXPECT_STREQ(p.argv[2], "-c");
  EXPECT_TRUE(p.cfg.keep_cwd);
}

}  // namespace
