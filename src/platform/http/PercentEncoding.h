#pragma once

#include <string>
#include <string_view>

namespace orvalis {

// The text's UTF-8 bytes for a URL's query: unreserved characters (letters,
// digits, "-", ".", "_", "~") stay, every other byte becomes %XX in upper
// case. Any thread.
std::string percentEncode(std::string_view text);

}  // namespace orvalis
