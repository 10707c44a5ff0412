// The buffering remembered between runs, in a state file of a scratch folder.
#include "tone/memory.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

// The tests store and recall levels by route through remember_level and recall_level, using a file
// below a fresh temporary folder that SetUp makes and TearDown removes, so none meets another's
// lines. SetUp leaves the file and its parent folders uncreated, which makes a first recall a
// lookup in a missing folder and a first remember responsible for creating it. The last test opens
// no file: it only changes the environment and compares the resulting path.
class Memory : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X's, so this has to be a writable array, not a
    // pointer to a literal.
    char folder[] = "/tmp/keldravon-memory-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    dir = folder;
    path = dir + "/state/keldravon/buffering";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string dir, path;
};

TEST_F(Memory, EachRouteRecallsWhatItSettledOnLast) {
  EXPECT_EQ(tone::recall_level(path, "pulse"), std::nullopt) << "nothing yet, and no folder";
  tone::remember_level(path, "pulse", 0);
  tone::remember_level(path, "pipewire", 2);
  // The second value for pulse replaces its 0, with the pipewire line written in between left as
  // it was.
  tone::remember_level(path, "pulse", 1);
  EXPECT_EQ(tone::recall_level(path, "pulse"), 1u);
  EXPECT_EQ(tone::recall_level(path, "pipewire"), 2u);
  EXPECT_EQ(tone::recall_level(path, "hw"), std::nullopt);
}

TEST_F(Memory, AFileItCannotTrustIsIgnored) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // first recall.
  std::ofstream(path) << "pulse 128\n"         // cut short
                         "pipewire 1000 2\n"   // not a notch (an older version's, or edited)
                         "garbage\n\n"
                         "hw 128 3\n";
  EXPECT_EQ(tone::recall_level(path, "pulse"), std::nullopt);
  EXPECT_EQ(tone::recall_level(path, "pipewire"), std::nullopt);
  // This line follows two bad ones, a junk one and a blank one, and still counts: a bad line costs
  // only itself.
  EXPECT_EQ(tone::recall_level(path, "hw"), tone::level_of({128, 3}));
  tone::remember_level(path, "pulse", 2);
  EXPECT_EQ(tone::recall_level(path, "hw"), tone::level_of({128, 3})) << "the others' lines stay";
}

TEST_F(Memory, ARouteThatWouldBreakTheFileIsNotWritten) {
  tone::remember_level(path, "pulse", 1);
  for (const char* route : {"", "two words", "line\nbreak", "../x"}) {
    SCOPED_TRACE(route);
    tone::remember_level(path, route, 0);
    EXPECT_EQ(tone::recall_level(path, route), std::nullopt);
  }
  EXPECT_EQ(tone::recall_level(path, "pulse"), 1u);
}

TEST_F(Memory, LivesUnderTheStateFolderOfTheEnvironment) {
  ASSERT_EQ(setenv("XDG_STATE_HOME", "/somewhere/state", 1), 0);
  EXPECT_EQ(tone::state_file_path(), "/somewhere/state/keldravon/buffering");
  ASSERT_EQ(setenv("XDG_STATE_HOME", "relative", 1), 0);  // not absolute: to be ignored
  ASSERT_EQ(setenv("HOME", "/home/player", 1), 0);
  EXPECT_EQ(tone::state_file_path(), "/home/player/.local/state/keldravon/buffering");
  unsetenv("XDG_STATE_HOME");
  unsetenv("HOME");
  EXPECT_EQ(tone::state_file_path(), "");
}

}  // namespace
