#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "preferences/PreferencePageNames.h"
#include "preferences/PreferencesViewController.h"

namespace orvalis {

// Entries of the Sound page's lists: one value each, shown as a text. Values.
class LimitBitDepthComboProxy final {
 public:
  explicit LimitBitDepthComboProxy(int64_t bitDepth) : bitDepth_(bitDepth) {}
  int64_t bitDepth() const { return bitDepth_; }
  // 0 "Automatic (Optimal)", 1 "Maximum", else the number.
  std::string text() const;

 private:
  int64_t bitDepth_;
};

class UpsamplingComboProxy final {
 public:
  explicit UpsamplingComboProxy(int64_t rate) : rate_(rate) {}
  int64_t rate() const { return rate_; }
  // 0 "Do Not Upsample", 1 "Maximum Supported", else "%.1f kHz".
  std::string text() const;

 private:
  int64_t rate_;
};

class LimitSampleRateComboProxy final {
 public:
  explicit LimitSampleRateComboProxy(int64_t rate) : rate_(rate) {}
  int64_t rate() const { return rate_; }
  // 0 "Maximum Supported", else "%.1f kHz".
  std::string text() const;

 private:
  int64_t rate_;
};

// The processing settings of the player: the rate converter and how far to
// upsample, dither, the ceilings of bit depth and rate, and four switches.
// Every change is stored at once; the player reads it for its next chain.
// Main thread.
class CorePlayerSoundPreferencesController final : public PreferencesViewController {
 public:
  static constexpr const char* kClassName = preference_pages::kSound;

  static std::unique_ptr<CorePlayerSoundPreferencesController> build();

  static int64_t preferredPos() { return 2; }
  static std::string identifier() { return "SoundPreferences"; }
  static QIcon toolbarImage();
  static std::string toolbarTitle() { return "Sound"; }

  static const std::vector<int64_t>& limitBitDepthValues();
  static const std::vector<int64_t>& limitSampleRateValues();
  // The rates upsampling may go to, before the converter's ceiling.
  static const std::vector<int64_t>& upsamplingCandidateRates();

  std::vector<std::string> srcStrategies() const;
  std::vector<std::string> ditherStrategies() const;
  const std::vector<UpsamplingComboProxy>& upsamplingRates() const { return upsamplingRates_; }

  void viewWillAppear() override;
  void pow2UpsamplingToggled();
  void useMaxBufferSizeToggled();
  void defaultToInvertedPolarityToggled();
  void disableGaplessPlaybackToggled();
  void onSRCStrategyChanged();
  void onUpsamplingChanged();
  void onDitherStrategyChanged();
  void onLimitBitDepthChanged();
  void onLimitSampleRateChanged();
  void updateUpsamplingRates();
  void refreshUpsamplingCombo();

  QComboBox* srcStrategyCombo() const { return srcStrategyCombo_; }
  QComboBox* upsamplingCombo() const { return upsamplingCombo_; }
  QCheckBox* pow2Upsampling() const { return pow2Upsampling_; }
  QComboBox* ditherStrategyCombo() const { return ditherStrategyCombo_; }
  QComboBox* limitBitDepthCombo() const { return limitBitDepthCombo_; }
  QComboBox* limitSampleRateCombo() const { return limitSampleRateCombo_; }
  QCheckBox* useMaxBufferSize() const { return useMaxBufferSize_; }
  QCheckBox* defaultToInvertedPolarity() const { return defaultToInvertedPolarity_; }
  QCheckBox* disableGaplessPlayback() const { return disableGaplessPlayback_; }

 private:
  CorePlayerSoundPreferencesController() = default;

  QComboBox* srcStrategyCombo_ = nullptr;
  QComboBox* upsamplingCombo_ = nullptr;
  QCheckBox* pow2Upsampling_ = nullptr;
  QComboBox* ditherStrategyCombo_ = nullptr;
  QComboBox* limitBitDepthCombo_ = nullptr;
  QComboBox* limitSampleRateCombo_ = nullptr;
  QCheckBox* useMaxBufferSize_ = nullptr;
  QCheckBox* defaultToInvertedPolarity_ = nullptr;
  QCheckBox* disableGaplessPlayback_ = nullptr;
  std::vector<UpsamplingComboProxy> upsamplingRates_;
};

}  // namespace orvalis
