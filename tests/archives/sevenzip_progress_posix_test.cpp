// 7-Zip runs inside jobs (encrypting a dump, compressing a copy, unpacking one) tell the
// server how far they are, from the real 7-Zip's own percentages; its messages, which come
// back in failure texts, hold none of the progress lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <thread>

#include "archives/sevenzip.h"
#include "common/paths.h"
#include "support/fake_transport.h"
#include "support/peers.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace cvagent::archives {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

// Incompressible bytes, so that 7-Zip reads them in several steps.
std::string noiseFile(TempDir& dir, const std::string& name, size_t size) {
  std::mt19937_64 rng(7);
  std::string data(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    const uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  return dir.WriteFile(name, data);
}

// 7zz with every read and write slowed down, so that a run lasts a few seconds.
std::string slowSevenZip(TempDir& dir) {
  const std::string path =
      dir.WriteFile("slow7z",
                    "#!/bin/sh\nexec strace -f -qq -o /dev/null -e trace=read,write "
                    "-e inject=read,write:delay_exit=30000 7zz \"$@\"\n");
  fs::permissions(path, fs::perms(0755));
  return path;
}

// Runs `call` under a fake clock, moving it on by a heartbeat interval again and again while
// 7-Zip runs, and gives the heartbeat texts.
std::vector<std::string> beatsOf(const std::string& tool, const SevenZipCall& call,
                                 const std::string& activity,
                                 Result<SevenZipOutcome>* outcome = nullptr) {
  auto transport = std::make_shared<test::FakeTransport>();
  APIClient client("https://srv", "key", transport);
  FakeClock clock;
  const Env env = test::ClientEnv(client, NullLog(), clock);
  auto run = std::async(std::launch::async, [&] { return RunSevenZip(env, tool, call, activity); });
  while (run.wait_for(0s) != std::future_status::ready) {
    if (clock.AwaitWaiters(1)) clock.Advance(std::chrono::seconds(20));
    std::this_thread::sleep_for(100ms);  // pacing only: 7-Zip prints about twice a second
  }
  Result<SevenZipOutcome> r = run.get();
  std::vector<std::string> texts;
  for (const auto& b : transport->SentTo("/api/agent/heartbeat"))
    texts.push_back(nlohmann::json::parse(*b.body)["current_activity"]);
  if (outcome != nullptr) *outcome = std::move(r);
  return texts;
}

// The percentages the texts carry after "<activity>: ", in order; every text keeps the
// activity as its beginning.
std::vector<int> percentsOf(const std::vector<std::string>& texts, const std::string& activity) {
  std::vector<int> out;
  const std::regex shape(
      std::regex_replace(activity, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
      R"(: (\d+)%(, about .+ left)?)");
  for (const std::string& t : texts) {
    EXPECT_EQ(t.rfind(activity, 0), 0u) << t;
    std::smatch m;
    if (t == activity) continue;  // nothing known yet
    EXPECT_TRUE(std::regex_match(t, m, shape)) << t;
    if (!m.empty()) out.push_back(std::stoi(m[1]));
  }
  return out;
}

TEST(SevenZipProgress, HeartbeatsOfCompressingAndUnpackingCarryGrowingPercentages) {
  if (!test::HaveProgram("7zz") || !test::HaveProgram("strace")) {
    GTEST_SKIP() << "7zz or strace is not installed";
  }
  TempDir dir;
  const std::string tool = slowSevenZip(dir);
  const std::string src = noiseFile(dir, "sales.bak", 16u << 20);
  const std::string archive = src + ".7z";

  SevenZipCall pack;
  pack.switches = {"a", "-t7z", "-mx0", "-y"};
  pack.names = {archive, src};
  pack.password = "secret";
  pack.op = SevenZipOp::kCreate;
  pack.passwordFor = [](const std::string&, const std::string& pw) {
    return Result<SevenZipPassword>(SevenZipPassword{{"-p" + pw}, {}});
  };
  Result<SevenZipOutcome> made = Error("not run");
  const std::vector<std::string> packBeats = beatsOf(tool, pack, "encrypting sales", &made);
  ASSERT_TRUE(made) << made.error().Message();
  ASSERT_FALSE(made->error) << made->text;
  std::vector<int> packed = percentsOf(packBeats, "encrypting sales");
  EXPECT_TRUE(std::is_sorted(packed.begin(), packed.end())) << ::testing::PrintToString(packed);
  ASSERT_FALSE(packed.empty());
  EXPECT_LT(packed.front(), packed.back()) << ::testing::PrintToString(packBeats);
  // What comes back holds 7-Zip's messages, and nothing of its progress.
  EXPECT_NE(made->text.find("Everything is Ok"), std::string::npos) << made->text;
  EXPECT_EQ(made->text.find('%'), std::string::npos) << made->text;

  SevenZipCall unpack;
  unpack.switches = {"x", "-y", "-o" + dir.Sub("out")};
  unpack.names = {archive};
  unpack.password = "secret";
  unpack.passwordFor = pack.passwordFor;
  Result<SevenZipOutcome> got = Error("not run");
  const std::vector<std::string> unpackBeats = beatsOf(tool, unpack, "Unpacking the copy", &got);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_FALSE(got->error) << got->text;
  std::vector<int> unpacked = percentsOf(unpackBeats, "Unpacking the copy");
  EXPECT_TRUE(std::is_sorted(unpacked.begin(), unpacked.end()));
  ASSERT_FALSE(unpacked.empty());
  EXPECT_LT(unpacked.front(), unpacked.back()) << ::testing::PrintToString(unpackBeats);
  EXPECT_EQ(test::ReadFileText(paths::Join(dir.Sub("out"), "sales.bak")).size(), 16u << 20);
}

TEST(SevenZipProgress, AFailureTextHoldsTheMessagesWithoutProgressLines) {
  if (!test::HaveProgram("7zz")) GTEST_SKIP() << "7zz is not installed";
  TempDir dir;
  const std::string src = noiseFile(dir, "sales.bak", 4u << 20);
  const std::string archive = src + ".7z";
  auto argPassword = [](const std::string&, const std::string& pw) {
    return Result<SevenZipPassword>(SevenZipPassword{{"-p" + pw}, {}});
  };
  SevenZipCall pack;
  pack.switches = {"a", "-t7z", "-mx0", "-y"};
  pack.afterPassword = {"-mhe=on"};
  pack.names = {archive, src};
  pack.password = "secret";
  pack.op = SevenZipOp::kCreate;
  pack.passwordFor = argPassword;
  auto made = RunSevenZip(test::QuietEnv(), "7zz", pack, "");
  ASSERT_TRUE(made && !made->error);

  // A wrong password, and a damaged archive: 7-Zip fails part way, after some progress.
  SevenZipUnpacked wrong = UnpackFirst(test::QuietEnv(), "7zz", archive, dir.Sub("x1"),
                                       std::string("not it"), argPassword, "", "");
  ASSERT_EQ(wrong.step, SevenZipUnpacked::Step::kRun);
  EXPECT_TRUE(wrong.outcome.wrongPassword) << wrong.outcome.text;
  EXPECT_EQ(sevenZipFailureText(wrong.outcome, false).find('%'), std::string::npos)
      << wrong.outcome.text;

  SevenZipCall plain = pack;
  plain.afterPassword.clear();
  plain.password.reset();
  const std::string open = src + ".open.7z";
  plain.names = {open, src};
  ASSERT_FALSE(RunSevenZip(test::QuietEnv(), "7zz", plain, "")->error);
  {
    std::fstream f(open, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(2u << 20);
    f.write("damaged!", 8);
  }
  SevenZipCall check = plain;
  check.switches = {"t", "-y"};
  check.names = {open};
  auto tested = RunSevenZip(test::QuietEnv(), "7zz", check, "");
  ASSERT_TRUE(tested);
  ASSERT_TRUE(tested->error);
  const std::string text = sevenZipFailureText(*tested, false);
  EXPECT_NE(text.find("ERROR"), std::string::npos) << text;
  EXPECT_EQ(text.find('%'), std::string::npos) << text;
  EXPECT_EQ(text.find('\b'), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
}

}  // namespace
}  // namespace cvagent::archives
