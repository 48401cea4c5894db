/*
 * Exercises the connect step on a POSIX system with the quiet test environment: a path that is a
 * writable folder comes back unchanged, even with credentials set, and a share path that is not
 * one is refused with instructions to mount it.
 */
#include <gtest/gtest.h>

#include "destinations/destination.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace cvagent::destinations {
namespace {

// Linux has no SMB client of the agent's own: a mounted share works, anything else is
// explained.
TEST(ConnectDestinationPosixTest, MountedShareWorksOtherSharesAreExplained) {
  test::TempDir mounted;
  protocol::Destination d;
  d.Kind = "smb";
  d.UNCPath = mounted.path();
  d.Username = "bob";
  d.Password = "TopSecret42";
  ConnectResult r = ConnectDestination(test::QuietEnv(), d);
  EXPECT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_EQ(r.path, mounted.path());

  // Username and password are still set from above, so matching the whole text also shows that
  // neither reaches the error. The quoted path has each backslash doubled.
  d.UNCPath = R"(\\srv\backup)";
  r = ConnectDestination(test::QuietEnv(), d);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.path, "");
  EXPECT_EQ(r.error.value_or(""),
            R"(the SMB path "\\\\srv\\backup" is not a writable folder on this machine, and )"
            "the agent cannot open SMB connections itself on this platform: mount the share "
            "first (for example with mount -t cifs) and set the storage's path to the mounted "
            "folder, which must exist and be writable by the agent");

  d.Kind = "local";
  d.UNCPath = mounted.path();
  r = ConnectDestination(test::QuietEnv(), d);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.path, mounted.path());
}

}  // namespace
}  // namespace cvagent::destinations
