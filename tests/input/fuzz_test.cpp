// Thousands of random key and pointer events on the real window: nothing crashes or asserts,
// and only tabled characters and left presses on the canvas ask for a note.
#include <gtest/gtest.h>

#include <QTest>
#include <random>
#include <set>

#include "tests/support/shown_window.h"

namespace {

// Every text a key press may carry and play, written out here rather than read from the key
// table: its 26 characters, the 19 letters among them as Shift or Caps Lock type them, and the
// Kelvin sign, whose lower case is k.
const std::set<QString> PLAYING_TEXTS = {
    "x", "c", "v", "b", "n", "m", ",", ".", "d", "f", "h", "j", "k", "q", "w", "e", "r", "t", "y", "u", "i", "2",
    "3", "5", "6", "7", "X", "C", "V", "B", "N", "M", "D", "F", "H", "J", "K", "Q", "W", "E", "R", "T", "Y", "U",
    "I", QString(QChar(0x212A)),
};

QString random_text(std::mt19937& random) {
  static const QStringList samples = {"",       "x", "X",  "q", ".",  ",",  "2", "7",  "a",  "1",    "ß",
                                      "ж",      "é", "字", "😀", "\t", "\r", " ", "xx", "qa", "\x7f", QString(QChar(0)),
                                      "\u0301", "ẞ"};
  switch (random() % 3) {
    case 0:
      return samples[static_cast<int>(random() % samples.size())];
    case 1:
      return QString(QChar(static_cast<char16_t>(random() % 0xD800)));  // any BMP character
    default: {
      QString text;
      for (unsigned n = random() % 4; n > 0; --n) text += QChar(static_cast<char16_t>(0x20 + random() % 0x60));
      return text;
    }
  }
}

class Fuzz : public support::ShownWindow {};

TEST_F(Fuzz, RandomEventsPlayOnlyWhatTheTablesSay) {
  std::mt19937 random(20261216);
  QWidget* const targets[] = {in.root.get(), in.canvas, in.volume_slider, in.octave_slider};
  const Qt::MouseButton buttons[] = {Qt::LeftButton, Qt::RightButton,   Qt::MiddleButton,
                                     Qt::BackButton, Qt::ForwardButton, Qt::NoButton};
  int expected = 0;
  for (int i = 0; i < 10000; ++i) {
    QWidget* target = targets[random() % 4];
    const auto modifiers = Qt::KeyboardModifiers::fromInt(static_cast<int>(random() % 0x20) << 25);
    if (random() % 2) {
      const QString text = random_text(random);
      const int key =
          random() % 2 ? static_cast<int>(random() % 0x01ffffff) : static_cast<int>(Qt::Key_A + random() % 26);
      const bool press = random() % 4 != 0;
      QKeyEvent event(press ? QEvent::KeyPress : QEvent::KeyRelease, key, modifiers, text, random() % 2 == 0);
      QApplication::sendEvent(target, &event);
      expected += press && PLAYING_TEXTS.contains(text);
    } else {
      const Qt::MouseButton button = buttons[random() % 6];
      const QPointF at(std::uniform_real_distribution<double>(-1e5, 1e5)(random),
                       std::uniform_real_distribution<double>(-1e5, 1e5)(random));
      const bool press = random() % 2 == 0;
      QMouseEvent event(press ? QEvent::MouseButtonPress : QEvent::MouseButtonRelease, at, target->mapToGlobal(at),
                        button, button, modifiers);
      QApplication::sendEvent(target, &event);
      expected += press && button == Qt::LeftButton && target == in.canvas;
    }
    if (i % 500 == 0) QCoreApplication::processEvents();
  }
  EXPECT_EQ(played.size(), static_cast<std::size_t>(expected));
  EXPECT_GT(expected, 500) << "the fuzz did reach the playing paths";
}

}  // namespace
