#include "app/shell.h"

#include <unistd.h>

#include <QBoxLayout>
#include <QLabel>
#include <QString>
#include <cstdio>

#include "input/input.h"

namespace app {
namespace {

// Qt reports a display it cannot reach with a warning and then qFatal, which aborts and dumps
// core. While the QApplication is being built, warnings are held back and a fatal message
// becomes one line and a clean exit; on success the held warnings are passed on.
QString last_startup_warning;
struct HeldMessage {
  QtMsgType type;
  QByteArray category;
  QString text;
};
QList<HeldMessage> held_messages;

void startup_message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtFatalMsg) {
    const QString reason = last_startup_warning.isEmpty() ? message.section('\n', 0, 0) : last_startup_warning;
    std::fprintf(stderr, "keldravon: cannot open the window: %s\n", qPrintable(reason.trimmed()));
    std::fflush(stderr);
    _exit(1);
  }
  if (type == QtWarningMsg || type == QtCriticalMsg) last_startup_warning = message;
  held_messages.append({type, context.category, message});
}

// A label above or beside the slider, and the setting's value beside it, as a player reads it.
QLabel* value_label(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setAlignment(Qt::AlignCenter);
  return label;
}

void build_octave_strip(Instrument& in, QBoxLayout* row) {
  auto* strip = new QVBoxLayout;
  strip->setContentsMargins(STRIP_SPACING, STRIP_SPACING, STRIP_SPACING, STRIP_SPACING);
  auto* title = new QLabel("Octave", in.root.get());
  title->setAlignment(Qt::AlignCenter);
  auto* value = value_label(in.root.get());
  in.octave_slider = new QSlider(Qt::Vertical, in.root.get());  // maximum at the top
  in.octave_slider->setAccessibleName("Octave");
  in.octave_slider->setRange(2, 6);
  in.octave_slider->setSingleStep(1);
  in.octave_slider->setPageStep(1);
  in.octave_slider->setTickPosition(QSlider::TicksRight);
  in.octave_slider->setTickInterval(1);
  strip->addWidget(title);
  strip->addWidget(value);
  strip->addWidget(in.octave_slider, 1, Qt::AlignHCenter);
  row->addLayout(strip);

  auto show = [&in, value] {
    in.octave_slider->setValue(in.current_octave);
    value->setText(QString::number(in.current_octave.value()));
  };
  QObject::connect(in.octave_slider, &QSlider::valueChanged, [&in](int octave) { in.current_octave = octave; });
  in.bindings.push_back(in.current_octave.addNotifier(show));
  show();
}

void build_volume_strip(Instrument& in, QBoxLayout* column) {
  auto* strip = new QHBoxLayout;
  strip->setContentsMargins(0, STRIP_SPACING, STRIP_SPACING, STRIP_SPACING);
  auto* title = new QLabel("Volume", in.root.get());
  auto* value = value_label(in.root.get());
  value->setMinimumWidth(value->fontMetrics().horizontalAdvance("0.00") + 4);
  in.volume_slider = new QSlider(Qt::Horizontal, in.root.get());
  in.volume_slider->setAccessibleName("Volume");
  in.volume_slider->setRange(0, 100);  // steps of 0.01
  in.volume_slider->setSingleStep(1);
  in.volume_slider->setPageStep(10);
  strip->addWidget(title);
  strip->addWidget(in.volume_slider, 1);
  strip->addWidget(value);
  column->addLayout(strip);

  auto show = [&in, value] {
    in.volume_slider->setValue(static_cast<int>(std::lround(in.current_volume * 100)));
    value->setText(QString::number(in.current_volume.value(), 'f', 2));
  };
  QObject::connect(in.volume_slider, &QSlider::valueChanged,
                   [&in](int hundredths) { in.current_volume = hundredths / 100.0; });
  in.bindings.push_back(in.current_volume.addNotifier(show));
  show();
}

}  // namespace

std::unique_ptr<QApplication> open_display(int& argc, char** argv) {
  const QtMessageHandler previous = qInstallMessageHandler(startup_message_handler);
  auto application = std::make_unique<QApplication>(argc, argv);
  qInstallMessageHandler(previous);
  for (const HeldMessage& held : std::as_const(held_messages))
    qt_message_output(held.type, QMessageLogContext(nullptr, 0, nullptr, held.category.constData()), held.text);
  held_messages.clear();
  return application;
}

void start_up(Instrument& in) {
  in.notes = pitch::generate_notes(3, 3);
  in.root = std::make_unique<QWidget>();

  auto* row = new QHBoxLayout(in.root.get());
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  build_octave_strip(in, row);
  auto* column = new QVBoxLayout;
  column->setSpacing(0);
  row->addLayout(column, 1);
  // The canvas goes above the volume strip, but is created after it as start-up orders it.
  auto* canvas_area = new QWidget(in.root.get());
  column->addWidget(canvas_area, 1);
  build_volume_strip(in, column);

  in.root->setWindowTitle("KELDRAVON");
  in.root->setWindowIcon(arc::app_icon());
  in.root->resize(WINDOW_WIDTH, WINDOW_HEIGHT);

  // The canvas sits in a plain area that may shrink below it: a smaller window shows the canvas's
  // top-left part instead of refusing to shrink or rescaling the circles.
  canvas_area->setMinimumSize(0, 0);
  canvas_area->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  in.canvas = new arc::Canvas(canvas_area);
  in.canvas->setAccessibleName("Notes");
  in.canvas->setAccessibleDescription(
      "37 circles, one for every note from C3 to C6; press one to play it, or type the note's key");
  in.canvas->move(0, 0);

  arc::draw_arc(in.notes, *in.canvas, in.circles);

  if (!in.play_note) in.play_note = [&in](double freq) { tone::play_note(*in.player, in.current_volume, freq); };
  input::bind({in.notes, *in.canvas, in.circles, in.play_note}, *in.root);
}

}  // namespace app
