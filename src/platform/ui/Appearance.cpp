/*
 * Tells dark from light by comparing two colours of the toolkit's palette, and reports theme
 * changes through an event filter on the application object. The filter lasts as long as the
 * returned observation does.
 */
#include "platform/ui/Appearance.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

namespace orvalis {
namespace {

class ThemeWatcher final : public QObject, public Appearance::Observation {
 public:
  explicit ThemeWatcher(std::function<void()> changed) : changed_(std::move(changed)) {
    if (auto* app = QCoreApplication::instance()) app->installEventFilter(this);
  }
  ~ThemeWatcher() override {
    if (auto* app = QCoreApplication::instance()) app->removeEventFilter(this);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    const auto type = event->type();
    // An application-wide filter sees the events of other objects too, so only those sent to the
    // application itself count.
    if (watched == QCoreApplication::instance() &&
        (type == QEvent::ApplicationPaletteChange || type == QEvent::ThemeChange) && changed_)
      changed_();
    return false;
  }

 private:
  std::function<void()> changed_;
};

}  // namespace

bool Appearance::isDark() {
  const QPalette palette = QGuiApplication::palette();
  // A window lightness of 30 against a text lightness of 220 is dark; equal values count as light.
  return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
}

std::unique_ptr<Appearance::Observation> Appearance::observe(std::function<void()> changed) {
  return std::make_unique<ThemeWatcher>(std::move(changed));
}

}  // namespace orvalis
