#pragma once

// An output that appends to a std::string, std::vector<char> or
// std::vector<unsigned char>.

#include <cstdint>

namespace core::iostreams {

template <class Container>
class container_sink {
public:
    explicit container_sink(Container& container) : container_(container) {}

    // Appends count bytes and returns count; a negative count appends nothing.
    std::int64_t write(const char* data, std::int64_t count)
    {
        if (count <= 0)
            return 0;
        using value_type = typename Container::value_type;
        const auto* first = reinterpret_cast<const value_type*>(data);
        container_.insert(container_.end(), first, first + count);
        return count;
    }

private:
    Container& container_;
};

}  // namespace core::iostreams
