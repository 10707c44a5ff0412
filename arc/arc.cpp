#include "arc/arc.h"

#include <QIconEngine>
#include <QPaintEvent>
#include <QPainter>
#include <QTimer>
#include <cmath>

#include "arc/icon.h"

namespace arc {

Canvas::Canvas(QWidget* parent) : QWidget(parent) {
  setFixedSize(CANVAS_WIDTH, CANVAS_HEIGHT);
  // Every pixel is painted in paintEvent, so Qt need not clear the background first.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

int Canvas::create_circle(const Disc& disc, QColor fill, double outline_width) {
  items_.push_back({disc, fill, outline_width});
  update(repaint_rect(items_.back()));
  return static_cast<int>(items_.size());
}

const Canvas::Item* Canvas::item(int handle) const {
  if (handle < 1 || handle > static_cast<int>(items_.size())) return nullptr;
  return &items_[static_cast<std::size_t>(handle - 1)];
}

void Canvas::set_fill(int handle, QColor fill) {
  if (!item(handle)) return;
  Item& target = items_[static_cast<std::size_t>(handle - 1)];
  target.fill = fill;
  update(repaint_rect(target));
}

QColor Canvas::fill(int handle) const {
  const Item* found = item(handle);
  return found ? found->fill : QColor();
}

std::vector<int> Canvas::handles() const {
  std::vector<int> all(items_.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i + 1);
  return all;
}

Disc Canvas::disc(int handle) const {
  return item(handle)->disc;
}

int Canvas::find_closest(QPointF point) const {
  std::vector<Disc> discs;
  discs.reserve(items_.size());
  for (const Item& each : items_) discs.push_back(each.disc);
  const auto index = nearest_disc(discs, point.x(), point.y());
  return index ? static_cast<int>(*index + 1) : 0;
}

QRect Canvas::repaint_rect(const Item& item) const {
  // Antialiased edges and half the outline spill just past the radius.
  const double reach = item.disc.r + item.outline_width + 2;
  return QRectF(item.disc.x - reach, item.disc.y - reach, 2 * reach, 2 * reach).toAlignedRect();
}

void Canvas::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  painter.fillRect(event->rect(), Qt::black);
  painter.setRenderHint(QPainter::Antialiasing);
  for (const Item& each : items_) {
    if (!event->rect().intersects(repaint_rect(each))) continue;
    painter.setPen(QPen(to_qcolor(OUTLINE_COLOR), each.outline_width));
    painter.setBrush(each.fill);
    painter.drawEllipse(QPointF(each.disc.x, each.disc.y), each.disc.r, each.disc.r);
  }
}

QColor to_qcolor(std::string_view css_name) {
  return QColor::fromRgb(color_rgb(css_name).value_or(0x000000));
}

void draw_arc(const pitch::NoteTable& notes, Canvas& canvas, Registries& registries) {
  for (const CirclePlan& plan : arc_layout(notes.WHITE_KEYS)) {
    const int handle = canvas.create_circle({plan.x, plan.y, plan.r}, to_qcolor(plan.color), plan.outline_width);
    registries.note_circles.emplace(handle, notes.NOTE_FREQS.at(plan.note));
    registries.circle_colors.emplace(handle, plan.color);
  }
}

void flash_circle(Canvas& canvas, const Registries& registries, int circle) {
  // The registered colour, never the current fill: a circle caught mid-flash must not stay white.
  const auto registered = registries.circle_colors.find(circle);
  const QColor restore = to_qcolor(registered != registries.circle_colors.end() ? registered->second : FLASH_COLOR);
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
    for (const CirclePlan& c : icon_layout(size)) {
      painter->setBrush(to_qcolor(c.color));
      painter->drawEllipse(QPointF(c.x, c.y), c.r, c.r);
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
