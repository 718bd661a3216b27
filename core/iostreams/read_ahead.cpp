/*
 * Feeds blocks from a read callback to a consume callback, either in turn on one thread or through
 * a ring of buffers that a helper thread fills. stream_blocks picks the mode; with the ring,
 * produce runs on the helper and consume_all on the caller. The two share the running counters
 * filled_ and consumed_ under one mutex and wake each other through one condition variable per
 * direction. The end of the data travels through the ring as a stored length, a failed read as
 * error_.
 */
#include "core/iostreams/read_ahead.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace core::iostreams {

namespace {

// A count above the block size ends the stream too, so no length past the buffer reaches the
// consumer. With a block of 4096, counts 1 to 4096 are data; 0, -1 and 4097 are the end.
bool is_end(std::int64_t n, std::int64_t block) { return n <= 0 || n > block; }

bool stream_in_turn(const block_reader_t& read, const block_consumer_t& consume, std::int64_t block)
{
    std::vector<char> buffer(static_cast<std::size_t>(block));
    for (;;) {
        const std::int64_t n = read(buffer.data(), block);
        if (is_end(n, block))
            return true;
        if (!consume(buffer.data(), static_cast<std::size_t>(n)))
            return false;
    }
}

// A ring of buffers: the reader fills slot (filled % size), the consumer
// empties slot (consumed % size); the reader stays at most `size` blocks
// ahead.
class ring_t {
public:
    ring_t(std::size_t blocks, std::int64_t block) : block_(block), buffers_(blocks), lengths_(blocks, 0)
    {
        for (auto& buffer : buffers_)
            buffer = std::make_unique<char[]>(static_cast<std::size_t>(block));
    }

    void produce(const block_reader_t& read)
    {
        try {
            for (;;) {
                std::size_t slot = 0;
                {
                    std::unique_lock<std::mutex> lock(mutex_);
                    // The counters only grow, and their difference is the number of slots in use.
                    // With 4 buffers, filled_ 6 and consumed_ 2 make the reader wait; at consumed_
                    // 3 it takes slot 6 % 4 = 2.
                    space_.wait(lock, [&] { return stop_ || filled_ - consumed_ < buffers_.size(); });
                    if (stop_)
                        return;
                    slot = filled_ % buffers_.size();
                }
                // The slot is the reader's alone until it is published.
                const std::int64_t n = read(buffers_[slot].get(), block_);
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    lengths_[slot] = n;
                    ++filled_;
                    if (is_end(n, block_))
                        ended_ = true;
                }
                data_.notify_one();
                if (is_end(n, block_))
                    return;
            }
        } catch (...) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // An exception leaving the thread function would end the process, so it is kept
                // for the consumer. filled_ stays as it was, so the slot of the failed read is
                // never consumed.
                error_ = std::current_exception();
                ended_ = true;
            }
            data_.notify_one();
        }
    }

    bool consume_all(const block_consumer_t& consume)
    {
        for (;;) {
            std::size_t slot = 0;
            std::int64_t n = 0;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                data_.wait(lock, [&] { return consumed_ < filled_ || ended_; });
                if (consumed_ == filled_) {
                    // Ended by an exception, with every block before it consumed.
                    if (error_)
                        std::rethrow_exception(error_);
                    return true;
                }
                slot = consumed_ % buffers_.size();
                n = lengths_[slot];
            }
            if (is_end(n, block_))
                return true;
            // Runs without the lock, so the reader can fill other slots meanwhile. This slot stays
            // counted as in use until consumed_ rises, which keeps the reader from overwriting it.
            if (!consume(buffers_[slot].get(), static_cast<std::size_t>(n)))
                return false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++consumed_;
            }
            space_.notify_one();
        }
    }

    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Set under the mutex so that the reader cannot miss it between testing its condition
            // and going to sleep. A read already running is not interrupted; the join waits for
            // it.
            stop_ = true;
        }
        space_.notify_one();
    }

private:
    const std::int64_t block_;
    std::vector<std::unique_ptr<char[]>> buffers_;
    std::vector<std::int64_t> lengths_;
    std::mutex mutex_;
    std::condition_variable space_;
    std::condition_variable data_;
    std::size_t filled_ = 0;
    std::size_t consumed_ = 0;
    bool ended_ = false;
    bool stop_ = false;
    std::exception_ptr error_;
};

}  // namespace

bool stream_blocks(const block_reader_t& read, const block_consumer_t& consume, const read_ahead_options_t& options)
{
    // A block size of 0 becomes 1, and one above 1 GiB becomes 1 GiB.
    const auto block = static_cast<std::int64_t>(std::clamp<std::size_t>(options.block_size, 1, 1 << 30));
    if (!options.ahead || options.blocks < 2)
        return stream_in_turn(read, consume, block);

    ring_t ring(options.blocks, block);
    std::thread reader;
    try {
        reader = std::thread([&] { ring.produce(read); });
    } catch (const std::system_error&) {
        // No thread to spare: nothing has been read yet, so read in turn.
        return stream_in_turn(read, consume, block);
    }
    // Whatever way the consumer leaves, the reader is stopped and joined
    // before the ring and the source go away.
    struct join_t {
        ring_t& ring;
        std::thread& thread;
        ~join_t()
        {
            ring.stop();
            thread.join();
        }
    } join{ring, reader};
    return ring.consume_all(consume);
}

}  // namespace core::iostreams
