#include "app/shell.h"

#include <unistd.h>

#include <QBoxLayout>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QLabel>
#include <QMainWindow>
#include <QMetaObject>
#include <QString>
#include <QWindow>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "input/input.h"
#include "tone/core.h"
#include "tone/tone.h"

namespace app {
namespace {

constexpr int STRIP_SPACING = 10;  // around each slider's strip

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
    tone::report("cannot open the window: no display is reachable; start it from a desktop session, or check "
                 "DISPLAY and WAYLAND_DISPLAY (" + reason.trimmed().toStdString() + ")");
    _exit(1);
  }
  if (type == QtWarningMsg || type == QtCriticalMsg) last_startup_warning = message;
  held_messages.append({type, context.category, message});
}

// Qt's own command-line options, which QApplication takes out of argv as it is built. They are
// known here so that the command line can be checked before there is a display, and an option that
// is neither Qt's nor ours refused at once instead of being left unread.
struct QtOption {
  const char* name;
  const char* value;  // nullptr for a flag
  const char* description;
};
constexpr QtOption QT_OPTIONS[] = {
    {"platform", "name", "The window system plugin (xcb, wayland, offscreen), as QT_QPA_PLATFORM."},
    {"platformpluginpath", "path", "Where to look for window system plugins."},
    {"platformtheme", "name", "The platform theme plugin."},
    {"plugin", "name", "An input plugin to load as well."},
    {"qwindowgeometry", "geometry", "The window's geometry, as WIDTHxHEIGHT+X+Y."},
    {"qwindowicon", "file", "The window's icon."},
    {"qwindowtitle", "title", "The window's title."},
    {"style", "name", "The widget style."},
    {"stylesheet", "file", "A style sheet to apply."},
    {"reverse", nullptr, "Lays the window out from right to left."},
    {"session", "id", "The session to restore."},
    {"widgetcount", nullptr, "Counts the widgets left at exit, for debugging."},
    {"qmljsdebugger", "port", "Qt's QML debugger (unused here)."},
    {"nograb", nullptr, "Never grabs the pointer or the keyboard."},
    {"dograb", nullptr, "Grabs them even under a debugger."},
    // X11 only.
    {"display", "name", "The X display to open."},
    {"geometry", "geometry", "As -qwindowgeometry."},
    {"title", "title", "As -qwindowtitle."},
    {"icon", "file", "As -qwindowicon."},
    {"name", "name", "The instance name in the window's class."},
    {"visual", "id", "The X visual to use."},
};

// The lines that --help-all adds: Qt's options, each as the parser shows ours.
QString qt_options_help() {
  QCommandLineParser listing;
  for (const QtOption& qt : QT_OPTIONS) listing.addOption({qt.name, qt.description, qt.value ? qt.value : ""});
  const QString text = listing.helpText();
  return "\nQt's options, passed on to Qt:" + text.mid(text.indexOf('\n', text.indexOf("Options:")));
}

// The setting -> slider half of a strip's two-way binding, kept by the slider: it goes with the
// window, before the setting it watches (Instrument declares the settings first).
class SettingShown : public QObject {
 public:
  SettingShown(QSlider* slider, QPropertyNotifier notifier) : QObject(slider), notifier_(std::move(notifier)) {}

 private:
  QPropertyNotifier notifier_;
};

// One setting's strip: the slider with its title and the setting's value as a player reads it,
// stacked above a vertical slider or lined up beside a horizontal one. The slider and the
// setting are bound both ways: moving either moves the other.
struct Strip {
  const char* title;
  Qt::Orientation orientation;
  int minimum, maximum, page_step;  // in slider steps
};

template <typename T, typename ToSteps, typename FromSteps, typename Shown>
QSlider* build_strip(QBoxLayout* into, const Strip& strip, QProperty<T>& setting, ToSteps to_steps,
                     FromSteps from_steps, Shown shown) {
  QWidget* parent = into->parentWidget();
  const bool vertical = strip.orientation == Qt::Vertical;
  auto* title = new QLabel(strip.title, parent);
  auto* value = new QLabel(parent);
  value->setAlignment(Qt::AlignCenter);
  auto* slider = new QSlider(strip.orientation, parent);  // a vertical one has its maximum at the top
  slider->setAccessibleName(strip.title);
  slider->setRange(strip.minimum, strip.maximum);
  slider->setSingleStep(1);
  slider->setPageStep(strip.page_step);

  QBoxLayout* box = nullptr;
  if (vertical) {
    box = new QVBoxLayout;
    box->setContentsMargins(STRIP_SPACING, STRIP_SPACING, STRIP_SPACING, STRIP_SPACING);
    title->setAlignment(Qt::AlignCenter);
    slider->setTickPosition(QSlider::TicksRight);
    slider->setTickInterval(1);
    box->addWidget(title);
    box->addWidget(value);
    box->addWidget(slider, 1, Qt::AlignHCenter);
  } else {
    // Its left neighbour already leaves space; so does the canvas above.
    box = new QHBoxLayout;
    box->setContentsMargins(0, STRIP_SPACING, STRIP_SPACING, STRIP_SPACING);
    value->setMinimumWidth(value->fontMetrics().horizontalAdvance(shown(from_steps(strip.maximum))) + 4);
    box->addWidget(title);
    box->addWidget(slider, 1);
    box->addWidget(value);
  }
  into->addLayout(box);

  auto show = [&setting, slider, value, to_steps, shown] {
    slider->setValue(to_steps(setting.value()));
    value->setText(shown(setting.value()));
  };
  QObject::connect(slider, &QSlider::valueChanged, [&setting, from_steps](int steps) { setting = from_steps(steps); });
  new SettingShown(slider, setting.addNotifier(show));
  show();
  return slider;
}

void build_octave_strip(Instrument& in, QBoxLayout* row) {
  const auto same = [](int octave) { return octave; };
  in.octave_slider = build_strip(row, {"Octave", Qt::Vertical, 2, 6, 1}, in.current_octave, same, same,
                                 [](int octave) { return QString::number(octave); });
}

void build_volume_strip(Instrument& in, QBoxLayout* column) {
  in.volume_slider = build_strip(
      column, {"Volume", Qt::Horizontal, 0, 100, 10}, in.current_volume,
      [](double volume) { return static_cast<int>(std::lround(volume * 100)); },  // steps of 0.01
      [](int hundredths) { return hundredths / 100.0; }, [](double volume) { return QString::number(volume, 'f', 2); });
}

// Opening the audio output takes a few milliseconds, more on a busy machine. While the window is
// active the output is held open, so that the first note after a pause is as quick as any other;
// once another window has the focus, or this one is minimised or hidden, it closes when idle. The
// moments a player reaches for the instrument come before the first note: the window gaining the
// focus, the pointer entering the window or moving over it (a pointer left resting inside during
// the pause enters nothing; it moves towards the circle before the press).
class NoteLikely : public QObject {
 public:
  NoteLikely(QWidget& window, tone::Player& player) : QObject(&window), window_(window), player_(player) {
    qApp->installEventFilter(this);
    player_.hold_open(window_.isActiveWindow());
  }

  bool eventFilter(QObject* target, QEvent* event) override {
    switch (event->type()) {
      case QEvent::WindowActivate:
        if (target == &window_) player_.hold_open(true);
        break;
      case QEvent::WindowDeactivate:
      case QEvent::Hide:
        if (target == &window_) player_.hold_open(false);
        break;
      case QEvent::Enter:
        if (target == &window_) player_.prepare();
        break;
      case QEvent::MouseMove:
        // Moves come by the dozen a second. One sign a second keeps an open stream open just as
        // well, and spares an output that cannot open (no sound server) an attempt per move.
        if (target == window_.windowHandle() && (!last_move_.isValid() || last_move_.hasExpired(1000))) {
          last_move_.start();
          player_.prepare();
        }
        break;
      default:
        break;
    }
    return false;
  }

 private:
  QWidget& window_;
  tone::Player& player_;
  QElapsedTimer last_move_;  // since the last move taken as a sign
};

}  // namespace

std::optional<int> read_command_line(int argc, char** argv) {
  QCoreApplication::setApplicationName("keldravon");
  QCoreApplication::setApplicationVersion(KELDRAVON_VERSION);
  QCommandLineParser parser;
  parser.setApplicationDescription(
      "A desktop instrument: a window with 37 coloured circles, one for every note from C3 to C6.\n"
      "Press a circle, or type one of 26 keys, to play its note.\n"
      "Qt's own options (-platform name, ...) are accepted too; --help-all lists them.");
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);  // as Qt's own: -platform
  const QCommandLineOption help = parser.addHelpOption();
  const QCommandLineOption version = parser.addVersionOption();
  for (const QtOption& qt : QT_OPTIONS) {
    QCommandLineOption option(qt.name, qt.description, qt.value ? qt.value : "");
    option.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(option);
  }
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);

  const auto refuse = [](QString why) {  // Qt's sentence, as one of our lines
    if (why.endsWith('.')) why.chop(1);
    tone::report((why.left(1).toLower() + why.mid(1) + "; see keldravon --help").toStdString());
    return 2;
  };
  if (!parser.parse(arguments)) return refuse(parser.errorText());
  if (!parser.positionalArguments().isEmpty())
    return refuse("unexpected argument '" + parser.positionalArguments().front() + "': keldravon takes none");
  const auto print = [](const QString& text) {
    std::fputs(text.toLocal8Bit().constData(), stdout);
    return 0;
  };
  // The parser names the program only when an application object exists, which it does not yet.
  const QString usage = parser.helpText().replace("<executable_name>", "keldravon");
  if (parser.isSet("help-all")) return print(usage + qt_options_help());
  if (parser.isSet(help)) return print(usage);
  if (parser.isSet(version)) return print("keldravon " KELDRAVON_VERSION "\n");
  return std::nullopt;
}

std::unique_ptr<QApplication> open_display(int& argc, char** argv) {
  const QtMessageHandler previous = qInstallMessageHandler(startup_message_handler);
  auto application = std::make_unique<QApplication>(argc, argv);
  qInstallMessageHandler(previous);
  QGuiApplication::setDesktopFileName(KELDRAVON_DESKTOP_ID);
  for (const HeldMessage& held : std::as_const(held_messages))
    qt_message_output(held.type, QMessageLogContext(nullptr, 0, nullptr, held.category.constData()), held.text);
  held_messages.clear();
  return application;
}

void start_up(Instrument& in) {
  in.notes = pitch::generate_notes(3, 3);
  // A main window, so that assistive technology announces a window (a frame) rather than a bare
  // panel; everything else sits in its central widget.
  auto* window = new QMainWindow;
  in.root.reset(window);
  auto* body = new QWidget(window);
  window->setCentralWidget(body);

  auto* row = new QHBoxLayout(body);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  build_octave_strip(in, row);
  auto* column = new QVBoxLayout;
  column->setSpacing(0);
  row->addLayout(column, 1);
  // The canvas goes above the volume strip, but is created after it as start-up orders it.
  auto* canvas_area = new QWidget(body);
  column->addWidget(canvas_area, 1);
  build_volume_strip(in, column);

  in.root->setWindowTitle("KELDRAVON");
  in.root->setWindowIcon(arc::app_icon());
  in.root->resize(WINDOW_WIDTH, WINDOW_HEIGHT);

  // The canvas sits in a plain area that may shrink below it: a smaller window shows the canvas's
  // top-left part instead of refusing to shrink or rescaling the circles.
  canvas_area->setMinimumSize(0, 0);
  canvas_area->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  in.circles = arc::arc_layout(in.notes);
  in.canvas = new arc::Canvas(in.circles, canvas_area);
  in.canvas->setAccessibleName("Notes");
  in.canvas->setAccessibleDescription(
      "37 circles, one for every note from C3 to C6; press one to play it, or type the note's key");
  in.canvas->move(0, 0);

  if (!in.play_note) in.play_note = [&in](double freq) { tone::play_note(*in.player, in.current_volume, freq); };
  input::bind({*in.canvas, in.play_note}, *in.root);
  if (in.player) new NoteLikely(*in.root, *in.player);  // owned by the window
  in.root->show();
}

Program::Program() {
  instrument.player = &player;
  start_up(instrument);
  // Told on the output's thread: handed over to this one, which owns the window (the player, and
  // with it that thread, ends before the application does).
  player.when_started([this](const std::string& error) {
    if (error.empty()) return;
    QMetaObject::invokeMethod(
        qApp,
        [this, error] {
          tone::report(error);
          instrument.root->hide();
          QCoreApplication::exit(1);
        },
        Qt::QueuedConnection);
  });
}

}  // namespace app
