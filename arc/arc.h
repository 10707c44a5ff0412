// The arc keyboard on screen: the canvas that draws the circles, the registries from circle
// handle to frequency and colour, and the white flash of a played circle.
//
// Thread safety: everything here belongs to the UI thread.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPointF>
#include <QWidget>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "arc/geometry.h"
#include "pitch/pitch.h"

namespace arc {

inline constexpr int CANVAS_WIDTH = 1500;
inline constexpr int CANVAS_HEIGHT = 360;

// A fixed-size black drawing area holding filled, outlined circles. Circles are identified by
// integer handles issued from 1 upwards in drawing order; later circles are painted on top.
// The canvas never scales: its parent may show only its top-left part.
//
// Beyond the pointer: resting the pointer on a circle shows its name as a tooltip, and assistive
// technology sees every circle as a button of that name (built only when it first asks), whose
// press action calls the press hook. What a circle is called and what pressing it does are
// known to the shell, not to the canvas, so both come in as hooks.
class Canvas : public QWidget {
 public:
  explicit Canvas(QWidget* parent = nullptr);

  int create_circle(const Disc& disc, QColor fill, double outline_width);  // returns the handle
  void set_fill(int handle, QColor fill);                                  // ignores unknown handles
  QColor fill(int handle) const;                                           // invalid QColor for an unknown handle
  std::vector<int> handles() const;                                        // in drawing order
  Disc disc(int handle) const;                                             // REQUIRES: a handle this canvas issued
  int find_closest(QPointF point) const;                                   // 0 when the canvas holds no circle
  int circle_at(QPointF point) const;   // the circle the point is on or inside; 0 over the black space
  QRect circle_rect(int handle) const;  // bounding box in canvas pixels; REQUIRES: a handle this canvas issued

  void set_name_hook(std::function<QString(int handle)> name);  // unset: every circle is nameless
  void set_press_hook(std::function<void(int handle)> press);   // unset: pressing does nothing
  QString circle_name(int handle) const;                        // empty without a name hook
  void press_circle(int handle);                                // as the pointer's press would

 protected:
  bool event(QEvent* event) override;  // tooltips
  void paintEvent(QPaintEvent* event) override;

 private:
  struct Item {
    Disc disc;
    QColor fill;
    double outline_width;
  };
  const Item* item(int handle) const;
  QRect repaint_rect(const Item& item) const;

  std::vector<Item> items_;  // items_[handle - 1]
  std::function<QString(int)> name_hook_;
  std::function<void(int)> press_hook_;
};

struct Registries {
  std::map<int, double> note_circles;        // handle -> Hz; ascending handles = drawing order
  std::map<int, std::string> circle_colors;  // handle -> CSS colour keyword
};

QColor to_qcolor(std::string_view css_name);  // black for a name the arc does not use

// Draws every note of the table on the canvas and records each circle. Called once at start-up.
void draw_arc(const pitch::NoteTable& notes, Canvas& canvas, Registries& registries);

// White at once; the registered colour again FLASH_MS later. Each call has its own timer, so a
// second flash within FLASH_MS is cut short when the first one's timer fires.
void flash_circle(Canvas& canvas, const Registries& registries, int circle);

// The application's icon (see icon.h), painted at any size on demand.
QIcon app_icon();

}  // namespace arc
