#pragma once

#include <QFormLayout>
#include <QLabel>
#include <QString>
#include <QStyle>
#include <QWidget>
#include <memory>

namespace orvalis {

// A page's view: a form of labelled rows with the style's margins. Main
// thread.
inline std::unique_ptr<QWidget> makePageView(const char* objectName, QFormLayout** form) {
  auto view = std::make_unique<QWidget>();
  view->setObjectName(objectName);
  auto* layout = new QFormLayout(view.get());
  layout->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  layout->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
  layout->setFormAlignment(Qt::AlignLeft | Qt::AlignTop);
  const int margin = view->style()->pixelMetric(QStyle::PM_LayoutLeftMargin);
  layout->setContentsMargins(margin * 2, margin * 2, margin * 2, margin * 2);
  *form = layout;
  return view;
}

// A line of explanation under a control, in the style's smaller, muted text.
inline QLabel* makeNote(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  QFont small = label->font();
  small.setPointSizeF(small.pointSizeF() * 0.9);
  label->setFont(small);
  label->setForegroundRole(QPalette::PlaceholderText);
  return label;
}

}  // namespace orvalis
