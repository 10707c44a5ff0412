/*
 * Brings the instrument's window up for a test and reads its circles back from the canvas, where a
 * circle counts as white when its fill is exactly Qt::white.
 */
#include "tests/support/shown_window.h"

#include <QTest>

namespace support {

bool show_window(app::Instrument& in) {
  app::start_up(in);
  if (!QTest::qWaitForWindowExposed(in.root.get())) return false;
  QApplication::setActiveWindow(in.root.get());
  return true;
}

int ShownWindow::circle_of(const std::string& note) const {
  return arc::circle_of(in.circles, note);
}

bool ShownWindow::is_white(int circle) const {
  return in.canvas->fill(circle) == QColor(Qt::white);
}

int ShownWindow::white_circles() const {
  int count = 0;
  // Circle handles start at 1, hence the inclusive upper bound.
  for (int handle = 1; handle <= static_cast<int>(in.circles.size()); ++handle) count += is_white(handle);
  return count;
}

}  // namespace support
