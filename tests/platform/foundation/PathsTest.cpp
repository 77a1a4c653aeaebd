/*
 * Checks where the documents directory is looked up and when it is created. The tests redirect
 * HOME and the XDG variables to a temporary folder, so the real home directory is not touched.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/foundation/Paths.h"
#include "support/TestSupport.h"

namespace orvalis {
namespace {

TEST(Paths, DocumentsFollowTheUserDirsFileAndAreCreatedOnRequest) {
  test::TempDir home;
  test::ScopedEnv h("HOME", home.path().string());
  test::ScopedEnv c("XDG_CONFIG_HOME", (home / "cfg").string());
  // Unset, so that the entry in user-dirs.dirs decides; its $HOME is expanded to the temporary
  // folder.
  test::ScopedEnv noDocs("XDG_DOCUMENTS_DIR", std::nullopt);
  std::filesystem::create_directories(home / "cfg");
  test::writeFile(home / "cfg" / "user-dirs.dirs", "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");

  // Without permission to create it, a missing folder gives no value.
  EXPECT_FALSE(documentsDirectory(false).has_value());
  const auto created = documentsDirectory(true);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(*created, home / "Dokumente");
  EXPECT_TRUE(std::filesystem::is_directory(*created));
}

TEST(Paths, DocumentsDefaultToHomeAndFailWhenTheyCannotBeMade) {
  test::TempDir home;
  test::ScopedEnv h("HOME", home.path().string());
  test::ScopedEnv c("XDG_CONFIG_HOME", (home / "cfg").string());
  test::ScopedEnv noDocs("XDG_DOCUMENTS_DIR", std::nullopt);
  // No config folder was made here, so the lookup falls through to Documents under HOME.
  EXPECT_EQ(documentsDirectory(true), home / "Documents");

  // A plain file where the folder should be.
  test::ScopedEnv d("XDG_DOCUMENTS_DIR", (home / "file").string());
  test::writeFile(home / "file", "x");
  EXPECT_FALSE(documentsDirectory(true).has_value());
}

}  // namespace
}  // namespace orvalis
