/*
 * Checks the parsers and their callers almost entirely on canned input: program output, registry
 * text, counter files and load readings. FakeRunner takes the place of the real process runner and
 * records each spec, so a test can check both the answer and the command that led to it.
 * SystemLoadSampler gets its readings from callables, which lets a test script a sequence of
 * samples and failures. A single test here uses the real runner, with a path that is not expected
 * to exist.
 */
#include "runtime/osversion.h"
#include "runtime/sysload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "runtime/pgdumpversion.h"

namespace cvagent::runtime {
namespace {

// Answers every run from a handler and keeps what it was asked to run.
class FakeRunner : public ProcessRunner {
 public:
  explicit FakeRunner(std::function<ProcessResult(const ProcessSpec&)> handler)
      : handler_(std::move(handler)) {}
  ProcessResult Run(const ProcessSpec& spec) override {
    // Recorded before the handler runs, so the spec is kept whatever the handler does.
    specs.push_back(spec);
    return handler_(spec);
  }
  std::vector<ProcessSpec> specs;

 private:
  std::function<ProcessResult(const ProcessSpec&)> handler_;
};

// Builds the result of a program that ran to its end. A nonzero code also sets error, while out is
// filled either way, so a test can show that the output of a failed run is ignored.
ProcessResult Exited(int code, std::string out) {
  ProcessResult r;
  r.started = true;
  r.exitCode = code;
  r.out = std::move(out);
  if (code != 0) r.error = Error("exit status " + std::to_string(code));
  return r;
}

// Sets only the error and leaves started at its default, as for a program that could not be
// launched.
ProcessResult NotStarted() {
  ProcessResult r;
  r.error = Error("exec: \"x\": file does not exist");
  return r;
}

// ---- pg_dump version ----

TEST(PgDumpVersionTest, ParsesKnownAndUnknownForms) {
  struct Case {
    const char* output;
    const char* version;
  };
  // The search for a version starts after the PostgreSQL parenthesis, so package details such as
  // 16.2-1.pgdg22.04+1 do not matter. In release-v12.3.1x the match begins at the first digit and
  // ends before the x, giving 12.3.1, while beta and rc suffixes stay. Blank output gives an empty
  // string.
  const Case cases[] = {
      {"pg_dump (PostgreSQL) 17beta1", "17beta1"},
      {"pg_dump (PostgreSQL) 16.2 (Ubuntu 16.2-1.pgdg22.04+1)", "16.2"},
      {"pg_dump (PostgreSQL) 15.6 (Debian 15.6-0+deb12u1)\n", "15.6"},
      {"  pg_dump (PostgreSQL) 18rc2\r\n", "18rc2"},
      {"pg_dump 9.6", "9.6"},
      {"pg_dump version-unknown", "version-unknown"},
      {"nodigits", "nodigits"},
      // No "PostgreSQL" before the parenthesis: the last word decides.
      {"pg_dump (EnterpriseDB) 14.1 build 7", "7"},
      // "PostgreSQL" but nothing version-like after it: the last word again.
      {"pg_dump (PostgreSQL) devel", "devel"},
      {"pg_dump (PostgreSQL) release-v12.3.1x", "12.3.1"},
      {"", ""},
      {" \t\n ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsePgDumpVersion(c.output), c.version) << "output: " << c.output;
  }
}

TEST(PgDumpVersionTest, RunsVersionWithDeadlineAndReadsStdoutOnly) {
  FakeRunner runner([](const ProcessSpec&) {
    ProcessResult r = Exited(0, "pg_dump (PostgreSQL) 16.2\n");
    // This looks like a version too, so reading the error stream by mistake could change the
    // answer.
    r.err = "warning: 99.9";
    return r;
  });
  EXPECT_EQ(GetPgDumpVersion("C:\\pg\\bin\\pg_dump.exe", runner), "16.2");
  ASSERT_EQ(runner.specs.size(), 1u);
  const ProcessSpec& spec = runner.specs[0];
  EXPECT_EQ(spec.program, "C:\\pg\\bin\\pg_dump.exe");
  EXPECT_EQ(spec.args, std::vector<std::string>{"--version"});
  EXPECT_EQ(spec.output, OutputMode::kSeparate);
  ASSERT_TRUE(spec.timeout.has_value());
  EXPECT_EQ(*spec.timeout, std::chrono::seconds(15));
}

TEST(PgDumpVersionTest, NoVersionWhenTheProgramDoesNotAnswer) {
  ProcessResult killed;
  killed.started = true;
  killed.timedOut = true;
  killed.out = "pg_dump (PostgreSQL) 16.2";  // printed before it hung
  killed.error = Error("signal: killed");
  // The failed and the killed run both carry a readable version and still expect none: output
  // counts only when the run succeeded. The silent run succeeds, but its whitespace parses to an
  // empty string, which must also come back as no version.
  const std::pair<const char*, ProcessResult> cases[] = {
      {"not started", NotStarted()},
      {"failed", Exited(1, "pg_dump (PostgreSQL) 16.2")},
      {"killed at the deadline", killed},
      {"silent", Exited(0, "  \n")},
  };
  for (const auto& [name, result] : cases) {
    FakeRunner runner([&](const ProcessSpec&) { return result; });
    EXPECT_EQ(GetPgDumpVersion("pg_dump", runner), std::nullopt) << name;
  }

  // The handler would supply a valid version, so getting none with no recorded spec proves that an
  // empty path is turned down before anything is run.
  FakeRunner never([](const ProcessSpec&) { return Exited(0, "9.6"); });
  EXPECT_EQ(GetPgDumpVersion("", never), std::nullopt);
  EXPECT_TRUE(never.specs.empty());
}

TEST(PgDumpVersionTest, MissingProgramGivesNoVersion) {
  EXPECT_EQ(GetPgDumpVersion("/nonexistent/dir/pg_dump", RealProcessRunner()), std::nullopt);
}

// ---- Registry and Windows version text ----

TEST(RegistryTest, FindsTheValueInRegOutput) {
  struct Case {
    std::string output;
    std::string value;
  };
  // The value is the text after the type column, with inner spaces kept and trailing blanks and
  // line ends cut. When several values are listed the first one wins, so 0x1 is returned and not
  // "second". Columns may be separated by tabs, and types other than REG_SZ are accepted.
  const Case cases[] = {
      {"\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\r\n"
       "    ProductName    REG_SZ    Windows Server 2019 Standard\r\n\r\n",
       "Windows Server 2019 Standard"},
      {"HKEY_LOCAL_MACHINE\\X\n    CurrentBuildNumber    REG_SZ    17763  \n", "17763"},
      {"    N    REG_DWORD    0x1\n    M    REG_SZ    second\n", "0x1"},
      {"    N\tREG_EXPAND_SZ\t%SystemRoot%\\x\n", "%SystemRoot%\\x"},
      // A value whose text is empty has nothing after the type.
      {"    ProductName    REG_SZ\r\n", ""},
      {"ERROR: The system was unable to find the specified registry key or value.\r\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseRegistryOutput(c.output), c.value) << c.output;
  }
}

TEST(RegistryTest, RunsRegAndDecodesOemOutput) {
  // "Windows Сервер" with the Cyrillic word in code page 866.
  const std::string oem = "    ProductName    REG_SZ    Windows \x91\xA5\xE0\xA2\xA5\xE0\r\n";
  FakeRunner runner([&](const ProcessSpec&) { return Exited(0, oem); });
  // The result is UTF-8, so each of the six Cyrillic bytes becomes two: 0x91 turns into D0 A1.
  EXPECT_EQ(readRegistryValue("HKLM\\K", "ProductName", runner),
            "Windows \xD0\xA1\xD0\xB5\xD1\x80\xD0\xB2\xD0\xB5\xD1\x80");
  ASSERT_EQ(runner.specs.size(), 1u);
  EXPECT_EQ(runner.specs[0].program, "reg");
  EXPECT_EQ(runner.specs[0].args,
            (std::vector<std::string>{"query", "HKLM\\K", "/v", "ProductName"}));

  // The output holds a well-formed value, so the empty result shows that the exit code is checked
  // before the text is used.
  FakeRunner missing(
      [](const ProcessSpec&) { return Exited(1, "    ProductName    REG_SZ    stale\r\n"); });
  EXPECT_EQ(readRegistryValue("HKLM\\K", "ProductName", missing), "");
  FakeRunner absent([](const ProcessSpec&) { return NotStarted(); });
  EXPECT_EQ(readRegistryValue("HKLM\\K", "ProductName", absent), "");
}

TEST(RegistryTest, WindowsVersionText) {
  struct Case {
    const char* name;
    bool haveProduct;
    bool haveBuild;
    const char* text;
  };
  // The build number only qualifies a product name. Without a product the text falls back to the
  // unknown form, even when a build was found.
  const Case cases[] = {
      {"both", true, true, "Windows Server 2019 Standard (build 17763)"},
      {"no build", true, false, "Windows Server 2019 Standard"},
      {"no product", false, true, "Windows (version unknown)"},
      {"nothing", false, false, "Windows (version unknown)"},
  };
  for (const auto& c : cases) {
    FakeRunner runner([&](const ProcessSpec& spec) {
      // The arguments are query, key, /v and value name, so index 3 tells the two lookups apart.
      const std::string& name = spec.args.at(3);
      if (name == "ProductName" && c.haveProduct) {
        return Exited(0, "    ProductName    REG_SZ    Windows Server 2019 Standard\r\n");
      }
      if (name == "CurrentBuildNumber" && c.haveBuild) {
        return Exited(0, "    CurrentBuildNumber    REG_SZ    17763\r\n");
      }
      return Exited(1, "ERROR: The system was unable to find the specified registry key");
    });
    EXPECT_EQ(windowsVersionString(runner), c.text) << c.name;
    // Both values are queried in each case, even after the product lookup has failed.
    ASSERT_EQ(runner.specs.size(), 2u) << c.name;
    EXPECT_EQ(runner.specs[0].args.at(1), "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
  }
}

TEST(OsReleaseTest, PrettyName) {
  EXPECT_EQ(parseOsReleasePrettyName("NAME=\"Debian GNU/Linux\"\n"
                                     "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
                                     "ID=debian\n"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(parseOsReleasePrettyName("PRETTY_NAME=Alpine\n"), "Alpine");
  // The line in the file reads 'Say \"hi\"'. Single quotes are stripped like double ones, and each
  // backslash escape is resolved.
  EXPECT_EQ(parseOsReleasePrettyName("PRETTY_NAME='Say \\\"hi\\\"'\n"), "Say \"hi\"");
  EXPECT_EQ(parseOsReleasePrettyName("NAME=x\nID=y\n"), "");
}

// ---- Processor load ----

TEST(SystemLoadTest, LoadArithmetic) {
  // Used to start counters just below the 64-bit limit. Unsigned subtraction still gives the right
  // distance across the wrap: idle 200, kernel 1000, user 100, so 900 of 1100 is busy and 81.8
  // truncates to 81.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* name;
    CpuTimes previous;
    CpuTimes current;
    std::optional<int> load;
  };
  // The values are idle, kernel and user, and the load is (kernel + user - idle) / (kernel + user)
  // over the differences. The first row gives 1500 / 2000, or 75. A total of zero gives no load at
  // all, and idle beyond the total is held at 0 instead of going negative.
  const Case cases[] = {
      // Kernel time includes idle: 1000 kernel + 1000 user, 500 of it idle.
      {"quarter idle", {0, 0, 0}, {500, 1000, 1000}, 75},
      {"entirely idle", {100, 100, 50}, {1100, 1100, 50}, 0},
      {"fully busy", {100, 100, 50}, {100, 1100, 1050}, 100},
      {"truncated toward zero", {0, 0, 0}, {1, 2, 1}, 66},
      {"no time passed", {5, 10, 20}, {5, 10, 20}, std::nullopt},
      {"counters wrapped", {kMax - 99, kMax - 199, kMax - 9}, {100, 800, 90}, 81},
      {"more idle than total", {0, 0, 0}, {300, 100, 100}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cpuLoadPercent(c.previous, c.current), c.load) << c.name;
  }
}

TEST(SystemLoadTest, FirstSampleHasNoLoadLaterOnesDo) {
  std::vector<std::optional<CpuTimes>> readings = {
      CpuTimes{0, 1000, 1000},     // first: no previous sample
      CpuTimes{500, 2000, 2000},   // 1000+1000 passed, 500 idle: 75
      std::nullopt,                // reading fails: nothing, sample kept
      CpuTimes{1500, 3000, 2000},  // idle throughout since the kept sample: 0, valid
      CpuTimes{1500, 3000, 2000},  // no time passed: not valid
  };
  size_t next = 0;
  bool memoryFails = false;
  // Each Sample call takes one reading, and at() throws if the sampler asks for more than the five
  // prepared.
  SystemLoadSampler sampler([&] { return readings.at(next++); },
                            [&]() -> std::optional<MemoryStatus> {
                              if (memoryFails) return std::nullopt;
                              return MemoryStatus{16384, 4096};
                            });

  SystemLoadInfo first = sampler.Sample();
  EXPECT_FALSE(first.CPUValid);
  EXPECT_EQ(first.CPUUsagePercent, 0);
  EXPECT_TRUE(first.MemoryValid);
  EXPECT_EQ(first.MemoryTotalMB, 16384);
  EXPECT_EQ(first.MemoryAvailableMB, 4096);

  SystemLoadInfo second = sampler.Sample();
  EXPECT_TRUE(second.CPUValid);
  EXPECT_EQ(second.CPUUsagePercent, 75);

  // The third processor reading is empty as well, so both halves fail in one sample. The memory
  // figures must go back to 0 and not repeat the earlier ones.
  memoryFails = true;
  SystemLoadInfo failed = sampler.Sample();
  EXPECT_FALSE(failed.CPUValid);
  EXPECT_FALSE(failed.MemoryValid);
  EXPECT_EQ(failed.MemoryTotalMB, 0);
  EXPECT_EQ(failed.MemoryAvailableMB, 0);

  // Measured from the second reading, since the failed one did not replace it: 1000 idle out of
  // 1000 passed. Memory still fails here, which does not affect the processor half.
  SystemLoadInfo idle = sampler.Sample();
  EXPECT_TRUE(idle.CPUValid);
  EXPECT_EQ(idle.CPUUsagePercent, 0);

  // Identical readings leave nothing to divide by, so this sample is invalid, unlike the valid 0
  // before it.
  SystemLoadInfo still = sampler.Sample();
  EXPECT_FALSE(still.CPUValid);
}

TEST(SystemLoadTest, ParsesLinuxCounterFiles) {
  // user nice system idle iowait irq softirq steal guest guest_nice
  auto t = parseProcStat(
      "cpu  100 5 30 1000 20 3 2 1 0 0\n"
      "cpu0 50 2 15 500 10 1 1 0 0 0\n"
      "intr 12345\n");
  ASSERT_TRUE(t.has_value());
  // User is user plus nice, 100 + 5.
  EXPECT_EQ(t->User, 105u);
  // Time spent waiting for I/O counts as idle, 1000 + 20.
  EXPECT_EQ(t->Idle, 1020u);
  // System, irq, softirq and steal, with the idle sum added, because cpuLoadPercent expects kernel
  // time to include idle.
  EXPECT_EQ(t->Kernel, 30u + 3 + 2 + 1 + 1020);
  // Old kernels give only four columns.
  auto old = parseProcStat("cpu 1 2 3 4\n");
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->Kernel, 3u + 4);
  // A per-processor line does not stand in for the total, and one column that is not a number
  // rejects the whole line.
  EXPECT_FALSE(parseProcStat("cpu0 1 2 3 4\n").has_value());
  EXPECT_FALSE(parseProcStat("cpu 1 x 3 4\n").has_value());
  EXPECT_FALSE(parseProcStat("").has_value());

  auto m = parseMeminfo(
      "MemTotal:       16318324 kB\n"
      "MemFree:          312000 kB\n"
      "MemAvailable:    8159162 kB\n");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->TotalMB, 15935);  // whole MiB, remainder dropped
  // 8159162 / 1024 is 7967.9, cut to 7967.
  EXPECT_EQ(m->AvailableMB, 7967);
  // MemFree is no substitute when MemAvailable is absent; the parse fails.
  EXPECT_FALSE(parseMeminfo("MemTotal: 100 kB\nMemFree: 50 kB\n").has_value());
}

}  // namespace
}  // namespace cvagent::runtime
