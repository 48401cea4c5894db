#include <gtest/gtest.h>

#include "archives/vss_common.h"
#include "support/recording_log.h"
#include "support/temp_dir.h"

namespace cvagent::archives {
namespace {

// No path here is on a Windows volume: the refusal comes before any program runs.
TEST(NativeShadowCopies, RefuseEveryPathHere) {
  test::TempDir dir;
  test::RecordingLog log;
  class NoRuns : public ProcessRunner {
   public:
    ProcessResult Run(const ProcessSpec& spec) override {
      ADD_FAILURE() << "ran " << spec.program;
      return {};
    }
  } runner;
  ShadowCopies sc(NativeShadowPlatform(), runner, SystemClock(), dir.Sub("cvvss"));
  for (const std::string& src : {dir.path(), std::string("/"), std::string("C:\\Data")}) {
    auto r = sc.BeginShadowCopy(src, log);
    ASSERT_FALSE(r.ok());
    ASSERT_NE(r.error().As<CopyFailure>(), nullptr);
    EXPECT_EQ(r.error().As<CopyFailure>()->text, kShadowNotLocalText) << src;
  }
  EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
}  // namespace cvagent::archives
