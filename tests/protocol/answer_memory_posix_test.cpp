// Memory taken by reading check-in answers built to be expensive: each is read in a child
// process whose peak resident size is measured from the moment the answer text is in
// memory. For a large answer the text is one share of the allowance and reading may take
// three more; a small one may take up to the ceiling of small answers.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "protocol/types.h"

namespace cvagent::protocol {
namespace {

constexpr size_t kAnswerBytes = 48u << 20;

// "prefix" + as many copies of `item` (comma-separated) as fit in `bytes` + "suffix".
std::string flood(const std::string& prefix, const std::string& item, const std::string& suffix,
                  size_t bytes = kAnswerBytes) {
  std::string s;
  s.reserve(bytes + item.size() + suffix.size() + 64);
  s += prefix;
  for (size_t i = 0; s.size() + item.size() + suffix.size() < bytes; ++i) {
    if (i > 0) s += ',';
    s += item;
  }
  s += suffix;
  return s;
}

// Distinct keys: "k0":1,"k1":1,...
std::string keyFlood(size_t bytes = kAnswerBytes) {
  std::string s;
  s.reserve(bytes + 64);
  s += R"({"tasks":[{"task_id":1,"run_ids":{)";
  for (size_t i = 0; s.size() < bytes - 32; ++i) {
    if (i > 0) s += ',';
    s += "\"k" + std::to_string(i) + "\":1";
  }
  s += "}}]}";
  return s;
}

long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string want = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(want, 0) == 0) return std::stol(line.substr(want.size()));
  }
  return -1;
}

struct Outcome {
  bool parsed = false;
  std::string error;
  long peakKiB = 0;
};

// Builds the answer and reads it in a child; reports what reading added to the peak.
Outcome measure(const std::function<std::string()>& build) {
  int fds[2];
  if (::pipe(fds) != 0) return {false, "pipe", -1};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string text = build();
    long base = -1;
    {
      std::ofstream reset("/proc/self/clear_refs");
      reset << "5";  // resets the peak to what is resident now
    }
    base = statusKiB("VmRSS");
    auto r = ParseCheckinResponseBody(text);
    long peak = statusKiB("VmHWM") - base;
    std::string line = std::to_string(peak) + " " + (r ? std::string("ok") : r.error().Message());
    ssize_t w = ::write(fds[1], line.data(), line.size());
    (void)w;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Outcome o;
  if (!WIFEXITED(status) || got.empty()) {
    o.error = "the reading child died: status " + std::to_string(status);
    o.peakKiB = -1;
    return o;
  }
  size_t sp = got.find(' ');
  o.peakKiB = std::stol(got.substr(0, sp));
  std::string rest = got.substr(sp + 1);
  o.parsed = rest == "ok";
  if (!o.parsed) o.error = rest;
  return o;
}

TEST(CheckinAnswerMemory, ReadingStaysWithinThreeTimesTheAnswer) {
  const long limitKiB = static_cast<long>(3 * kAnswerBytes / 1024);
  struct Case {
    const char* name;
    std::function<std::string()> build;
    bool parses;
  } cases[] = {
      {"empty arrays under an unknown key",
       [] { return flood(R"({"tasks":[],"later_feature":[)", "[]", "]}"); }, true},
      {"unknown key deep inside a task",
       [] { return flood(R"({"tasks":[{"task_id":1,"x":{"y":[)", "{}", "]}}]}"); }, true},
      {"a list where a number belongs",
       [] { return flood(R"({"max_concurrent_dumps":[)", "[1]", "]}"); }, false},
      {"a flood of empty tasks", [] { return flood(R"({"tasks":[)", "{}", "]}"); }, false},
      {"a flood of empty names",
       [] { return flood(R"({"tasks":[{"database_names":[)", R"("")", "]}]}"); }, false},
      {"lists where names belong",
       [] { return flood(R"({"tasks":[{"database_names":[)", "[]", "]}]}"); }, false},
      {"a flood of run ids", [] { return keyFlood(); }, false},
      {"a flood of null members",
       [] { return flood(R"({"tasks":[{"task_id":1,)", R"("storage_layout":null)", "}]}"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = measure(c.build);
    ASSERT_GE(o.peakKiB, 0) << o.error;
    EXPECT_LT(o.peakKiB, limitKiB) << "reading added " << o.peakKiB / 1024 << " MiB";
    EXPECT_EQ(o.parsed, c.parses) << o.error;
  }
}

// `count` copies of `item(i)` joined by commas between `prefix` and `suffix`.
std::string dense(const std::string& prefix, size_t count,
                  const std::function<std::string(size_t)>& item, const std::string& suffix) {
  std::string s = prefix;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) s += ',';
    s += item(i);
  }
  return s + suffix;
}

// Answers a server may well send: every record is one the agent reads. Reading them takes
// many times their text, and still stays within the ceiling of small answers.
TEST(CheckinAnswerMemory, DenseValidAnswersOfAFewMegabytesAreRead) {
  const long limitKiB = static_cast<long>(kCheckinReadCeiling / 1024);
  struct Case {
    const char* name;
    std::function<std::string()> build;
  } cases[] = {
      {"one task with 40,000 old copies to delete",
       [] {
         return dense(
             R"({"tasks":[{"task_id":7,"run_ids":{"r":1},"database_names":["db"],)"
             R"("destination":{"kind":"local","unc_path":"D:\\Backup"},"rotation_delete":[)",
             40000,
             [](size_t i) {
               return fmt::format(
                   R"({{"run_id":{},"file_path":"D:\\Backup\\sales\\sales_2026-01-{:05}.dump"}})",
                   100000 + i, i);
             },
             "]}]}");
       }},
      {"20,000 small tasks",
       [] {
         return dense(R"({"tasks":[)", 20000,
                      [](size_t i) {
                        return fmt::format(
                            R"({{"task_id":{},"task_type":"postgres","run_ids":{{"r":{}}},)"
                            R"("database_names":["db{}"],)"
                            R"("destination":{{"kind":"local","unc_path":"D:\\B"}}}})",
                            i, i, i);
                      },
                      "]}");
       }},
      {"10,000 storage tests",
       [] {
         return dense(R"({"destination_tests":[)", 10000,
                      [](size_t i) {
                        return fmt::format(
                            R"({{"destination_id":{},"kind":"smb","unc_path":"\\\\nas{}\\backup",)"
                            R"("username":"backup","password":"secret"}})",
                            i, i);
                      },
                      "]}");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(c.build().size(), 1000000u);
    Outcome o = measure(c.build);
    ASSERT_GE(o.peakKiB, 0) << o.error;
    EXPECT_TRUE(o.parsed) << o.error;
    EXPECT_LT(o.peakKiB, limitKiB) << "reading added " << o.peakKiB / 1024 << " MiB";
  }
}

// The larger allowance of small answers does not let a small hostile answer take more.
TEST(CheckinAnswerMemory, HostileAnswersOfAFewMegabytesStayWithinTheCeiling) {
  const long limitKiB = static_cast<long>(kCheckinReadCeiling / 1024);
  constexpr size_t kSmall = 3u << 20;
  struct Case {
    const char* name;
    std::function<std::string()> build;
    bool parses;
  } cases[] = {
      {"a flood of empty tasks", [] { return flood(R"({"tasks":[)", "{}", "]}", kSmall); }, false},
      {"a flood of null tasks", [] { return flood(R"({"tasks":[)", "null", "]}", kSmall); },
       false},
      {"a flood of empty names",
       [] { return flood(R"({"tasks":[{"database_names":[)", R"("")", "]}]}", kSmall); }, false},
      {"lists where names belong",
       [] { return flood(R"({"tasks":[{"database_names":[)", "[]", "]}]}", kSmall); }, false},
      // 300,000 run ids of one task still fit.
      {"a flood of run ids", [] { return keyFlood(kSmall); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = measure(c.build);
    ASSERT_GE(o.peakKiB, 0) << o.error;
    EXPECT_EQ(o.parsed, c.parses) << o.error;
    if (!c.parses) {
      EXPECT_NE(o.error.find("would take more than"), std::string::npos) << o.error;
    }
    EXPECT_LT(o.peakKiB, limitKiB) << "reading added " << o.peakKiB / 1024 << " MiB";
  }
}

}  // namespace
}  // namespace cvagent::protocol
