#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvalis {

// A four-character code as the scripting interface passes enumerations:
// fourCharCode("kPSP") == 'kPSP'.
constexpr uint32_t fourCharCode(std::string_view text) {
  uint32_t code = 0;
  for (size_t i = 0; i < 4; ++i) code = code << 8 | uint8_t(i < text.size() ? text[i] : ' ');
  return code;
}
// The four characters of a code ("kPSP"); one definition, the device
// layer's (HalTypes.h), shared by both.
std::string fourCharCodeText(uint32_t code);

// The library player's states. Others (fast forward, rewind) pass through
// as the codes they are.
inline constexpr uint32_t kPSS = fourCharCode("kPSS");  // stopped
inline constexpr uint32_t kPSP = fourCharCode("kPSP");  // playing
inline constexpr uint32_t kPSp = fourCharCode("kPSp");  // paused
inline constexpr uint32_t kPSF = fourCharCode("kPSF");  // fast forwarding
inline constexpr uint32_t kPSR = fourCharCode("kPSR");  // rewinding

// One value as a controller script passes it: the null object, a number
// object (booleans pass as numbers 1 and 0), a string, a descriptor holding
// an enumeration code, or a list. Plain data; any thread.
class ScriptingValue final {
 public:
  enum class Type { null, number, string, enumerated, list };

  ScriptingValue() = default;
  static ScriptingValue number(double value);
  static ScriptingValue boolean(bool value) { return number(value ? 1 : 0); }
  static ScriptingValue string(std::string value);
  static ScriptingValue enumerated(uint32_t code);
  static ScriptingValue list(std::vector<ScriptingValue> items);

  Type type() const { return type_; }
  bool isNull() const { return type_ == Type::null; }
  // 0 / false unless a number.
  double doubleValue() const { return type_ == Type::number ? number_ : 0; }
  int64_t integerValue() const;
  bool boolValue() const { return doubleValue() != 0; }
  // nullopt unless a string.
  std::optional<std::string> stringValue() const;
  // 0 unless a descriptor.
  uint32_t enumCodeValue() const { return type_ == Type::enumerated ? code_ : 0; }
  // Items of a list; empty otherwise. at() answers the null object past the end.
  const std::vector<ScriptingValue>& items() const { return items_; }
  size_t count() const { return items_.size(); }
  const ScriptingValue& at(size_t index) const;

  // The wire form: null, a number, a string, {"enum": "kPSP"}, a list.
  nlohmann::json toJSON() const;
  // nullopt for anything that is not one of these forms (booleans are
  // accepted and become numbers).
  static std::optional<ScriptingValue> fromJSON(const nlohmann::json& json);

  friend bool operator==(const ScriptingValue&, const ScriptingValue&) = default;

 private:
  Type type_ = Type::null;
  double number_ = 0;
  uint32_t code_ = 0;
  std::string string_;
  std::vector<ScriptingValue> items_;
};

}  // namespace orvalis
