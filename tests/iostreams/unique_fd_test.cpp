// The descriptor owner closes exactly once, whoever ends up holding it.

#include "core/iostreams/unique_fd.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

namespace {

using core::iostreams::unique_fd_t;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_null()
{
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
}

TEST(UniqueFd, ClosesWhenItGoesOutOfScope)
{
    int raw = -1;
    {
        unique_fd_t fd(open_null());
        raw = fd.get();
        EXPECT_TRUE(fd);
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw));
}

TEST(UniqueFd, AMoveHandsOverWithoutClosing)
{
    unique_fd_t first(open_null());
    const int raw = first.get();
    unique_fd_t second(std::move(first));
    EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): the moved-from state is what is tested
    EXPECT_TRUE(is_open(raw));

    unique_fd_t third;
    third = std::move(second);
    EXPECT_EQ(third.get(), raw);
    EXPECT_TRUE(is_open(raw));

    // Assigning over a held descriptor closes the old one.
    const int other = open_null();
    third = unique_fd_t(other);
    EXPECT_FALSE(is_open(raw));
    EXPECT_TRUE(is_open(other));
}

TEST(UniqueFd, ReleaseGivesUpOwnershipAndCloseReportsTheResult)
{
    unique_fd_t fd(open_null());
    const int raw = fd.release();
    EXPECT_FALSE(fd);
    EXPECT_TRUE(is_open(raw));
    EXPECT_EQ(::close(raw), 0);

    unique_fd_t written(open_null());
    EXPECT_EQ(written.close(), 0);
    EXPECT_FALSE(written);
    EXPECT_EQ(written.close(), 0);  // nothing held: nothing to report
}

}  // namespace
