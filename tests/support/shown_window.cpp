#include "tests/support/shown_window.h"

#include <QTest>

#include "input/input.h"

namespace support {

bool show_window(app::Instrument& in) {
  app::start_up(in);
  in.root->show();
  if (!QTest::qWaitForWindowExposed(in.root.get())) return false;
  QApplication::setActiveWindow(in.root.get());
  return true;
}

int ShownWindow::circle_of(const std::string& note) const {
  return input::circle_for(in.circles, freq_of(note));
}

bool ShownWindow::is_white(int circle) const {
  return in.canvas->fill(circle) == QColor(Qt::white);
}

int ShownWindow::white_circles() const {
  int count = 0;
  for (int handle : in.canvas->handles()) count += is_white(handle);
  return count;
}

}  // namespace support
