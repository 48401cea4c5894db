// Linked into every unit-test binary: its agent data folder (ProgramData) is a fresh temporary
// folder of its own, so a test that does not set one never reads or leaves queued reports, tool
// logs or records in the machine's folder (or a Wine prefix's shared C:\ProgramData).
#include <gtest/gtest.h>

#include <memory>

#include "support/temp_dir.h"

namespace cvagent::test {
namespace {

class OwnDataFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    folder_ = std::make_unique<TempDir>();
    ScopedEnv::Set("ProgramData", folder_->path());
  }
  void TearDown() override {
    ScopedEnv::Set("ProgramData", "");
    folder_.reset();
  }

 private:
  std::unique_ptr<TempDir> folder_;
};

[[maybe_unused]] ::testing::Environment* const ownDataFolder =
    ::testing::AddGlobalTestEnvironment(new OwnDataFolder);

}  // namespace
}  // namespace cvagent::test
