#include <cstdio>

#include "app/shell.h"
#include "tone/tone.h"

int main(int argc, char** argv) {
  auto application = app::open_display(argc, argv);
  // Opened before the window is built, so a failure leaves no window behind. Destroyed after
  // the window: closing hides it at once, then the sounding notes play to their end.
  tone::Player player;
  if (!player.error().empty()) {
    std::fprintf(stderr, "keldravon: %s\n", player.error().c_str());
    return 1;
  }
  app::Instrument instrument;
  instrument.player = &player;
  app::start_up(instrument);
  instrument.root->show();
  return application->exec();
}
