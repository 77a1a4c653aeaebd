/*
 * Lays out a slider beside two right-aligned labels, one above the other, and maps the slider's
 * whole steps to a value from 0.0 to 1.0. A move by the user reaches the change handler through
 * the slider's valueChanged signal. The texts are not derived from the value: the owner sets them,
 * usually from that handler or when it refreshes the row.
 */
#include "platform/ui/SliderMenuView.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace orvalis {

SliderMenuView::SliderMenuView(QWidget* parent)
    : QWidget(parent),
      slider_(new QSlider(Qt::Horizontal, this)),
      text_(new QLabel(this)),
      secondaryText_(new QLabel(this)) {
  slider_->setRange(0, kSteps);
  slider_->setMinimumWidth(160);
  // Wide enough for any level from the start: the menu does not grow while open.
  for (QLabel* label : {text_, secondaryText_}) {
    label->setMinimumWidth(label->fontMetrics().horizontalAdvance(QStringLiteral("-100.0 dB")));
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  }
  auto* texts = new QVBoxLayout();
  texts->setSpacing(0);
  texts->addWidget(text_);
  texts->addWidget(secondaryText_);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(18, 4, 12, 4);
  row->setSpacing(8);
  row->addWidget(slider_, 1);
  row->addLayout(texts);
  // The handler is looked up at each signal, so it may be set or replaced after construction, or
  // left empty.
  QObject::connect(slider_, &QSlider::valueChanged, this, [this](int) {
    if (changed_) changed_(value());
  });
}

double SliderMenuView::value() const {
  return static_cast<double>(slider_->value()) / kSteps;
}

void SliderMenuView::setValue(double value) {
  // Without the blocker, valueChanged would call the handler for a change made by code.
  const QSignalBlocker quiet(slider_);
  // Clamped, then rounded to the nearest step: 0.12345 becomes step 123, and value() then returns
  // 0.123.
  slider_->setValue(static_cast<int>(std::lround(std::clamp(value, 0.0, 1.0) * kSteps)));
}

void SliderMenuView::setSliderEnabled(bool enabled) {
  slider_->setEnabled(enabled);
}

bool SliderMenuView::isSliderEnabled() const {
  return slider_->isEnabled();
}

void SliderMenuView::setText(const std::string& text) {
  text_->setText(QString::fromStdString(text));
}

std::string SliderMenuView::text() const {
  return text_->text().toStdString();
}

void SliderMenuView::setSecondaryText(const std::string& text) {
  secondaryText_->setText(QString::fromStdString(text));
}

std::string SliderMenuView::secondaryText() const {
  return secondaryText_->text().toStdString();
}

}  // namespace orvalis
