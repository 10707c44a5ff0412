// The fixture of every test that plays through a private sound server, on a server of its own.
// Either each test runs once per server, named `.../pulse` and `.../pipewire` (from PrintTo):
//
//   class Audio : public support::SoundTest {};
//   INSTANTIATE_TEST_SUITE_P(Servers, Audio, ::testing::ValuesIn(support::SERVERS),
//                            ::testing::PrintToStringParamName());
//
// or once per route (tests/support/routes.h), named `.../pulse` to `.../pipewire_graph48`, the
// test program's main being route_main.cpp:
//
//   class Audio : public support::RouteTest {};
//   INSTANTIATE_TEST_SUITE_P(Routes, Audio, ::testing::ValuesIn(support::ROUTES),
//                            ::testing::PrintToStringParamName());
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/routes.h"
#include "tests/support/sound_server.h"
#include "tone/tone.h"

namespace support {

inline Server server_of(Server server) {
  return server;
}
inline Sink sink_of(Server) {
  return Sink::test;
}
inline std::string why_not_in_this_process(Server) {
  return "";
}

// `Where`: a Server or a Route.
template <typename Where>
class BasicSoundTest : public ::testing::TestWithParam<Where> {
 protected:
  // The server is made here, before the members of a derived fixture, because it points this
  // process's environment at itself and a Player member must find it there. Unstarted if
  // `start_now` is false (the test starts it, or shows what happens without one). Null where
  // this kind of server cannot run here; SetUp then skips. With `headphones`, the server has a
  // second sink (make_server).
  explicit BasicSoundTest(bool start_now = true, bool headphones = false)
      : why_unavailable_(why_unavailable(this->GetParam())),
        server(why_unavailable_.empty()
                   ? make_server(server_of(this->GetParam()), start_now, sink_of(this->GetParam()), headphones)
                   : nullptr) {}

  // Skips the test, saying why, where the server cannot run here or the route cannot be taken in
  // this process. A derived SetUp calls this first and returns if IsSkipped().
  void SetUp() override {
    if (!server) GTEST_SKIP() << why_unavailable_;
    if (const std::string why = why_not_in_this_process(this->GetParam()); !why.empty()) GTEST_SKIP() << why;
  }

  // Plays quiet notes until the output and the server have settled (see support::settle), so
  // that a test's own notes meet what a player would after a moment. Records how many notes
  // that took.
  void settle(tone::Player& player) { this->RecordProperty("settling_notes", support::settle(*server, player)); }

 private:
  const std::string why_unavailable_;

 protected:
  std::unique_ptr<SoundServer> server;
};

class SoundTest : public BasicSoundTest<Server> {
 protected:
  using BasicSoundTest::BasicSoundTest;
};
class RouteTest : public BasicSoundTest<Route> {
 protected:
  using BasicSoundTest::BasicSoundTest;
};

}  // namespace support
