#include "core/analysis/scan.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include "core/analysis/error.hpp"
#include "core/crypto/openssl/errors.hpp"

namespace core::analysis {

namespace fs = boost::filesystem;

namespace {

// Files in flight per worker: enough to keep every worker busy while the
// writer waits for the oldest one, few enough that memory stays flat however
// large the tree is.
constexpr std::size_t window_per_worker = 4;

// A failure of the walk at `path` as the run error it ends a run with.
std::exception_ptr as_run_error(const std::exception_ptr& error, const fs::path& path)
{
    try {
        try {
            std::rethrow_exception(error);
        } catch (...) {
            throw_run_error(core::run_error_kind::io, path.string());
        }
    } catch (...) {
        return std::current_exception();
    }
}

// The walk alone: files go to a callback, failures of the walk end it or,
// under keep_going, go to another.
class walk_only_t : public walk_visitor_t {
public:
    walk_only_t(bool keep_going, const std::function<void(const fs::path&)>& on_file,
                const std::function<void(const fs::path&, const std::string&)>& on_skipped)
        : keep_going_(keep_going),
          on_file_(on_file),
          on_skipped_(on_skipped)
    {}

    void file(walked_file_t file) override { on_file_(file.path); }

    void failure(const fs::path& path, std::exception_ptr error) override
    {
        if (!keep_going_)
            std::rethrow_exception(as_run_error(error, path));
        on_skipped_(path, what_of(error));
    }

private:
    bool keep_going_;
    const std::function<void(const fs::path&)>& on_file_;
    const std::function<void(const fs::path&, const std::string&)>& on_skipped_;
};

}  // namespace

std::string what_of(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error occured.";
    }
}

class ordered_scan_t::implementation_t {
public:
    implementation_t(const analysis_context_t& context, scan_sink_t& sink, unsigned jobs, bool keep_going,
                     scan_progress_t* progress, bool sha256)
        : context_(context),
          sink_(sink),
          keep_going_(keep_going),
          sha256_(sha256),
          progress_(progress)
    {
        max_workers_ = jobs > 1 ? jobs : 0;
        capacity_ = std::max<std::size_t>(1, max_workers_ * window_per_worker);
        workers_.reserve(max_workers_);
    }

    implementation_t(const implementation_t&) = delete;
    implementation_t& operator=(const implementation_t&) = delete;

    // Workers stop after the file in hand; nothing they hold is emitted.
    ~implementation_t() { stop_workers(); }

    void add_file(walked_file_t file)
    {
        auto job = std::make_shared<job_t>();
        job->directory = std::move(file.directory);
        job->name = std::move(file.name);
        job->path = std::move(file.path);
        if (max_workers_ == 0) {
            analyse(*job);
            emit(*job);
            return;
        }
        emit_ready(capacity_ - 1);
        bool another_worker = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            window_.push_back(job);
            ++waiting_;
            another_worker = waiting_ > idle_ && workers_.size() < max_workers_;
        }
        // Workers start as files wait for them, not all at once: a thread
        // costs some 0.9 ms of processor time to start and end on the
        // 2-processor virtual machine (its stack, its malloc arena), as much
        // as analysing a small file, and a run over one file needs one.
        if (another_worker)
            workers_.emplace_back([this] { work(); });
        work_ready_.notify_one();
    }

    // A failure of the walk itself at this point of the walk order.
    void add_failure(const fs::path& path, std::exception_ptr error)
    {
        auto job = std::make_shared<job_t>();
        job->path = path;
        job->error = as_run_error(error, path);
        if (!keep_going_) {
            // Files before it come out first; one of them may fail first.
            finish();
            std::rethrow_exception(job->error);
        }
        if (max_workers_ == 0) {
            emit(*job);
            return;
        }
        emit_ready(capacity_ - 1);
        std::lock_guard<std::mutex> lock(mutex_);
        job->state = job_t::done;
        window_.push_back(std::move(job));
    }

    // Emits everything still in flight, in order.
    void finish() { emit_ready(0); }

    std::size_t skipped() const { return skipped_; }

private:
    struct job_t {
        enum state_t { waiting, running, done };
        // The file's directory until the file has been analysed (none for an
        // input given directly, whose name is its path).
        std::shared_ptr<const walked_directory_t> directory;
        std::string name;
        fs::path path;
        file_report_t entry;
        std::exception_ptr error;
        std::uint64_t size = 0;
        state_t state = waiting;
    };

    void analyse(job_t& job) const
    {
        const int directory = job.directory ? job.directory->descriptor() : -1;
        // Each file starts from an empty error queue on whichever thread
        // runs it, so no code it reports can come from another file.
        core::crypto::openssl::clear_error_queue();
        try {
            if (job.directory)
                job.entry = analyze(context_, directory, job.name, job.path, {sha256_});
            else
                job.entry = analyze(context_, job.path, {sha256_});
        } catch (...) {
            job.error = std::current_exception();
        }
        core::crypto::openssl::clear_error_queue();
        if (progress_ != nullptr) {
            if (job.directory) {
                struct stat info {};
                const bool sized = ::fstatat(directory, job.name.c_str(), &info, 0) == 0 && S_ISREG(info.st_mode);
                job.size = sized ? static_cast<std::uint64_t>(info.st_size) : 0;
            } else {
                boost::system::error_code ignored;
                const auto size = fs::file_size(job.path, ignored);
                job.size = ignored ? 0 : size;
            }
        }
        // Descriptors stay bounded by the files in flight, not the files
        // waiting to be written.
        job.directory.reset();
    }

    void emit(job_t& job)
    {
        if (progress_ != nullptr)
            progress_->clear();
        if (job.error) {
            if (!keep_going_)
                std::rethrow_exception(job.error);
            ++skipped_;
            sink_.skipped(job.path, what_of(job.error));
        } else {
            sink_.file(job.entry, job.path);
        }
        if (progress_ != nullptr)
            progress_->file_done(job.path, job.size);
    }

    // Emits finished files from the front of the window until at most
    // `keep` remain in flight; waits for the oldest one when it must.
    void emit_ready(std::size_t keep)
    {
        for (;;) {
            std::shared_ptr<job_t> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                if (window_.empty())
                    return;
                if (window_.size() <= keep && window_.front()->state != job_t::done)
                    return;
                job_done_.wait(lock, [&] { return window_.front()->state == job_t::done; });
                job = std::move(window_.front());
                window_.pop_front();
            }
            try {
                emit(*job);
            } catch (...) {
                // Nothing after this file may come out: stop the workers
                // before the failure leaves the scan.
                stop_workers();
                throw;
            }
        }
    }

    void work()
    {
        for (;;) {
            std::shared_ptr<job_t> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                for (;;) {
                    if (stopping_)
                        return;
                    const auto it = std::find_if(window_.begin(), window_.end(),
                                                 [](const auto& j) { return j->state == job_t::waiting; });
                    if (it != window_.end()) {
                        job = *it;
                        job->state = job_t::running;
                        --waiting_;
                        break;
                    }
                    ++idle_;
                    work_ready_.wait(lock);
                    --idle_;
                }
            }
            analyse(*job);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                job->state = job_t::done;
            }
            job_done_.notify_one();
        }
    }

    void stop_workers()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        work_ready_.notify_all();
        for (auto& worker : workers_)
            if (worker.joinable())
                worker.join();
    }

    const analysis_context_t& context_;
    scan_sink_t& sink_;
    bool keep_going_;
    bool sha256_;
    scan_progress_t* progress_;
    std::size_t capacity_ = 1;
    std::size_t skipped_ = 0;
    std::size_t max_workers_ = 0;  // none: the files are analysed on the calling thread

    // Under mutex_: files not yet taken, and workers waiting for one.
    std::size_t waiting_ = 0;
    std::size_t idle_ = 0;

    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable job_done_;
    std::deque<std::shared_ptr<job_t>> window_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

ordered_scan_t::ordered_scan_t(const analysis_context_t& context, scan_sink_t& sink, unsigned jobs, bool keep_going,
                               scan_progress_t* progress, bool sha256)
    : impl_(std::make_unique<implementation_t>(context, sink, jobs, keep_going, progress, sha256))
{}

ordered_scan_t::~ordered_scan_t() = default;

void ordered_scan_t::add_file(walked_file_t file) { impl_->add_file(std::move(file)); }

void ordered_scan_t::add_failure(const fs::path& path, std::exception_ptr error)
{
    impl_->add_failure(path, std::move(error));
}

void ordered_scan_t::finish() { impl_->finish(); }

std::size_t ordered_scan_t::skipped() const { return impl_->skipped(); }

void scan_visitor_t::file(walked_file_t file) { scan_.add_file(std::move(file)); }

void scan_visitor_t::failure(const fs::path& path, std::exception_ptr error)
{
    scan_.add_failure(path, std::move(error));
}

void scan_files(const analysis_context_t& context, const fs::path& input, unsigned jobs, bool keep_going,
                scan_sink_t& sink, bool sha256)
{
    ordered_scan_t scan(context, sink, jobs, keep_going, nullptr, sha256);
    // A path that cannot be looked at ends the run, keep going or not.
    if (fs::is_directory(fs::status(input))) {
        scan_visitor_t visitor(scan);
        walk_tree(input, {}, visitor);
    } else {
        walked_file_t file;
        file.name = input.string();
        file.path = input;
        scan.add_file(std::move(file));
    }
    scan.finish();
}

void walk_files(const fs::path& input, bool keep_going, const std::function<void(const fs::path&)>& on_file,
                const std::function<void(const fs::path&, const std::string&)>& on_skipped)
{
    walk_only_t walker(keep_going, on_file, on_skipped);
    if (fs::is_directory(fs::status(input)))
        walk_tree(input, {}, walker);
    else
        on_file(input);
}

unsigned default_jobs()
{
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(std::min<long>(online, 1024)) : 1;
}

}  // namespace core::analysis
