/*
 * Builds a page with a slider for the I/O cycle usage and a checkbox for the scripting bridge.
 * build() creates and connects the widgets but leaves their values to viewWillAppear(), which
 * loads them from the shared preferences object. Each change by the user is written to that object
 * at once; there is no apply step.
 */
#include "preferences/CoreAudioOutputAdvancedPreferencesController.h"

#include <QCoreApplication>
#include <QGridLayout>

#include "CoreAudioSupport/CoreAudioOutputAdvancedPreferences.h"
#include "preferences/PageImages.h"
#include "preferences/PageLayout.h"

namespace orvalis {
namespace {
QString tr(const char* text) {
  return QCoreApplication::translate("AdvancedPreferences", text);
}
}  // namespace

std::unique_ptr<CoreAudioOutputAdvancedPreferencesController>
CoreAudioOutputAdvancedPreferencesController::build() {
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<CoreAudioOutputAdvancedPreferencesController> page(
      new CoreAudioOutputAdvancedPreferencesController);
  QFormLayout* form = nullptr;
  auto view = makePageView(kClassName, &form);
  // These plain pointers stay valid when the view is moved into the page below, since only its
  // ownership moves.
  QWidget* v = view.get();
  auto* p = page.get();

  p->ioCycleUsageLevel_ = new QSlider(Qt::Horizontal, v);
  p->ioCycleUsageLevel_->setObjectName("ioCycleUsageLevel");
  p->ioCycleUsageLevel_->setRange(0, kMaximumLevel);
  // Qt's default page step of 10 would jump across the whole range of 0 to 5.
  p->ioCycleUsageLevel_->setPageStep(1);
  p->ioCycleUsageLevel_->setTickPosition(QSlider::TicksBelow);
  p->ioCycleUsageLevel_->setTickInterval(1);
  auto* row = new QWidget(v);
  auto* grid = new QGridLayout(row);
  grid->setContentsMargins(0, 0, 0, 0);
  // The slider spans both columns, which puts the two captions under its ends.
  grid->addWidget(p->ioCycleUsageLevel_, 0, 0, 1, 2);
  grid->addWidget(new QLabel(tr("Less"), row), 1, 0, Qt::AlignLeft);
  grid->addWidget(new QLabel(tr("All"), row), 1, 1, Qt::AlignRight);
  p->useScriptingBridge_ = new QCheckBox(tr("Drive the library player through the &scripting bridge"), v);
  p->useScriptingBridge_->setObjectName("useScriptingBridge");

  auto* label = new QLabel(tr("&I/O cycle usage:"), v);
  // The form's field is the wrapping row, so the label's shortcut is pointed at the slider itself.
  label->setBuddy(p->ioCycleUsageLevel_);
  form->addRow(label, row);
  form->addRow(QString(), makeNote(tr("How much of each device cycle the device may use;\n"
                                      "less leaves more time to the system. Applies at\n"
                                      "the next device set-up."),
                                   v));
  form->addRow(QString(), p->useScriptingBridge_);
  form->addRow(QString(), makeNote(tr("Otherwise through the controller script."), v));

  QObject::connect(p->ioCycleUsageLevel_, &QSlider::valueChanged, v, [p] { p->ioCycleUsageLevelChanged(); });
  QObject::connect(p->useScriptingBridge_, &QCheckBox::clicked, v, [p] { p->useScriptingBridgeChanged(); });
  page->setView(std::move(view));
  return page;
}

QIcon CoreAudioOutputAdvancedPreferencesController::toolbarImage() {
  return advancedImage();
}

void CoreAudioOutputAdvancedPreferencesController::viewWillAppear() {
  const auto preferences = CoreAudioOutputAdvancedPreferences::instance();
  // setValue emits valueChanged, so without the blocker loading would write back to the
  // preferences: a stored 9 would be limited to 5 and saved as 5. The checkbox needs none, as
  // setChecked does not emit clicked.
  const QSignalBlocker quiet(ioCycleUsageLevel_);
  ioCycleUsageLevel_->setValue(static_cast<int>(preferences->ioCycleUsageLevel()));
  useScriptingBridge_->setChecked(preferences->useScriptingBridge());
}

void CoreAudioOutputAdvancedPreferencesController::ioCycleUsageLevelChanged() {
  CoreAudioOutputAdvancedPreferences::instance()->setIoCycleUsageLevel(ioCycleUsageLevel_->value());
}

void CoreAudioOutputAdvancedPreferencesController::useScriptingBridgeChanged() {
  CoreAudioOutputAdvancedPreferences::instance()->setUseScriptingBridge(useScriptingBridge_->isChecked());
}

}  // namespace orvalis
