/*
 * Checks that the default platform facts pass the newest version thresholds, and that an override
 * replaces them until it is reset.
 */
#include <gtest/gtest.h>

#include "platform/info/PlatformInfo.h"

namespace orvalis {
namespace {

TEST(PlatformInfo, DefaultsTakeTheModernBranchesAndTestsCanReachOlderOnes) {
  const auto& modern = PlatformInfo::current();
  // Thresholds the version-dependent branches compare against.
  EXPECT_GE(modern.appKitVersionNumber, 1561);
  EXPECT_GE(modern.coreFoundationVersionNumber, 1151.16);
  EXPECT_TRUE(modern.systemVersion.atLeast(10, 15));
  EXPECT_FALSE(modern.operatingSystemVersionString.empty());

  PlatformInfo old = PlatformInfo::newest();
  old.coreFoundationVersionNumber = 700;
  old.systemVersion = {10, 8, 5};
  PlatformInfo::override(old);
  EXPECT_EQ(PlatformInfo::current().coreFoundationVersionNumber, 700);
  // 10.8.5 is below 10.9 but satisfies 10.8.
  EXPECT_FALSE(PlatformInfo::current().systemVersion.atLeast(10, 9));
  EXPECT_TRUE(PlatformInfo::current().systemVersion.atLeast(10, 8));
  // The override outlives the object it was made from, so it has to be undone before other tests
  // read the platform facts.
  PlatformInfo::reset();
  EXPECT_EQ(PlatformInfo::current().coreFoundationVersionNumber, 1665.15);
}

}  // namespace
}  // namespace orvalis
