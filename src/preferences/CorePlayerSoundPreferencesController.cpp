/*
 * Builds the form of the Sound page and carries values between its widgets and
 * CorePlayerPreferences. build() creates the widgets, fills the lists and connects the signals;
 * viewWillAppear() then loads the stored values. A user's change goes the other way, from a signal
 * to a handler that writes one preference. For the numeric lists the combo index is the link: it
 * is looked up in the vector the list was filled from, so both must keep the same order. The
 * upsampling list alone depends on another setting, the converter, and is rebuilt into
 * upsamplingRates_ when that is changed here.
 */
#include "preferences/CorePlayerSoundPreferencesController.h"

#include <QCoreApplication>
#include <algorithm>
#include <cstdio>

#include "CorePlayer/records/CorePlayerPreferences.h"
#include "preferences/PageImages.h"
#include "preferences/PageLayout.h"
#include "processing/FormatConverterRepository.h"
#include "processing/SampleRateConverterRepository.h"

namespace orvalis {
namespace {

// The English text is also the lookup key in this context; Qt returns it unchanged when there is
// no translation.
std::string localized(const char* text) {
  return QCoreApplication::translate("SoundPreferences", text).toStdString();
}

std::string kiloHertz(int64_t rate) {
  // The format is translated too, so a language can place the unit its own way; it must keep
  // exactly one conversion for a double.
  const QByteArray format = QCoreApplication::translate("SoundPreferences", "%.1f kHz").toUtf8();
  char text[32];
  // Dividing as a double keeps the decimal: 44100 gives "44.1 kHz", where integer division would
  // give 44. Longer texts are cut to fit the array.
  std::snprintf(text, sizeof text, format.constData(), static_cast<double>(rate) / 1000.0);
  return text;
}

// Selects the position of `value` in `values`; none when it is not there.
template <class T>
void selectValue(QComboBox* combo, const std::vector<T>& values, const T& value) {
  // The distance from the start is the combo index: 24 in the bit depth list gives 4. A stored 18
  // is not in that list, so the combo shows nothing rather than a wrong entry.
  const auto at = std::find(values.begin(), values.end(), value);
  combo->setCurrentIndex(at == values.end() ? -1 : static_cast<int>(at - values.begin()));
}

// Drops the old entries and the selection with them, so a caller that wants a value shown must
// select it afterwards.
void fill(QComboBox* combo, const std::vector<std::string>& texts) {
  combo->clear();
  for (const auto& text : texts) combo->addItem(QString::fromStdString(text));
  // The first entry added is selected by itself; nothing is, until a value picks one.
  combo->setCurrentIndex(-1);
}

}  // namespace

// 0 and 1 are markers, not depths, and have to be caught before the number is formatted.
std::string LimitBitDepthComboProxy::text() const {
  if (bitDepth_ == 0) return localized("Automatic (Optimal)");
  if (bitDepth_ == 1) return localized("Maximum");
  const QByteArray format = QCoreApplication::translate("SoundPreferences", "%ld").toUtf8();
  char text[32];
  // The cast matches %ld, since int64_t is not long on every platform.
  std::snprintf(text, sizeof text, format.constData(), static_cast<long>(bitDepth_));
  return text;
}

// Without the test for 1 that marker would be formatted as "0.0 kHz".
std::string UpsamplingComboProxy::text() const {
  if (rate_ == 0) return localized("Do Not Upsample");
  if (rate_ == 1) return localized("Maximum Supported");
  return kiloHertz(rate_);
}

// Only 0 is a marker here, and it has the text that upsampling gives to 1, so values of the two
// lists are not interchangeable.
std::string LimitSampleRateComboProxy::text() const {
  if (rate_ == 0) return localized("Maximum Supported");
  return kiloHertz(rate_);
}

// The order is the order of the combo: viewWillAppear() finds a position in it and
// onLimitBitDepthChanged() turns a position back into a value.
const std::vector<int64_t>& CorePlayerSoundPreferencesController::limitBitDepthValues() {
  static const std::vector<int64_t> values{0, 1, 16, 20, 24, 32};
  return values;
}

const std::vector<int64_t>& CorePlayerSoundPreferencesController::limitSampleRateValues() {
  static const std::vector<int64_t> values{0,      44100,  48000,  88200,  96000, 176400,
                                           192000, 352800, 384000, 705600, 768000};
  return values;
}

// Real rates only, in ascending order; updateUpsamplingRates() puts the markers 0 and 1 in front
// of them.
const std::vector<int64_t>& CorePlayerSoundPreferencesController::upsamplingCandidateRates() {
  static const std::vector<int64_t> rates{44100,  48000,  88200,  96000,  176400,
                                          192000, 352800, 384000, 705600, 768000};
  return rates;
}

QIcon CorePlayerSoundPreferencesController::toolbarImage() {
  return applicationImage();
}

std::unique_ptr<CorePlayerSoundPreferencesController> CorePlayerSoundPreferencesController::build() {
  std::unique_ptr<CorePlayerSoundPreferencesController> page(new CorePlayerSoundPreferencesController);
  QFormLayout* form = nullptr;
  auto view = makePageView(kClassName, &form);
  QWidget* v = view.get();
  // The view is the Qt parent and deletes the boxes; the page keeps plain pointers to them.
  const auto combo = [v](const char* name) {
    auto* box = new QComboBox(v);
    box->setObjectName(name);
    // The width follows the entries, which change when the lists are refilled.
    box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    return box;
  };
  const auto check = [v](const char* name, const char* text) {
    auto* box = new QCheckBox(QCoreApplication::translate("SoundPreferences", text), v);
    box->setObjectName(name);
    return box;
  };
  CorePlayerSoundPreferencesController* p = page.get();
  p->srcStrategyCombo_ = combo("srcStrategyCombo");
  p->upsamplingCombo_ = combo("upsamplingCombo");
  p->pow2Upsampling_ = check("pow2Upsampling", "Upsample only by powers of two");
  p->ditherStrategyCombo_ = combo("ditherStrategyCombo");
  p->limitBitDepthCombo_ = combo("limitBitDepthCombo");
  p->limitSampleRateCombo_ = combo("limitSampleRateCombo");
  p->useMaxBufferSize_ = check("useMaxBufferSize", "Use the device's largest buffer");
  p->defaultToInvertedPolarity_ = check("defaultToInvertedPolarity", "Invert polarity by default");
  p->disableGaplessPlayback_ = check("disableGaplessPlayback", "Disable gapless playback");

  // The proxies are needed only for their texts here. Filling in the order of the value vectors is
  // what makes index and value agree later.
  std::vector<std::string> texts;
  for (const int64_t depth : limitBitDepthValues()) texts.push_back(LimitBitDepthComboProxy(depth).text());
  fill(p->limitBitDepthCombo_, texts);
  texts.clear();
  for (const int64_t rate : limitSampleRateValues()) texts.push_back(LimitSampleRateComboProxy(rate).text());
  fill(p->limitSampleRateCombo_, texts);
  fill(p->srcStrategyCombo_, p->srcStrategies());
  fill(p->ditherStrategyCombo_, p->ditherStrategies());

  const auto tr = [](const char* text) { return QCoreApplication::translate("SoundPreferences", text); };
  form->addRow(tr("Sample-rate &converter:"), p->srcStrategyCombo_);
  form->addRow(tr("&Upsampling:"), p->upsamplingCombo_);
  form->addRow(QString(), p->pow2Upsampling_);
  form->addRow(tr("&Dither:"), p->ditherStrategyCombo_);
  form->addRow(tr("Limit &bit depth:"), p->limitBitDepthCombo_);
  form->addRow(tr("Limit sample &rate:"), p->limitSampleRateCombo_);
  form->addRow(QString(), p->useMaxBufferSize_);
  form->addRow(QString(), p->defaultToInvertedPolarity_);
  form->addRow(QString(), p->disableGaplessPlayback_);
  form->addRow(QString(), makeNote(tr("Changes apply from the next track."), v));

  // clicked comes from the user and not from setChecked(), so loading stored values in
  // viewWillAppear() does not write them back. With the view as context the connections end when
  // it is destroyed.
  QObject::connect(p->pow2Upsampling_, &QCheckBox::clicked, v, [p] { p->pow2UpsamplingToggled(); });
  QObject::connect(p->useMaxBufferSize_, &QCheckBox::clicked, v, [p] { p->useMaxBufferSizeToggled(); });
  QObject::connect(p->defaultToInvertedPolarity_, &QCheckBox::clicked, v,
                   [p] { p->defaultToInvertedPolarityToggled(); });
  QObject::connect(p->disableGaplessPlayback_, &QCheckBox::clicked, v,
                   [p] { p->disableGaplessPlaybackToggled(); });
  // activated is likewise sent only for a user's choice, so refilling a list or selecting an entry
  // in code does not reach these handlers.
  QObject::connect(p->srcStrategyCombo_, &QComboBox::activated, v, [p] { p->onSRCStrategyChanged(); });
  QObject::connect(p->upsamplingCombo_, &QComboBox::activated, v, [p] { p->onUpsamplingChanged(); });
  QObject::connect(p->ditherStrategyCombo_, &QComboBox::activated, v, [p] { p->onDitherStrategyChanged(); });
  QObject::connect(p->limitBitDepthCombo_, &QComboBox::activated, v, [p] { p->onLimitBitDepthChanged(); });
  QObject::connect(p->limitSampleRateCombo_, &QComboBox::activated, v,
                   [p] { p->onLimitSampleRateChanged(); });
  page->setView(std::move(view));
  // The upsampling list as it will stand, so that the page is sized for it.
  page->updateUpsamplingRates();
  return page;
}

// These names are both the entries shown and the value stored, so they are not translated.
std::vector<std::string> CorePlayerSoundPreferencesController::srcStrategies() const {
  return SampleRateConverterRepository::instance().sampleRateConverterNames();
}

std::vector<std::string> CorePlayerSoundPreferencesController::ditherStrategies() const {
  return FormatConverterRepository::instance().formatConverterNames();
}

void CorePlayerSoundPreferencesController::viewWillAppear() {
  auto& preferences = CorePlayerPreferences::instance();
  pow2Upsampling_->setChecked(preferences.pow2Upsampling());
  useMaxBufferSize_->setChecked(preferences.useMaxBufferSize());
  defaultToInvertedPolarity_->setChecked(preferences.defaultToInvertedPolarity());
  disableGaplessPlayback_->setChecked(preferences.disableGaplessPlayback());
  selectValue(limitBitDepthCombo_, limitBitDepthValues(), preferences.limitBitDepth());
  selectValue(limitSampleRateCombo_, limitSampleRateValues(), preferences.limitSampleRate());
  // One copy of the names fills the combo and finds the selection, so the position found fits the
  // entries even if the repository's list has changed since build().
  const auto dithers = ditherStrategies();
  fill(ditherStrategyCombo_, dithers);
  selectValue(ditherStrategyCombo_, dithers, preferences.ditherStrategy());
  const auto converters = srcStrategies();
  fill(srcStrategyCombo_, converters);
  selectValue(srcStrategyCombo_, converters, preferences.srcStrategy());
  refreshUpsamplingCombo();
}

void CorePlayerSoundPreferencesController::pow2UpsamplingToggled() {
  CorePlayerPreferences::instance().setPow2Upsampling(pow2Upsampling_->isChecked());
}

void CorePlayerSoundPreferencesController::useMaxBufferSizeToggled() {
  CorePlayerPreferences::instance().setUseMaxBufferSize(useMaxBufferSize_->isChecked());
}

void CorePlayerSoundPreferencesController::defaultToInvertedPolarityToggled() {
  CorePlayerPreferences::instance().setDefaultToInvertedPolarity(defaultToInvertedPolarity_->isChecked());
}

void CorePlayerSoundPreferencesController::disableGaplessPlaybackToggled() {
  CorePlayerPreferences::instance().setDisableGaplessPlayback(disableGaplessPlayback_->isChecked());
}

void CorePlayerSoundPreferencesController::onSRCStrategyChanged() {
  // With no selection currentText() is empty, and an empty name would be stored.
  if (srcStrategyCombo_->currentIndex() < 0) return;
  // Stored before the refresh, because the refresh asks the repository for the configured
  // converter and does not look at this combo.
  CorePlayerPreferences::instance().setSrcStrategy(srcStrategyCombo_->currentText().toStdString());
  refreshUpsamplingCombo();
}

void CorePlayerSoundPreferencesController::onUpsamplingChanged() {
  const int index = upsamplingCombo_->currentIndex();
  // The length varies with the converter's ceiling, so the index is checked against the current
  // vector. Index 1 stores the marker 1; index 2, if present, stores 44100.
  if (index < 0 || index >= static_cast<int>(upsamplingRates_.size())) return;
  CorePlayerPreferences::instance().setForcedUpsampling(upsamplingRates_[index].rate());
}

void CorePlayerSoundPreferencesController::onDitherStrategyChanged() {
  if (ditherStrategyCombo_->currentIndex() < 0) return;
  CorePlayerPreferences::instance().setDitherStrategy(ditherStrategyCombo_->currentText().toStdString());
}

void CorePlayerSoundPreferencesController::onLimitBitDepthChanged() {
  const int index = limitBitDepthCombo_->currentIndex();
  // No upper check is needed: the combo was filled once from this same fixed list. Index 4 stores
  // 24.
  if (index < 0) return;
  CorePlayerPreferences::instance().setLimitBitDepth(limitBitDepthValues()[index]);
}

void CorePlayerSoundPreferencesController::onLimitSampleRateChanged() {
  const int index = limitSampleRateCombo_->currentIndex();
  // -1 means no selection and must not be used as a subscript; index 3 stores 88200.
  if (index < 0) return;
  CorePlayerPreferences::instance().setLimitSampleRate(limitSampleRateValues()[index]);
}

void CorePlayerSoundPreferencesController::updateUpsamplingRates() {
  // The two markers are offered whatever the converter can do.
  upsamplingRates_ = {UpsamplingComboProxy(0), UpsamplingComboProxy(1)};
  const auto converter = SampleRateConverterRepository::instance().configuredSRC();
  // A converter may leave maximumOutputRate unset, so it is tested before the call. Without a
  // converter or that function the ceiling is 0 and only the markers remain. A ceiling of 192000
  // admits six rates, which makes eight entries.
  const int64_t ceiling = converter && converter->maximumOutputRate ? converter->maximumOutputRate() : 0;
  for (const int64_t rate : upsamplingCandidateRates())
    if (rate <= ceiling) upsamplingRates_.emplace_back(rate);
  std::vector<std::string> texts;
  for (const auto& entry : upsamplingRates_) texts.push_back(entry.text());
  fill(upsamplingCombo_, texts);
}

void CorePlayerSoundPreferencesController::refreshUpsamplingCombo() {
  // The old rate has to be read first, since the rebuild replaces the vector and clears the
  // selection. -1 stands for no rate and matches no entry.
  const int before = upsamplingCombo_->currentIndex();
  const int64_t beforeRate = before >= 0 && before < static_cast<int>(upsamplingRates_.size())
                                 ? upsamplingRates_[before].rate()
                                 : -1;
  updateUpsamplingRates();
  const int64_t stored = CorePlayerPreferences::instance().forcedUpsampling();
  for (size_t i = 0; i < upsamplingRates_.size(); ++i) {
    if (upsamplingRates_[i].rate() == stored) {
      upsamplingCombo_->setCurrentIndex(static_cast<int>(i));
      return;
    }
  }
  // Nothing matches: the selection stays on the entry it was on, if that is
  // still offered.
  for (size_t i = 0; i < upsamplingRates_.size(); ++i) {
    if (upsamplingRates_[i].rate() == beforeRate) {
      upsamplingCombo_->setCurrentIndex(static_cast<int>(i));
      return;
    }
  }
  // Neither the stored nor the previous rate is offered, as when 384000 meets a ceiling of 192000.
  // The preference is left alone, so 384000 is selected again once a converter reaches it.
  upsamplingCombo_->setCurrentIndex(-1);
}

}  // namespace orvalis
