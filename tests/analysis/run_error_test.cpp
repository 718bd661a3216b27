// What an exception met in a run becomes at the core's boundary: one
// core::run_error whose kind the faces switch on.

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <ios>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include <boost/filesystem/exception.hpp>
#include <boost/system/error_code.hpp>

#include "core/analysis/error.hpp"
#include "core/run_error.hpp"

namespace {

using core::run_error;
using core::run_error_kind;

struct conversion_case_t {
    const char* name;
    std::function<void()> thrown;
    run_error_kind kind;  // of the run error made, under kind io and path "f"
    std::string path;
    int system_error;
    std::string message;
};

void PrintTo(const conversion_case_t& c, std::ostream* os) { *os << c.name; }

class RunErrorConversion : public ::testing::TestWithParam<conversion_case_t> {};

TEST_P(RunErrorConversion, KindPathErrnoAndTheMessageAsThrown)
{
    const conversion_case_t& c = GetParam();
    try {
        core::analysis::with_run_error(run_error_kind::io, "f", c.thrown);
        ADD_FAILURE() << "no exception";
    } catch (const run_error& e) {
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_EQ(e.path(), c.path);
        EXPECT_EQ(e.system_error(), c.system_error);
        EXPECT_EQ(std::string(e.what()), c.message);
    }
}

const boost::filesystem::filesystem_error
    missing_file("bad open", "other.exe", boost::system::error_code(ENOENT, boost::system::system_category()));

INSTANTIATE_TEST_SUITE_P(
    Thrown, RunErrorConversion,
    ::testing::Values(
        // A run error of an inner boundary keeps its own kind and file.
        conversion_case_t{"RunError", [] { throw run_error(run_error_kind::anchor, "a.pem", "bad anchor"); },
                          run_error_kind::anchor, "a.pem", 0, "bad anchor"},
        conversion_case_t{"RuntimeError", [] { throw std::runtime_error("changed while it was read"); },
                          run_error_kind::io, "f", 0, "changed while it was read"},
        // A file system error names its own file and errno.
        conversion_case_t{"FileSystemError", [] { throw missing_file; }, run_error_kind::io, "other.exe", ENOENT,
                          missing_file.what()},
        conversion_case_t{"SystemError", [] { throw std::system_error(EACCES, std::generic_category(), "open"); },
                          run_error_kind::io, "f", EACCES,
                          std::system_error(EACCES, std::generic_category(), "open").what()},
        // A stream's failure carries no errno.
        conversion_case_t{"StreamFailure", [] { throw std::ios_base::failure("bad read"); }, run_error_kind::io, "f", 0,
                          std::ios_base::failure("bad read").what()},
        // Broken invariants are ours, whatever the call was doing.
        conversion_case_t{"LogicError", [] { throw std::logic_error("not known"); }, run_error_kind::internal, "f", 0,
                          "not known"},
        conversion_case_t{"OutOfRange", [] { throw std::out_of_range("index"); }, run_error_kind::internal, "f", 0,
                          "index"},
        // A size the input asked for is the input's failure.
        conversion_case_t{"LengthError", [] { throw std::length_error("too many listed thumbprints"); },
                          run_error_kind::io, "f", 0, "too many listed thumbprints"},
        conversion_case_t{"NotAnException", [] { throw 42; }, run_error_kind::internal, "f", 0, "unknown error"}),
    [](const ::testing::TestParamInfo<conversion_case_t>& test) { return std::string(test.param.name); });

// Making a run error allocates: memory exhaustion leaves as itself.
TEST(RunErrorConversion, MemoryExhaustionStaysItself)
{
    EXPECT_THROW(core::analysis::with_run_error(run_error_kind::io, "f", [] { throw std::bad_alloc(); }),
                 std::bad_alloc);
    EXPECT_EQ(core::analysis::with_run_error(run_error_kind::io, "f", [] { return 7; }), 7);
}

}  // namespace
