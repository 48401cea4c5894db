/*
 * Moves the last-write time back through std::filesystem; an error is a non-fatal test failure
 * that names the path, so the calling test goes on.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "common/fs.h"
#include "support/file_age.h"

namespace cvagent::test {

void Backdate(const std::string& path, Duration by) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::last_write_time(FsPath(path),
                      fs::file_time_type::clock::now() -
                          std::chrono::duration_cast<fs::file_time_type::duration>(by),
                      ec);
  EXPECT_FALSE(ec) << path << ": " << ec.message();
}

}  // namespace cvagent::test
