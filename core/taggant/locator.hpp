#pragma once

// Finding the taggant of a PE image: the entry-point stub, the container
// framing and the CMS inside it (layout in core/taggant/format.hpp).

#include "core/taggant/error.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

namespace core::pe {
class image_base_t;
}

namespace core::taggant {

class taggant_cms_t;  // core/taggant/taggant_cms.hpp

// A located taggant. Copies share the CMS.
struct taggant_t {
    std::shared_ptr<taggant_cms_t> cms;
    std::uint64_t offset = 0;      // file offset of the container
    std::uint16_t length = 0;      // container length L
    std::uint32_t cms_length = 0;  // N: the CMS follows the container header
    // The container's L bytes as they were read and parsed, so that a later
    // read of the file can tell whether they are still the same; empty when
    // the CMS decoder did not read its N bytes exactly once, in order.
    std::vector<unsigned char> bytes;
};

// The taggant of `image`, or nullopt. Never throws for what the file holds:
// a container cut off by the end of the file, a window the byte source
// refuses or CMS bytes that do not decode all mean "no taggant". `why`
// receives the rule that refused (category "core::taggant"), or is cleared
// when a taggant was found.
std::optional<taggant_t> locate_taggant(const core::pe::image_base_t& image, std::error_code& why);
std::optional<taggant_t> locate_taggant(const core::pe::image_base_t& image);

// The same, but a read failure (std::ios_base::failure) or a CMS that does
// not decode is thrown; `why` then names the structure being read.
std::optional<taggant_t> read_taggant(const core::pe::image_base_t& image, std::error_code& why);

}  // namespace core::taggant
