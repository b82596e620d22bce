// Small text helpers shared by the rules: case folding of names and titles,
// and the one-decimal percentages printed in messages.
#pragma once

#include <string>
#include <string_view>

namespace rule {

// A-Z become a-z; every other character is unchanged, except that each byte
// that is not part of valid UTF-8 becomes U+FFFD.
std::string asciiLowerRepairingUtf8(std::string_view s);

// The key under which the dialogue rules count a character: the name trimmed
// of Unicode white space at both ends, then upper-cased character by character
// with Unicode's simple case mapping (ß stays ß). Each byte that is not part
// of valid UTF-8 becomes U+FFFD.
std::string normalizeCharacterName(std::string_view name);

// `value` with one decimal, rounded exactly as C's printf("%.1f") rounds
// (the exact binary value, ties to even), independent of the process locale.
std::string formatOneDecimal(double value);

// count x 100 / total in double precision, the multiplication first.
double percentOf(long long count, long long total);

}  // namespace rule
