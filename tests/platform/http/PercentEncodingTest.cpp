/*
 * Checks percent-encoding against a table of literal inputs and outputs.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/http/PercentEncoding.h"

namespace orvalis {
namespace {

TEST(PercentEncoding, OnlyUnreservedCharactersStayAsTheyAre) {
  struct Row {
    std::string text, encoded;
  };
  // Encoding works on UTF-8 bytes, so é (C3 A9) becomes %C3%A9. The last row passes its length, 4,
  // because the embedded zero byte would otherwise end the string after "a".
  const Row rows[] = {
      {.text = "", .encoded = ""},
      {.text = "AZaz09-._~", .encoded = "AZaz09-._~"},
      {.text = "a b", .encoded = "a%20b"},
      {.text = "&=?#/+%", .encoded = "%26%3D%3F%23%2F%2B%25"},
      {.text = "Café", .encoded = "Caf%C3%A9"},
      {.text = "DAC \xE2\x80\x94 \xF0\x9F\x8E\xB5", .encoded = "DAC%20%E2%80%94%20%F0%9F%8E%B5"},
      {.text = std::string("a\0b\n", 4), .encoded = "a%00b%0A"},
  };
  for (const auto& row : rows) EXPECT_EQ(percentEncode(row.text), row.encoded) << row.text;
}

}  // namespace
}  // namespace orvalis
