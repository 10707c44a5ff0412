#include <QTimer>

#include "app/shell.h"
#include "tone/tone.h"

int main(int argc, char** argv) {
  if (const std::optional<int> status = app::read_command_line(argc, argv)) return *status;
  auto application = app::open_display(argc, argv);
  // Destroyed after the window: closing hides the window at once, then the sounding notes play
  // to their end. The audio library comes up alongside the window.
  tone::Player player;
  app::Instrument instrument;
  instrument.player = &player;
  app::start_up(instrument);
  // Checked once the window has had its first chance to paint; if the audio library could not
  // start, the window goes again before anyone can play it.
  QTimer::singleShot(0, application.get(), [&player, &instrument] {
    if (player.error().empty()) return;
    tone::report(player.error());
    instrument.root->hide();
    QCoreApplication::exit(1);
  });
  return application->exec();
}
