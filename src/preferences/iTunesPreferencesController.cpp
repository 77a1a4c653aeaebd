/*
 * Builds a settings page of five check boxes and a polling slider, and keeps them in step with the
 * shared iTunesPreferences instance. build() creates and wires the controls but leaves their
 * values unset; viewWillAppear() loads the stored values each time it runs, and the handlers write
 * one setting back per user change. The slider deals in table positions, which are translated to
 * and from seconds through kPollingIntervals.
 */
#include "preferences/iTunesPreferencesController.h"

#include <QCoreApplication>
#include <QGridLayout>

#include "iTunesControl/iTunesPreferences.h"
#include "preferences/PageImages.h"
#include "preferences/PageLayout.h"

namespace orvalis {
namespace {
// Looks text up under a fixed context, so translations must be filed under that same context name;
// without a match the source text itself is shown.
QString tr(const char* text) {
  return QCoreApplication::translate("iTunesPreferences", text);
}
}  // namespace

// The raw pointers v and p stay valid after the moves below, since moving a unique_ptr hands over
// ownership without relocating the object.
std::unique_ptr<iTunesPreferencesController> iTunesPreferencesController::build() {
  std::unique_ptr<iTunesPreferencesController> page(new iTunesPreferencesController);
  QFormLayout* form = nullptr;
  auto view = makePageView(kClassName, &form);
  QWidget* v = view.get();
  auto* p = page.get();
  const auto check = [v](const char* name, const QString& text) {
    auto* box = new QCheckBox(text, v);
    box->setObjectName(name);
    return box;
  };
  p->startiTunesOnStartup_ = check("startiTunesOnStartup", tr("&Start the library player with Orvalis"));
  p->minimizeiTunesInteraction_ =
      check("minimizeiTunesInteraction", tr("&Minimal interaction with the library player"));
  p->pollingFrequency_ = new QSlider(Qt::Horizontal, v);
  p->pollingFrequency_->setObjectName("pollingFrequency");
  // Five intervals give positions 0 to 4, so each position is a valid table index.
  p->pollingFrequency_->setRange(0, static_cast<int>(kPollingIntervals.size()) - 1);
  // Qt's default page step of 10 would jump from one end of this short range to the other.
  p->pollingFrequency_->setPageStep(1);
  p->pollingFrequency_->setTickPosition(QSlider::TicksBelow);
  p->pollingFrequency_->setTickInterval(1);
  p->defaultToFixedIndexing_ = check("defaultToFixedIndexing", tr("Use &fixed indexing by default"));
  p->hogAirplayDevices_ = check("hogAirplayDevices", tr("Keep &network speakers from the library player"));
  p->enableSoundCheck_ = check("enableSoundCheck", tr("Apply sound &check"));

  auto* slider = new QWidget(v);
  auto* grid = new QGridLayout(slider);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->addWidget(p->pollingFrequency_, 0, 0, 1, 2);
  grid->addWidget(new QLabel(tr("Every second"), slider), 1, 0, Qt::AlignLeft);
  grid->addWidget(new QLabel(tr("10 times a second"), slider), 1, 1, Qt::AlignRight);
  // The row's field is the container widget, so the label's shortcut reaches the slider only
  // through an explicit buddy.
  auto* sliderLabel = new QLabel(tr("&Polling:"), v);
  sliderLabel->setBuddy(p->pollingFrequency_);

  form->addRow(QString(), p->startiTunesOnStartup_);
  form->addRow(QString(), p->minimizeiTunesInteraction_);
  form->addRow(QString(), makeNote(tr("Orvalis keeps the time and the library player stays\n"
                                      "paused; applies at the next launch."),
                                   v));
  form->addRow(sliderLabel, slider);
  form->addRow(QString(), p->defaultToFixedIndexing_);
  form->addRow(QString(), p->hogAirplayDevices_);
  form->addRow(QString(), p->enableSoundCheck_);

  // clicked is not emitted by setChecked(), so loading values in viewWillAppear() does not store
  // them again. With v as context, the connections end when the view is destroyed.
  QObject::connect(p->startiTunesOnStartup_, &QCheckBox::clicked, v,
                   [p] { p->startiTunesOnStartupToggled(); });
  QObject::connect(p->minimizeiTunesInteraction_, &QCheckBox::clicked, v,
                   [p] { p->minimizeiTunesInteractionToggled(); });
  // Unlike clicked, valueChanged also fires for setValue(), which is why viewWillAppear() blocks
  // it.
  QObject::connect(p->pollingFrequency_, &QSlider::valueChanged, v, [p] { p->pollingFrequencyChanged(); });
  QObject::connect(p->defaultToFixedIndexing_, &QCheckBox::clicked, v,
                   [p] { p->defaultToFixedIndexingToggled(); });
  QObject::connect(p->hogAirplayDevices_, &QCheckBox::clicked, v, [p] { p->hogAirplayDevicesToggled(); });
  QObject::connect(p->enableSoundCheck_, &QCheckBox::clicked, v, [p] { p->enableSoundCheckToggled(); });
  page->setView(std::move(view));
  return page;
}

QIcon iTunesPreferencesController::toolbarImage() {
  return bundleImage("itunes");
}

// Compares doubles exactly, so only a value identical to a table entry matches: 0.5 gives 2, while
// 0.3 gives nullopt.
std::optional<int> iTunesPreferencesController::positionOfInterval(double seconds) {
  for (size_t i = 0; i < kPollingIntervals.size(); ++i)
    if (kPollingIntervals[i] == seconds) return static_cast<int>(i);
  return std::nullopt;
}

void iTunesPreferencesController::viewWillAppear() {
  auto& preferences = iTunesPreferences::instance();
  startiTunesOnStartup_->setChecked(preferences.startiTunesOnStartup());
  minimizeiTunesInteraction_->setChecked(preferences.minimizeiTunesInteraction());
  defaultToFixedIndexing_->setChecked(preferences.defaultToFixedIndexing());
  hogAirplayDevices_->setChecked(preferences.hogAirplayDevices());
  enableSoundCheck_->setChecked(preferences.enableSoundCheck());
  // Blocks the slider's signals until the function returns; otherwise setValue() would run
  // pollingFrequencyChanged() and write the setting while it is being loaded.
  const QSignalBlocker quiet(pollingFrequency_);
  if (const auto position = positionOfInterval(preferences.pollingFrequency())) {
    pollingFrequency_->setValue(*position);
  } else {
    // With signals blocked, the replacement must be stored explicitly to agree with the slider: a
    // stored 0.3 becomes 0.2, shown at position 3.
    preferences.setPollingFrequency(kPollingIntervals[kDefaultPosition]);
    pollingFrequency_->setValue(kDefaultPosition);
  }
  // The minimal monitor polls at a fixed interval of its own.
  pollingFrequency_->setEnabled(!preferences.minimizeiTunesInteraction());
}

void iTunesPreferencesController::startiTunesOnStartupToggled() {
  iTunesPreferences::instance().setStartiTunesOnStartup(startiTunesOnStartup_->isChecked());
}

// Applies the same enabling rule as viewWillAppear() at once; disabling leaves the slider's
// position and the stored interval untouched.
void iTunesPreferencesController::minimizeiTunesInteractionToggled() {
  iTunesPreferences::instance().setMinimizeiTunesInteraction(minimizeiTunesInteraction_->isChecked());
  pollingFrequency_->setEnabled(!minimizeiTunesInteraction_->isChecked());
}

// Position 4 stores 0.1 seconds. The bounds check guards the table index should the slider's range
// and the table ever differ.
void iTunesPreferencesController::pollingFrequencyChanged() {
  const int position = pollingFrequency_->value();
  if (position < 0 || position >= static_cast<int>(kPollingIntervals.size())) return;
  iTunesPreferences::instance().setPollingFrequency(kPollingIntervals[position]);
}

// By the time clicked arrives the box already has its new state, so isChecked() is the value to
// store here and in the other check box handlers.
void iTunesPreferencesController::defaultToFixedIndexingToggled() {
  iTunesPreferences::instance().setDefaultToFixedIndexing(defaultToFixedIndexing_->isChecked());
}

void iTunesPreferencesController::hogAirplayDevicesToggled() {
  iTunesPreferences::instance().setHogAirplayDevices(hogAirplayDevices_->isChecked());
}

void iTunesPreferencesController::enableSoundCheckToggled() {
  iTunesPreferences::instance().setEnableSoundCheck(enableSoundCheck_->isChecked());
}

}  // namespace orvalis
