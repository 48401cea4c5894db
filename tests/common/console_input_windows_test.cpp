// What Windows itself does with 7-Zip's command lines and with text for a console
// program's standard input.
// clang-format off
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/cp866.h"
#include "common/fs.h"
#include "common/process.h"
#include "support/fake_tool.h"
#include "support/temp_dir.h"
#include "support/sevenzip_split.h"

namespace cvagent {
namespace {

// Both code page checks ask the running system, so the expected bytes hold only on a machine whose
// OEM code page is 437; elsewhere the test skips before it compares anything.
TEST(ConsoleInputWindows, WritesTextOnlyWhereTheOemCodePageHasItsExactForm) {
  if (GetOEMCP() != 437) GTEST_SKIP() << "the cases are those of OEM code page 437";
  EXPECT_EQ(ConsoleInputCodePageName(), "OEM code page 437");
  // In code page 437 ß is 0xE1, ü 0x81 and é 0x82, so each of these letters shrinks from two UTF-8
  // bytes to one. nullopt means the whole text is refused, not written with a nearby letter.
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"plain \"ASCII\" C:\\", "plain \"ASCII\" C:\\"},
      {"Stra\xc3\x9f"
       "e Gr\xc3\xbc\xc3\x9f"
       "e \xc3\xa9",
       "Stra\xe1"
       "e Gr\x81\xe1"
       "e \x82"},
      {"\xd0\x9a\xd0\xbb\xd1\x8e\xd1\x87", std::nullopt},  // Cyrillic: not in 437
      {"\xc5\x82", std::nullopt},                          // "ł" must not become "l"
      {"\xe2\x82\xac", std::nullopt},                      // "€"
      {"p\xc3", std::nullopt},                             // not UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeConsoleInput(c.in), c.out) << c.in;
}

TEST(SevenZipCommandLineWindows, TheLauncherWritesSevenZipsRuleAndStartsNothingItCannotWrite) {
  test::TempDir dir;
  const std::string runs = dir.Sub("runs");
  ASSERT_TRUE(CreateDirs(runs));
  ASSERT_TRUE(CreateDirs(dir.Sub("tool dir")));
  // The star matches whatever arguments come, and the command line received lands in a file under
  // runs. The folder name puts a space into the program path as well.
  const std::string tool = test::MakeFakeTool(dir.Sub("tool dir"), "7za",
                                              "* => cmdline-to " + test::ScriptWord(runs) + "\n");
  ProcessSpec spec;
  spec.program = tool;
  // The first path has a space and ends in a backslash, which the usual C runtime rule would read
  // as escaping the closing quote. The last argument must not fall apart into two switches.
  spec.args = {"x",
               "-oC:\\my dir\\",
               "-pGr\xc3\xbc\xc3\x9f"
               "e aus C:\\",
               "",
               "a\tb",
               "-x!z -sdel"};
  spec.commandLine = CommandLineRule::kSevenZip;
  spec.timeout = std::chrono::seconds(30);
  ProcessResult r = RunProcess(spec);
  ASSERT_TRUE(r.ok()) << (r.error ? r.error->Message() : "");
  std::vector<std::string> lines;
  for (const auto& e : std::filesystem::directory_iterator(FsPath(runs))) {
    std::ifstream in(e.path());
    std::string raw;
    std::getline(in, raw);
    lines.push_back(raw);
  }
  ASSERT_EQ(lines.size(), 1u);
  std::vector<std::string> got = test::SplitLikeSevenZip(lines[0]);
  ASSERT_FALSE(got.empty());
  // The first word is the program, which spec.args does not hold.
  got.erase(got.begin());
  EXPECT_EQ(got, spec.args) << lines[0];

  // A quote cannot be written: nothing runs, and the error says why without the argument.
  spec.args = {"t", "-p\xc3\xbc\" -sdel -x!z\""};
  r = RunProcess(spec);
  EXPECT_FALSE(r.started);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_NE(r.error->Message().find("double quote"), std::string::npos) << r.error->Message();
  // This word belongs to the refused argument, and -p is 7-Zip's password switch, so its text must
  // stay out of the message.
  EXPECT_EQ(r.error->Message().find("sdel"), std::string::npos) << r.error->Message();
  // Still the one run from above; the refused call added none.
  EXPECT_EQ(test::FakeToolRuns(tool), 1);
}

}  // namespace
}  // namespace cvagent
