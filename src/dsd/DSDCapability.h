#pragma once

#include <string>
#include <string_view>

#include "app/services/Settings.h"

namespace orvalis {

// What the reader needs to know of a device model: which DSD rates it may
// play as DoP, and which DoP marker it expects. Read-only; any thread that
// holds the record (it is a value, not shared state).
class DSDCapability {
 public:
  virtual ~DSDCapability() = default;
  virtual bool dsd64Enabled() const = 0;
  virtual bool dsd128Enabled() const = 0;
  virtual bool dsd256Enabled() const = 0;
  // The device takes the constant marker of the dCS variant of DoP.
  virtual bool dCSDoP() const = 0;
};

// The full capability record of one device model. "Capable" is what the
// device can do, "Enabled" what the user lets it do.
class DeviceDSDCapability : public DSDCapability {
 public:
  virtual std::string uid() const = 0;
  virtual void setUid(std::string value) = 0;
  virtual std::string name() const = 0;
  virtual void setName(std::string value) = 0;
  virtual bool dsd64Capable() const = 0;
  virtual void setDsd64Capable(bool value) = 0;
  virtual bool dsd128Capable() const = 0;
  virtual void setDsd128Capable(bool value) = 0;
  virtual bool dsd256Capable() const = 0;
  virtual void setDsd256Capable(bool value) = 0;
  virtual void setDsd64Enabled(bool value) = 0;
  virtual void setDsd128Enabled(bool value) = 0;
  virtual void setDsd256Enabled(bool value) = 0;
  virtual void setDCSDoP(bool value) = 0;
};

// A capability record as it is stored: a map with fixed keys ("uid", "name",
// "dsd64Capable", ..., "dCSDoP"). Keys it does not know are kept as they
// were, so storing a record back never loses what another version wrote.
// A value: copy it freely; one thread at a time.
class DSDCapabilityRecord final : public DeviceDSDCapability {
 public:
  static constexpr std::string_view kUidKey = "uid";
  static constexpr std::string_view kNameKey = "name";
  static constexpr std::string_view kDsd64CapableKey = "dsd64Capable";
  static constexpr std::string_view kDsd128CapableKey = "dsd128Capable";
  static constexpr std::string_view kDsd256CapableKey = "dsd256Capable";
  static constexpr std::string_view kDsd64EnabledKey = "dsd64Enabled";
  static constexpr std::string_view kDsd128EnabledKey = "dsd128Enabled";
  static constexpr std::string_view kDsd256EnabledKey = "dsd256Enabled";
  static constexpr std::string_view kDCSDoPKey = "dCSDoP";

  // An empty record: every flag reads NO.
  DSDCapabilityRecord() = default;
  // A record over a stored map; anything but a map gives an empty record.
  explicit DSDCapabilityRecord(SettingsValue map);

  // The stored form.
  const SettingsValue& map() const { return map_; }
  bool hasKey(std::string_view key) const;

  std::string uid() const override { return stringAt(kUidKey); }
  void setUid(std::string value) override { map_[std::string(kUidKey)] = std::move(value); }
  std::string name() const override { return stringAt(kNameKey); }
  void setName(std::string value) override { map_[std::string(kNameKey)] = std::move(value); }
  bool dsd64Capable() const override { return flagAt(kDsd64CapableKey); }
  void setDsd64Capable(bool value) override { setFlag(kDsd64CapableKey, value); }
  bool dsd128Capable() const override { return flagAt(kDsd128CapableKey); }
  void setDsd128Capable(bool value) override { setFlag(kDsd128CapableKey, value); }
  bool dsd256Capable() const override { return flagAt(kDsd256CapableKey); }
  void setDsd256Capable(bool value) override { setFlag(kDsd256CapableKey, value); }
  bool dsd64Enabled() const override { return flagAt(kDsd64EnabledKey); }
  void setDsd64Enabled(bool value) override { setFlag(kDsd64EnabledKey, value); }
  bool dsd128Enabled() const override { return flagAt(kDsd128EnabledKey); }
  void setDsd128Enabled(bool value) override { setFlag(kDsd128EnabledKey, value); }
  bool dsd256Enabled() const override { return flagAt(kDsd256EnabledKey); }
  void setDsd256Enabled(bool value) override { setFlag(kDsd256EnabledKey, value); }
  bool dCSDoP() const override { return flagAt(kDCSDoPKey); }
  void setDCSDoP(bool value) override { setFlag(kDCSDoPKey, value); }

 private:
  // An absent key, or a value that is neither a boolean nor a number, is NO.
  bool flagAt(std::string_view key) const;
  void setFlag(std::string_view key, bool value) { map_[std::string(key)] = value; }
  std::string stringAt(std::string_view key) const;

  SettingsValue map_ = SettingsValue::object();
};

}  // namespace orvalis
