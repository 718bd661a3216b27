// An environment variable set for one scope.

#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace test_support {

// Sets `name` to `value` (unsets it when `value` is null) and puts back what
// it was when the scope ends.
class environment_t {
public:
    environment_t(const char* name, const char* value) : name_(name)
    {
        if (const char* before = std::getenv(name))
            before_ = before;
        if (value == nullptr)
            ::unsetenv(name);
        else
            ::setenv(name, value, 1);
    }
    ~environment_t()
    {
        if (before_)
            ::setenv(name_.c_str(), before_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    environment_t(const environment_t&) = delete;
    environment_t& operator=(const environment_t&) = delete;

private:
    std::string name_;
    std::optional<std::string> before_;
};

}  // namespace test_support
