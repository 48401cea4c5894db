/*
 * Pins the text that the summary functions make from a pg_dump error log: a clean summary that
 * puts errors before a count of warnings, and a bare count for a dump that succeeded. Each test
 * writes its logs into a temporary folder of its own, passes the path and compares the whole text
 * or telling parts of it. Three outcomes are kept apart throughout: an error, success without a
 * value, and success with a text.
 */
#include "postgres/errorlog.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/cp866.h"
#include "common/fs.h"
#include "common/utf8.h"
#include "support/temp_dir.h"

namespace cvagent::postgres {
namespace {

using test::TempDir;

const char* const kLoopNote =
    " non-fatal pg_dump warning(s): 'could not resolve dependency loop'. Happens when tables "
    "reference each other circularly (A -> B -> A) - any schema with mutual foreign keys can "
    "trigger it; the dump completes normally despite these.";

// The file that is read and the path that is shown are separate arguments, so the expected texts
// can name one fixed path wherever the temporary folder lies. A failed call is reported here and
// then reaches the caller as an empty value.
std::optional<std::string> summary(const TempDir& dir, const std::string& content) {
  std::string log = dir.WriteFile("err.log", content);
  auto r = GetCleanErrorSummary(log, "/b/x.backup.err.log");
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : std::nullopt;
}

TEST(CleanErrorSummary, Cases) {
  TempDir dir;
  std::string warnings;
  for (int i = 0; i < 5; ++i) warnings += "pg_dump: warning: could not resolve dependency loop\n";
  // Five warnings and the five details after them are expected as a count of 10, since a detail
  // line belongs to whatever came before it. The CRLF endings must not hinder the match.
  for (int i = 0; i < 5; ++i) warnings += "pg_dump: detail: table a -> b -> a\r\n";
  struct Case {
    const char* name;
    std::string log;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"empty log gives nothing", "", std::nullopt},
      {"blank lines", "\n  \n\t\r\n", "(empty error output)\nFull log file: /b/x.backup.err.log"},
      {"error after warnings comes first",
       warnings + "pg_dump: error: connection to server failed\n",
       "pg_dump: error: connection to server failed\n10" + std::string(kLoopNote) +
           "\nFull log file: /b/x.backup.err.log"},
      {"loose spacing is still a warning",
       "   pg_dump:  warning: x\n  kept as is  \npg_dump: warningx: not one\n",
       "  kept as is  \npg_dump: warningx: not one\n1" + std::string(kLoopNote) +
           "\nFull log file: /b/x.backup.err.log"},
      {"last line without line feed", "pg_dump: error: a\npg_dump: error: b",
       "pg_dump: error: a\npg_dump: error: b\nFull log file: /b/x.backup.err.log"},
      {"a detail line stays with the error it explains",
       "pg_dump: warning: could not resolve dependency loop\npg_dump: detail: a -> b -> a\n"
       "pg_dump: error: query failed: ERROR:  cache lookup failed for relation 16385\n\n"
       "pg_dump:  detail: Query was: LOCK TABLE public.a IN ACCESS SHARE MODE\n"
       "pg_dump: detail: second line\npg_dump: warning: later\npg_dump: detail: c -> d\n",
       "pg_dump: error: query failed: ERROR:  cache lookup failed for relation 16385\n"
       "pg_dump:  detail: Query was: LOCK TABLE public.a IN ACCESS SHARE MODE\n"
       "pg_dump: detail: second line\n4" +
           std::string(kLoopNote) + "\nFull log file: /b/x.backup.err.log"},
  };
  // In the last case the count is 4: the first warning with its detail and the later warning with
  // its own. The two details after the error are kept as text, and the blank line between them and
  // the error is dropped without breaking the tie.
  for (const Case& c : cases) EXPECT_EQ(summary(dir, c.log), c.want) << c.name;

  // A log that does not exist is no failure: the call succeeds without a value, as for an empty
  // log.
  EXPECT_FALSE(GetCleanErrorSummary(dir.Sub("missing.log"), "x")->has_value());
}

TEST(CleanErrorSummary, KeepsThirtyLinesAndCutsAt3000Bytes) {
  TempDir dir;
  std::string log;
  for (int i = 1; i <= 40; ++i) log += "pg_dump: error: line " + std::to_string(i) + "\n";
  std::string s = *summary(dir, log);
  EXPECT_NE(s.find("line 30\n"), std::string::npos);
  EXPECT_EQ(s.find("line 31"), std::string::npos);
  // The detail of a dropped line goes with it: neither kept nor counted as a warning.
  s = *summary(dir, log + "pg_dump: detail: of line 40\n");
  EXPECT_EQ(s.find("of line 40"), std::string::npos);
  // The note that follows a count contains this word, so its absence shows that nothing was
  // counted.
  EXPECT_EQ(s.find("warning"), std::string::npos);

  // Long lines: the text is cut to 3000 bytes, and a character cut in half becomes U+FFFD.
  std::string big;
  for (int i = 0; i < 20; ++i) big += std::string(150, 'a') + "\n";
  // 2999 bytes and a two-byte character put the cut at 3000 between its halves. The 21 lines stay
  // under the limit of 30, so only the byte limit acts here.
  std::string cut = *summary(dir, std::string(2999, 'x') + "\xc3\xa9" + "tail\n" + big);
  const std::string tail = "\n... (truncated, see full log file above)";
  ASSERT_GT(cut.size(), tail.size());
  EXPECT_EQ(cut.substr(cut.size() - tail.size()), tail);
  std::string body = cut.substr(0, cut.size() - tail.size());
  // The replacement character takes three bytes, so the body ends up 3002 bytes long: the limit
  // applies before the repair.
  EXPECT_EQ(body, std::string(2999, 'x') + "\xEF\xBF\xBD");
  EXPECT_TRUE(utf8::Valid(cut));
}

TEST(CleanErrorSummary, DecodesConsoleTextAndFailsOnOverlongLine) {
  TempDir dir;
  // "Ошибка" in code page 866, as a Russian Windows pg_dump writes it.
  std::string s = *summary(dir, "pg_dump: \x8e\xe8\xa8\xa1\xaa\xa0\n");
  EXPECT_EQ(s.substr(0, s.find('\n')), "pg_dump: Ошибка");

  // One line of 71680 bytes makes both functions return an error instead of a partial summary.
  std::string log = dir.WriteFile("long.log", std::string(70 * 1024, 'x') + "\n");
  auto r = GetCleanErrorSummary(log, "full");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("read error log: ", 0), 0u);
  EXPECT_FALSE(GetWarningSummary(log).ok());
}

TEST(ErrorLogSummaries, HugeLogsAreNotParsed) {
  TempDir dir;
  std::string log = dir.WriteFile("huge.log", "pg_dump: warning: x\n");
  // The added bytes hold no line break, so reading them would meet an overlong line. A text
  // instead of an error shows that the size is checked first.
  std::filesystem::resize_file(FsPath(log), 21 * 1024 * 1024);
  EXPECT_EQ(*GetWarningSummary(log),
            "Error log was 21.0 MB (not parsed in detail; dump still completed successfully).");
  EXPECT_EQ(*GetCleanErrorSummary(log, "/f.err.log"),
            "Error log is 21.0 MB - too large to parse inline. Likely a large number of non-fatal "
            "'could not resolve dependency loop' pg_dump warnings (happens with circular/mutual "
            "foreign keys between tables). See full log file: /f.err.log");
}

TEST(WarningSummary, CountsWarningLines) {
  TempDir dir;
  EXPECT_FALSE(GetWarningSummary(dir.WriteFile("a.log", ""))->has_value());
  EXPECT_FALSE(GetWarningSummary(dir.WriteFile("b.log", "pg_dump: last built-in OID\n"))
                   ->has_value());
  // The warning and its loosely spaced detail make 2; the error line does not count.
  EXPECT_EQ(*GetWarningSummary(dir.WriteFile(
                "c.log", "pg_dump: warning: a\n  pg_dump:  detail: b\r\npg_dump: error: c\n")),
            "2 non-fatal pg_dump warning(s) during an otherwise successful dump: 'could not "
            "resolve dependency loop' - happens with circular/mutual foreign keys between tables; "
            "does not affect the result.");
}

}  // namespace
}  // namespace cvagent::postgres
