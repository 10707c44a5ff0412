#include "arc/arc.h"

#include <QAccessibleWidget>
#include <QIconEngine>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QToolTip>
#include <cmath>

#include "arc/icon.h"

namespace arc {
namespace {

// One circle as assistive technology sees it: a button named like its tooltip, whose press action
// is the canvas's press hook. It has no QObject of its own, so Qt's accessibility cache holds it
// by id; the canvas's interface creates it on first request and deletes it.
class CircleAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
 public:
  CircleAccessible(Canvas* canvas, int handle) : canvas_(canvas), handle_(handle) {}

  bool isValid() const override { return !canvas_.isNull(); }
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return canvas_ ? canvas_->window()->windowHandle() : nullptr; }
  QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(canvas_.data()); }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QAccessibleInterface* focusChild() const override { return nullptr; }
  QAccessible::Role role() const override { return QAccessible::Button; }
  QString text(QAccessible::Text kind) const override {
    return kind == QAccessible::Name && canvas_ ? canvas_->circle_name(handle_) : QString();
  }
  void setText(QAccessible::Text, const QString&) override {}

  QRect rect() const override {
    if (!canvas_) return {};
    const QRect box = canvas_->circle_rect(handle_);
    return {canvas_->mapToGlobal(box.topLeft()), box.size()};
  }

  QAccessible::State state() const override {
    QAccessible::State state;
    if (!canvas_) {
      state.invalid = true;
      return state;
    }
    state.invisible = !canvas_->isVisible();
    // A small window shows only the canvas's top-left part.
    state.offscreen = !canvas_->visibleRegion().intersects(canvas_->circle_rect(handle_));
    return state;
  }

  void* interface_cast(QAccessible::InterfaceType type) override {
    return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
  }
  QStringList actionNames() const override { return {pressAction()}; }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }
  void doAction(const QString& action) override {
    if (action == pressAction() && canvas_) canvas_->press_circle(handle_);
  }

 private:
  QPointer<Canvas> canvas_;
  const int handle_;
};

// The canvas as a panel of note buttons, one child per circle in drawing order. The children
// are made one by one as assistive technology asks for them, so a session without any costs
// nothing at start-up.
class CanvasAccessible : public QAccessibleWidget {
 public:
  explicit CanvasAccessible(Canvas* canvas) : QAccessibleWidget(canvas, QAccessible::Grouping) {}
  ~CanvasAccessible() override {
    for (QAccessible::Id id : children_)
      if (id) QAccessible::deleteAccessibleInterface(id);
  }

  int childCount() const override { return static_cast<int>(canvas()->circles().size()); }

  QAccessibleInterface* child(int index) const override {
    if (index < 0 || index >= childCount()) return nullptr;
    if (children_.size() < static_cast<std::size_t>(childCount())) children_.resize(childCount(), 0);
    QAccessible::Id& id = children_[static_cast<std::size_t>(index)];
    if (!id) id = QAccessible::registerAccessibleInterface(new CircleAccessible(canvas(), index + 1));
    return QAccessible::accessibleInterface(id);
  }

  int indexOfChild(const QAccessibleInterface* child) const override {
    for (std::size_t i = 0; i < children_.size(); ++i)
      if (children_[i] && QAccessible::accessibleInterface(children_[i]) == child) return static_cast<int>(i);
    return -1;
  }

  QAccessibleInterface* childAt(int x, int y) const override {
    const QPoint point = canvas()->mapFromGlobal(QPoint(x, y));
    const int handle = circle_at(canvas()->circles(), point.x(), point.y());
    return handle ? child(handle - 1) : nullptr;
  }

 private:
  Canvas* canvas() const { return static_cast<Canvas*>(widget()); }

  mutable std::vector<QAccessible::Id> children_;  // [handle - 1]; 0 until asked for
};

QAccessibleInterface* accessible_canvas(const QString& class_name, QObject* object) {
  // The canvas has no meta-object of its own, so Qt asks for it under its base class's name.
  if (class_name != QLatin1String("QWidget")) return nullptr;
  auto* canvas = dynamic_cast<Canvas*>(object);
  return canvas ? new CanvasAccessible(canvas) : nullptr;
}

}  // namespace

Canvas::Canvas(const Circles& circles, QWidget* parent) : QWidget(parent), circles_(circles) {
  fills_.reserve(circles_.size());
  for (const Circle& circle : circles_) fills_.push_back(to_qcolor(circle.color));
  setFixedSize(CANVAS_WIDTH, CANVAS_HEIGHT);
  // Every pixel is painted in paintEvent, so Qt need not clear the background first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  // Each finger on a touchscreen plays; see input.h.
  setAttribute(Qt::WA_AcceptTouchEvents);
  // Moves without a button pressed, so a tooltip goes as soon as the pointer leaves its circle.
  setMouseTracking(true);
  static const bool factory_installed = (QAccessible::installFactory(accessible_canvas), true);
  (void)factory_installed;
}

void Canvas::set_fill(int handle, QColor fill) {
  const Circle* circle = find_circle(circles_, handle);
  if (!circle) return;
  fills_[static_cast<std::size_t>(handle - 1)] = fill;
  update(repaint_rect(*circle));
}

QColor Canvas::fill(int handle) const {
  return find_circle(circles_, handle) ? fills_[static_cast<std::size_t>(handle - 1)] : QColor();
}

QRect Canvas::circle_rect(int handle) const {
  const Circle* circle = find_circle(circles_, handle);
  if (!circle) return {};
  const Disc& d = circle->disc;
  return QRectF(d.x - d.r, d.y - d.r, 2 * d.r, 2 * d.r).toAlignedRect();
}

void Canvas::set_name_hook(std::function<QString(int)> name) {
  name_hook_ = std::move(name);
}

void Canvas::set_press_hook(std::function<void(int)> press) {
  press_hook_ = std::move(press);
}

QString Canvas::circle_name(int handle) const {
  return name_hook_ && find_circle(circles_, handle) ? name_hook_(handle) : QString();
}

void Canvas::press_circle(int handle) {
  if (press_hook_ && find_circle(circles_, handle)) press_hook_(handle);
}

bool Canvas::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::ToolTip: {
      const auto& help = static_cast<const QHelpEvent&>(*event);
      const int handle = circle_at(help.pos());
      const QString name = circle_name(handle);
      if (name.isEmpty()) {
        QToolTip::hideText();
        event->ignore();
      } else {
        QToolTip::showText(help.globalPos(), name, this, circle_rect(handle));
      }
      return true;
    }
    case QEvent::MouseMove:
      // The tip's box has corners outside the circle: over black space, no name stays up.
      if (QToolTip::isVisible() && !circle_at(static_cast<const QMouseEvent&>(*event).position())) QToolTip::hideText();
      return QWidget::event(event);
    default:
      return QWidget::event(event);
  }
}

QRect Canvas::repaint_rect(const Circle& circle) const {
  // Antialiased edges and half the outline spill just past the radius.
  const double reach = circle.disc.r + circle.outline_width + 2;
  return QRectF(circle.disc.x - reach, circle.disc.y - reach, 2 * reach, 2 * reach).toAlignedRect();
}

void Canvas::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  painter.fillRect(event->rect(), Qt::black);
  painter.setRenderHint(QPainter::Antialiasing);
  for (std::size_t i = 0; i < circles_.size(); ++i) {
    const Circle& each = circles_[i];
    if (!event->rect().intersects(repaint_rect(each))) continue;
    painter.setPen(QPen(to_qcolor(OUTLINE_COLOR), each.outline_width));
    painter.setBrush(fills_[i]);
    painter.drawEllipse(QPointF(each.disc.x, each.disc.y), each.disc.r, each.disc.r);
  }
}

QColor to_qcolor(std::string_view css_name) {
  return QColor::fromRgb(color_rgb(css_name).value_or(0x000000));
}

void flash_circle(Canvas& canvas, int circle) {
  // The registered colour, never the current fill: a circle caught mid-flash must not stay white.
  const auto registered = circle_colors(canvas.circles(), circle);
  if (!registered) return;
  const QColor restore = to_qcolor(*registered);
  canvas.set_fill(circle, to_qcolor(FLASH_COLOR));
  // The canvas as context: the timer runs on the UI thread and dies with the canvas.
  QTimer::singleShot(FLASH_MS, Qt::PreciseTimer, &canvas,
                     [&canvas, circle, restore] { canvas.set_fill(circle, restore); });
}

namespace {

// Paints the icon at whatever size it is asked for, when it is asked for: nothing is drawn at
// start-up, and every size is as sharp as the vector picture.
class ArcIconEngine : public QIconEngine {
 public:
  void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override {
    const double size = std::min(rect.width(), rect.height());
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->translate(rect.x() + (rect.width() - size) / 2, rect.y() + (rect.height() - size) / 2);
    painter->setPen(Qt::NoPen);
    painter->setBrush(Qt::black);
    painter->drawRoundedRect(QRectF(0, 0, size, size), size * ICON_CORNER, size * ICON_CORNER);
    for (const Circle& c : icon_layout(size)) {
      painter->setBrush(to_qcolor(c.color));
      painter->drawEllipse(QPointF(c.disc.x, c.disc.y), c.disc.r, c.disc.r);
    }
    painter->restore();
  }

  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    QPixmap image(size);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paint(&painter, QRect(QPoint(0, 0), size), mode, state);
    return image;
  }

  QIconEngine* clone() const override { return new ArcIconEngine; }
};

}  // namespace

QIcon app_icon() {
  return QIcon(new ArcIconEngine);
}

}  // namespace arc
