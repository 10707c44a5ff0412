#include "app/shell.h"

int main(int argc, char** argv) {
  auto application = app::open_display(argc, argv);
  app::Instrument instrument;
  app::start_up(instrument);
  instrument.root->show();
  return application->exec();
}
