#include <QMetaObject>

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
  // The library may take seconds to start (a slow device probe, a stalled sound server), and the
  // window answers meanwhile: its outcome comes later, from the output's thread, and is handed to
  // this one. If the library could not start, the window goes again.
  player.when_started([application = application.get(), &instrument](const std::string& error) {
    if (error.empty()) return;
    QMetaObject::invokeMethod(
        application,
        [&instrument, error] {
          tone::report(error);
          instrument.root->hide();
          QCoreApplication::exit(1);
        },
        Qt::QueuedConnection);
  });
  return application->exec();
}
