#pragma once

// What the library's error categories share: a name and a table with one
// message per code. A code the table does not hold reads "Unknown error".
// A category that maps codes to conditions derives and overrides
// default_error_condition().

#include <cstddef>
#include <string>
#include <system_error>

namespace core {

template <class Errc>
struct error_message_t {
    Errc code;
    const char* text;
};

template <class Errc>
class table_category_t : public std::error_category {
public:
    template <std::size_t N>
    table_category_t(const char* name, const error_message_t<Errc> (&messages)[N]) noexcept
        : name_(name),
          messages_(messages),
          count_(N)
    {}

    const char* name() const noexcept override { return name_; }

    std::string message(int code) const override
    {
        for (std::size_t i = 0; i < count_; ++i)
            if (static_cast<int>(messages_[i].code) == code)
                return messages_[i].text;
        return "Unknown error";
    }

private:
    const char* name_;
    const error_message_t<Errc>* messages_;
    std::size_t count_;
};

}  // namespace core
