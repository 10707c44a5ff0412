// The fixture of every test that plays through a private sound server. Each test runs once per
// server, named `.../pulse` and `.../pipewire` (from PrintTo), on a server of its own:
//
//   class Audio : public support::SoundTest {};
//   INSTANTIATE_TEST_SUITE_P(Servers, Audio, ::testing::ValuesIn(support::SERVERS),
//                            ::testing::PrintToStringParamName());
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/sound_server.h"
#include "tone/tone.h"

namespace support {

class SoundTest : public ::testing::TestWithParam<Server> {
 protected:
  // The server is made here, before the members of a derived fixture, because it points this
  // process's environment at itself and a Player member must find it there. Unstarted if
  // `start_now` is false (the test starts it, or shows what happens without one). Null where
  // this kind of server cannot run here; SetUp then skips.
  explicit SoundTest(bool start_now = true)
      : why_unavailable_(why_unavailable(GetParam())),
        server(why_unavailable_.empty() ? make_server(GetParam(), start_now) : nullptr) {}

  // Skips the test, saying why, where the server cannot run here. A derived SetUp calls this
  // first and returns if IsSkipped().
  void SetUp() override {
    if (!server) GTEST_SKIP() << why_unavailable_;
  }

  // Plays quiet notes until the output and the server have settled (see support::settle), so
  // that a test's own notes meet what a player would after a moment. Records how many notes
  // that took.
  void settle(tone::Player& player) { RecordProperty("settling_notes", support::settle(*server, player)); }

 private:
  const std::string why_unavailable_;

 protected:
  std::unique_ptr<SoundServer> server;
};

}  // namespace support
