#include <gtest/gtest.h>

#include <string>

#include "common/gotext.h"
#include "destinations/destination.h"
#include "destinations/netuse.h"
#include "support/temp_dir.h"

namespace cvagent::destinations {
namespace {

TEST(WNetWindowsTest, ErrorTextIsTheSystemsMessage) {
  std::string text = wnetErrorText(5);
  ASSERT_EQ(text.rfind("System error 5: ", 0), 0u) << text;
  std::string message = text.substr(16);
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(message, TrimSpace(message)) << "the message keeps white space at its ends";
  EXPECT_NE(message, "Windows error 5");
}

TEST(ConnectDestinationWindowsTest, UsableFolderNeedsNoConnection) {
  test::TempDir dir;
  protocol::Destination d;
  d.Kind = "smb";
  d.UNCPath = dir.path();
  ConnectResult r = ConnectDestination(d);
  EXPECT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_EQ(r.path, dir.path());

  d.Kind = "local";
  r = ConnectDestination(d);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.path, dir.path());
}

// A NUL would cut the path short in the system call; the connection is refused with
// "invalid parameter" before Windows is asked.
TEST(ConnectDestinationWindowsTest, PathWithNulIsRefused) {
  test::TempDir dir;
  protocol::Destination d;
  d.Kind = "smb";
  d.UNCPath = dir.path() + std::string(1, '\0') + "x";
  d.Password = "TopSecret42";
  ConnectResult r = ConnectDestination(d);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.value_or(""), wnetErrorText(87));
}

}  // namespace
}  // namespace cvagent::destinations
