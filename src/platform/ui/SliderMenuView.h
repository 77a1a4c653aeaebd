#pragma once

#include <QWidget>
#include <functional>
#include <string>

class QLabel;
class QSlider;

namespace orvalis {

// A row for a menu item's view: a slider from 0.0 to 1.0 and two text
// fields beside it. Main thread.
class SliderMenuView final : public QWidget {
  Q_OBJECT

 public:
  explicit SliderMenuView(QWidget* parent = nullptr);

  double value() const;
  // Does not call the change handler.
  void setValue(double value);
  void setSliderEnabled(bool enabled);
  bool isSliderEnabled() const;
  void setText(const std::string& text);
  std::string text() const;
  void setSecondaryText(const std::string& text);
  std::string secondaryText() const;
  // Called with the new value while the user moves the slider.
  void setChanged(std::function<void(double)> changed) { changed_ = std::move(changed); }

  QSlider* slider() const { return slider_; }

 private:
  static constexpr int kSteps = 1000;
  QSlider* slider_;
  QLabel* text_;
  QLabel* secondaryText_;
  std::function<void(double)> changed_;
};

}  // namespace orvalis
