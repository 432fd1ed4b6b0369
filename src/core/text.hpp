// Small text helpers shared by every unit.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wagbury::core {

// Removes surrounding white space (space, tab, CR, LF, FF, VT).
std::string trim(std::string_view s);
std::string to_lower(std::string_view s);
bool iequals(std::string_view a, std::string_view b);
bool starts_with(std::string_view s, std::string_view prefix);
std::vector<std::string> split(std::string_view s, char sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string hex_encode(const unsigned char* data, std::size_t len);
// Decodes hexadecimal text; returns false for odd length or a non-hex digit.
bool hex_decode(std::string_view hex, std::vector<unsigned char>& out);

}  // namespace wagbury::core
