// Start-up probe for the benchmark: starts either the instrument exactly as main does, or a bare
// Qt window of the same size, prints the steady-clock time of the first painted frame, and exits.
// Usage: keldravon_first_paint app|bare
#include <QPainter>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "app/shell.h"
#include "tone/graph.h"

namespace {

// Peak resident memory so far, in kB, as the kernel counts it for this process alone.
long peak_rss_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Prints "<first paint, steady-clock ns> <peak RSS kB>".
void report_and_quit() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  std::printf("%lld %ld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()),
              peak_rss_kb());
  std::fflush(stdout);
  QTimer::singleShot(0, qApp, &QCoreApplication::quit);
}

class BareCanvas : public QWidget {
 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), Qt::black); }
};

// Reports once, after the canvas's first paint has finished. It watches the whole application:
// the program shows its window before its canvas could be watched on its own.
class FirstPaint : public QObject {
 public:
  FirstPaint() { qApp->installEventFilter(this); }

  bool eventFilter(QObject* target, QEvent* event) override {
    if (event->type() == QEvent::Paint && !reported_ &&
        (dynamic_cast<arc::Canvas*>(target) || dynamic_cast<BareCanvas*>(target))) {
      reported_ = true;
      qApp->removeEventFilter(this);
      QTimer::singleShot(0, qApp, report_and_quit);
    }
    return false;
  }

 private:
  bool reported_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  const bool bare = argc > 1 && std::strcmp(argv[1], "bare") == 0;
  // As main does: on PipeWire the instrument starts over with PipeWire's JACK library in front
  // (the time the benchmark counts begins before this process starts).
  if (!bare && tone::graph_reachable()) tone::put_graph_library_in_front(argv);
  auto application = app::open_display(argc, argv);
  FirstPaint first_paint;
  if (bare) {
    QWidget root;
    root.resize(app::WINDOW_WIDTH, app::WINDOW_HEIGHT);
    auto* canvas = new BareCanvas;
    canvas->setParent(&root);
    canvas->setFixedSize(arc::CANVAS_WIDTH, arc::CANVAS_HEIGHT);
    root.show();
    return application->exec();
  }
  const app::Program program;
  return application->exec();
}
