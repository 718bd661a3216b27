#pragma once

#include <string>
#include <vector>

namespace console {

// Copies the text, replacing every byte that does not begin a well-formed
// UTF-8 sequence by U+FFFD and going on with the byte after it. NUL is never
// well-formed; overlong forms, surrogates and values past U+10FFFF are not.
std::string make_valid_utf8(const std::string& text);

// Two uppercase hex digits per byte, high nibble first, no separators.
std::string to_hex_upper(const std::vector<unsigned char>& bytes);

} // namespace console
