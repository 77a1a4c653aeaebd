/*
 * Builds script values, reads them leniently and converts them to and from JSON. Each factory sets
 * the type and the one field that goes with it, leaving the others at their defaults; the
 * defaulted equality relies on that. The conversions recurse through lists, and fromJSON is strict
 * where the accessors fall back to a default.
 */
#include "platform/scripting/ScriptingValue.h"

#include <cmath>

namespace orvalis {

ScriptingValue ScriptingValue::number(double value) {
  ScriptingValue v;
  v.type_ = Type::number;
  v.number_ = value;
  return v;
}

ScriptingValue ScriptingValue::string(std::string value) {
  ScriptingValue v;
  v.type_ = Type::string;
  v.string_ = std::move(value);
  return v;
}

ScriptingValue ScriptingValue::enumerated(uint32_t code) {
  ScriptingValue v;
  v.type_ = Type::enumerated;
  v.code_ = code;
  return v;
}

ScriptingValue ScriptingValue::list(std::vector<ScriptingValue> items) {
  ScriptingValue v;
  v.type_ = Type::list;
  v.items_ = std::move(items);
  return v;
}

int64_t ScriptingValue::integerValue() const {
  const double d = doubleValue();
  // Casting NaN, infinity or a double outside the int64_t range is undefined, so those give 0. The
  // bounds lie just inside 2^63, about 9.22e18. Other values lose their fraction: -1.9 becomes -1.
  if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return 0;
  return int64_t(d);
}

std::optional<std::string> ScriptingValue::stringValue() const {
  if (type_ != Type::string) return std::nullopt;
  return string_;
}

const ScriptingValue& ScriptingValue::at(size_t index) const {
  // A static object, because the function returns a reference that must outlive the call.
  static const ScriptingValue kNull;
  return index < items_.size() ? items_[index] : kNull;
}

nlohmann::json ScriptingValue::toJSON() const {
  switch (type_) {
    case Type::null:
      return nullptr;
    case Type::number:
      return number_;
    case Type::string:
      return string_;
    case Type::enumerated:
      return {{"enum", fourCharCodeText(code_)}};
    case Type::list: {
      nlohmann::json list = nlohmann::json::array();
      for (const ScriptingValue& item : items_) list.push_back(item.toJSON());
      return list;
    }
  }
  return nullptr;
}

std::optional<ScriptingValue> ScriptingValue::fromJSON(const nlohmann::json& json) {
  if (json.is_null()) return ScriptingValue{};
  // The JSON library does not count booleans as numbers, so they need their own case.
  if (json.is_boolean()) return boolean(json.get<bool>());
  if (json.is_number()) return number(json.get<double>());
  if (json.is_string()) return string(json.get<std::string>());
  if (json.is_object()) {
    const auto it = json.find("enum");
    // Exactly one member with exactly four bytes: fourCharCode would pad a shorter text with
    // spaces and cut a longer one, hiding the mistake.
    if (json.size() != 1 || it == json.end() || !it->is_string() ||
        it->get_ref<const std::string&>().size() != 4) {
      return std::nullopt;
    }
    return enumerated(fourCharCode(it->get_ref<const std::string&>()));
  }
  if (json.is_array()) {
    std::vector<ScriptingValue> items;
    items.reserve(json.size());
    for (const nlohmann::json& item : json) {
      auto value = fromJSON(item);
      // One bad item, at whatever depth, rejects the whole list.
      if (!value) return std::nullopt;
      items.push_back(std::move(*value));
    }
    return list(std::move(items));
  }
  return std::nullopt;
}

}  // namespace orvalis
