/*
 * Measures UTF-8 sequences by decoding them, and repairs a text by stepping through it with that
 * measure, where a length of 0 marks one byte to replace; the hex conversion stands apart.
 */
#include "core/analysis/text.hpp"

#include <cstdint>

namespace core::analysis {

namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

std::size_t utf8_sequence_length(const std::string& text, std::size_t i)
{
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = at(i);
    // i must lie within the text: past its end this unsigned subtraction would wrap and the length
    // check below could pass.
    const std::size_t left = text.size() - i;
    if (lead >= 0x01 && lead <= 0x7F)
        return 1;
    std::size_t length = 0;
    std::uint32_t value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF7) {
        // Leads 0xF5 to 0xF7 get in here but fail the range check below: 0xF5 already gives at
        // least 0x140000.
        length = 4;
        value = lead & 0x07;
    } else {
        return 0;  // NUL, a stray continuation byte, 0xC0/0xC1, 0xF8-0xFF
    }
    if (left < length)
        return 0;  // cut short by the end of the text
    for (std::size_t k = 1; k < length; ++k) {
        if (!is_continuation(at(i + k)))
            return 0;
        // For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
        value = (value << 6) | (at(i + k) & 0x3F);
    }
    // Two bytes need no check here, as the lowest lead, 0xC2, already gives 0x80 or more.
    switch (length) {
    case 3:
        if (value < 0x800 || (value >= 0xD800 && value <= 0xDFFF))
            return 0;
        break;
    case 4:
        if (value < 0x10000 || value > 0x10FFFF)
            return 0;
        break;
    default: break;
    }
    return length;
}

std::string make_valid_utf8(const std::string& text)
{
    static const char replacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t length = utf8_sequence_length(text, i);
        // E2 82 41 comes out as two replacements and an 'A'.
        if (length == 0) {
            out.append(replacement, 3);
            ++i;  // the bytes after a broken lead are looked at again
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

std::string to_hex_upper(const std::vector<unsigned char>& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const unsigned char byte : bytes) {
        // 0x0A gives "0A", so the result is always twice as long as the input.
        out += digits[byte >> 4];
        out += digits[byte & 0x0F];
    }
    return out;
}

}  // namespace core::analysis
