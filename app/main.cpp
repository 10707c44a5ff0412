#include <QCoreApplication>
#include <QMetaObject>
#include <string>

#include "app/shell.h"
#include "tone/core.h"
#include "tone/graph.h"
#include "tone/tone.h"

int main(int argc, char** argv) {
  if (const std::optional<int> status = app::read_command_line(argc, argv)) return *status;
  // On PipeWire, the notes play inside its graph where they can: the program may start over here.
  if (tone::graph_reachable()) tone::put_graph_library_in_front(argv);
  auto application = app::open_display(argc, argv);
  // Destroyed after the window: closing hides the window at once, then the sounding notes play
  // to their end. The audio library comes up alongside the window.
  tone::Player player;
  app::Instrument instrument;
  instrument.player = &player;
  app::start_up(instrument);
  // The window answers while the library starts, however long that takes; if it cannot start,
  // the window goes again and the program stops. Told on the output's thread: handed over to
  // this one, which owns the window (the player, and with it that thread, ends before the
  // application does).
  player.when_started([&application, &instrument](const std::string& error) {
    if (error.empty()) return;
    QMetaObject::invokeMethod(
        application.get(),
        [&instrument, error] {
          tone::report(error);
          instrument.root->hide();
          QCoreApplication::exit(1);
        },
        Qt::QueuedConnection);
  });
  return application->exec();
}
