#include "input/input.h"

#include <QApplication>

namespace input {

const std::map<std::string, pitch::NoteName, std::less<>> key_to_note = {
    // Lower letter row: C4 to C5; the home row above it: the sharps of octave 4.
    {"x", "C4"},
    {"c", "D4"},
    {"v", "E4"},
    {"b", "F4"},
    {"n", "G4"},
    {"m", "A4"},
    {",", "B4"},
    {".", "C5"},
    {"d", "C#4"},
    {"f", "D#4"},
    {"h", "F#4"},
    {"j", "G#4"},
    {"k", "A#4"},
    // Upper letter row: C5 to C6; the digit row above it: the sharps of octave 5.
    {"q", "C5"},
    {"w", "D5"},
    {"e", "E5"},
    {"r", "F5"},
    {"t", "G5"},
    {"y", "A5"},
    {"u", "B5"},
    {"i", "C6"},
    {"2", "C#5"},
    {"3", "D#5"},
    {"5", "F#5"},
    {"6", "G#5"},
    {"7", "A#5"},
};

bool play_circle(const Targets& targets, int circle) {
  const auto freq = arc::note_circles(targets.canvas.circles(), circle);
  if (!freq) return false;
  targets.play_note(*freq);
  arc::flash_circle(targets.canvas, circle);
  return true;
}

namespace {

int nearest(const Targets& targets, QPointF point) {
  return arc::nearest_circle(targets.canvas.circles(), point.x(), point.y());
}

}  // namespace

bool on_click(const Targets& targets, const QMouseEvent& event) {
  return play_circle(targets, nearest(targets, event.position()));
}

int on_touch(const Targets& targets, const QTouchEvent& event) {
  int played = 0;
  for (const QEventPoint& point : event.points())
    if (point.state() == QEventPoint::Pressed)
      played += play_circle(targets, nearest(targets, point.position()));
  return played;
}

QString circle_label(const Targets& targets, int circle) {
  const arc::Circle* found = arc::find_circle(targets.canvas.circles(), circle);
  if (!found) return {};
  QStringList keys;  // in the key table's order: "." before "q"
  for (const auto& [text, key_note] : key_to_note)
    if (key_note == found->note) keys << QString::fromStdString(text);
  const QString label = QString::fromStdString(found->note);
  if (keys.size() == 1) return label + " — key " + keys.front();
  if (keys.size() > 1) return label + " — keys " + keys.mid(0, keys.size() - 1).join(", ") + " and " + keys.back();
  return label;
}

namespace {

// The note the key table gives for the typed character; nullptr if the key plays none.
const pitch::NoteName* note_of_key(const QKeyEvent& event) {
  // Lower-cased, so Shift and Caps Lock play the same note as the plain key.
  const auto note = key_to_note.find(event.text().toLower().toStdString());
  return note == key_to_note.end() ? nullptr : &note->second;
}

}  // namespace

bool on_key(const Targets& targets, const QKeyEvent& event) {
  const pitch::NoteName* note = note_of_key(event);
  return note && play_circle(targets, arc::circle_of(targets.canvas.circles(), *note));
}

namespace {

// Sees presses on the canvas, and every key press in the application, before any widget does.
class Bindings : public QObject {
 public:
  Bindings(Targets targets, QWidget& window) : QObject(&window), targets_(std::move(targets)), window_(window) {
    targets_.canvas.installEventFilter(this);
    qApp->installEventFilter(this);
    // The canvas keeps these hooks and they reach into the bindings. Both are owned by the window,
    // the canvas from earlier on, so it is destroyed first and never calls a dead hook.
    targets_.canvas.set_name_hook([this](int circle) { return circle_label(targets_, circle); });
    targets_.canvas.set_press_hook([this](int circle) { play_circle(targets_, circle); });
  }

 protected:
  bool eventFilter(QObject* receiver, QEvent* event) override {
    switch (event->type()) {
      // A quick second click also arrives as a press (followed by a double click, left alone).
      case QEvent::MouseButtonPress: {
        const auto& press = static_cast<const QMouseEvent&>(*event);
        if (receiver != &targets_.canvas || press.button() != Qt::LeftButton) return false;
        // A touch the canvas took has played already; the press Qt may make of it must not play again.
        if (press.device() && press.device()->type() == QInputDevice::DeviceType::TouchScreen) return true;
        on_click(targets_, press);
        return true;
      }
      case QEvent::TouchBegin:
      case QEvent::TouchUpdate:
      case QEvent::TouchEnd: {
        if (receiver != &targets_.canvas) return false;
        on_touch(targets_, static_cast<const QTouchEvent&>(*event));
        // Taken, so Qt makes no mouse press of it and sends this canvas the rest of the touch.
        event->accept();
        return true;
      }
      case QEvent::KeyPress: {
        // Taking the played key stops Qt from offering it to the parents of the focused widget,
        // which would play it again; untabled keys go on to the widget (arrows move a slider).
        const auto* widget = qobject_cast<QWidget*>(receiver);
        if (!widget || widget->window() != &window_) return false;
        return on_key(targets_, static_cast<const QKeyEvent&>(*event));
      }
      default:
        return false;
    }
  }

 private:
  Targets targets_;
  QWidget& window_;
};

}  // namespace

void bind(Targets targets, QWidget& window) {
  new Bindings(std::move(targets), window);
}

}  // namespace input
