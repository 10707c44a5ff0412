// The arc keyboard on screen: the canvas that paints the table of circles (geometry.h), and the
// white flash of a played circle.
//
// Thread safety: everything here belongs to the UI thread.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPointF>
#include <QWidget>
#include <functional>
#include <vector>

#include "arc/geometry.h"

namespace arc {

// A black drawing area of CANVAS_WIDTH x CANVAS_HEIGHT that paints a table of circles, filled and
// outlined, each in its colour or white while it flashes; later circles are painted on top. It
// never scales: its parent may show only its top-left part.
//
// Beyond the pointer: resting the pointer on a circle shows its name as a tooltip, and assistive
// technology sees every circle as a button of that name (built only when it first asks), whose
// press action calls the press hook. What a circle is called and what pressing it does are
// known to the shell, not to the canvas, so both come in as hooks.
class Canvas : public QWidget {
 public:
  // REQUIRES: `circles` outlives the canvas.
  explicit Canvas(const Circles& circles, QWidget* parent = nullptr);

  const Circles& circles() const { return circles_; }
  void set_fill(int handle, QColor fill);  // ignores unknown handles
  QColor fill(int handle) const;           // what the circle shows now; invalid QColor for an unknown handle
  QRect circle_rect(int handle) const;     // bounding box in canvas pixels; empty for an unknown handle

  void set_name_hook(std::function<QString(int handle)> name);  // unset: every circle is nameless
  void set_press_hook(std::function<void(int handle)> press);   // unset: pressing does nothing
  QString circle_name(int handle) const;                        // empty without a name hook
  void press_circle(int handle);                                // as the pointer's press would

 protected:
  bool event(QEvent* event) override;  // tooltips
  void paintEvent(QPaintEvent* event) override;

 private:
  int circle_at(QPointF point) const { return arc::circle_at(circles_, point.x(), point.y()); }
  QRect repaint_rect(const Circle& circle) const;

  const Circles& circles_;
  std::vector<QColor> fills_;  // [handle - 1]
  std::function<QString(int)> name_hook_;
  std::function<void(int)> press_hook_;
};

QColor to_qcolor(std::string_view css_name);  // black for a name the arc does not use

// White at once; the circle's own colour again FLASH_MS later. Each call has its own timer, so a
// second flash within FLASH_MS is cut short when the first one's timer fires. Does nothing for an
// unknown handle.
void flash_circle(Canvas& canvas, int circle);

// The application's icon (see icon.h), painted at any size on demand.
QIcon app_icon();

}  // namespace arc
