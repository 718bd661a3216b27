#pragma once

#include <string>
#include <vector>

namespace core::analysis {

// Length of the well-formed UTF-8 sequence that starts at text[i] (1 to 4),
// or 0 when none does: NUL, a stray continuation byte, a broken or cut-short
// sequence, an overlong form, a surrogate, a value past U+10FFFF.
std::size_t utf8_sequence_length(const std::string& text, std::size_t i);

// Copies the text, replacing every byte that does not begin a well-formed
// UTF-8 sequence by U+FFFD and going on with the byte after it. NUL is never
// well-formed; overlong forms, surrogates and values past U+10FFFF are not.
std::string make_valid_utf8(const std::string& text);

// Two uppercase hex digits per byte, high nibble first, no separators.
std::string to_hex_upper(const std::vector<unsigned char>& bytes);

}  // namespace core::analysis
