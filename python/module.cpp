// SPDX-License-Identifier: Apache-2.0
// taggant._native: the analyzer's library seen from Python. Every result is
// the object of the JSON line that `taggant --json` writes, built by the same
// function, so the program and the module cannot drift apart: as a dict for
// analyze() and analyze_bytes(), as the line itself for the scans.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <sys/stat.h>

#include <boost/filesystem/path.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "console/anchors.hpp"
#include "console/file_report.hpp"
#include "console/run.hpp"
#include "console/run_outputs.hpp"
#include "core/analysis/analysis.hpp"
#include "report/console_text.hpp"
#include "report/json.hpp"

namespace py = pybind11;
namespace fs = boost::filesystem;

namespace {

// Library failures become the package's own exception types: a file that
// cannot be opened, listed or read is a taggant.FileError (an OSError too),
// everything else a taggant.Error. Both are defined in taggant/__init__.py.
// Messages quote paths, which need not be UTF-8: they are decoded as
// os.fsdecode does, so that a name from a hostile tree gives the error it
// stands for, and os.fsencode gives its bytes back.
[[noreturn]] void raise_error(const char* type, const std::string& message)
{
    py::object cls = py::module_::import("taggant").attr(type);
    PyObject* const text = PyUnicode_DecodeFSDefaultAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
    if (text == nullptr)
        throw py::error_already_set();
    PyErr_SetObject(cls.ptr(), text);
    Py_DECREF(text);
    throw py::error_already_set();
}

[[noreturn]] void rethrow_as_python(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const py::error_already_set&) {
        throw;
    } catch (const boost::system::system_error& e) {
        raise_error("FileError", e.what());
    } catch (const std::exception& e) {
        raise_error("Error", e.what());
    }
}

// Runs `work` with the GIL released and turns its C++ exceptions into
// Python ones (after the GIL is held again).
template <typename Work>
auto without_gil(Work&& work) -> decltype(work())
{
    std::exception_ptr error;
    {
        py::gil_scoped_release release;
        try {
            return work();
        } catch (...) {
            error = std::current_exception();
        }
    }
    rethrow_as_python(error);
}

// The trusted roots and the revocation lists of this module are fixed at
// the first analysis: they can be chosen until then, and afterwards only
// confirmed. Revocation lists are checked against the roots when they are
// read, which takes the roots: giving them fixes the anchors at once. What
// is fixed is one analysis context, shared by every later call.
struct trust_state_t {
    std::mutex mutex;
    bool fixed = false;
    bool roots_loaded = false;  // by a revocation list, even one that failed
    std::optional<std::string> signer;
    std::optional<std::string> timestamp;
    std::vector<std::string> revoked;
    core::analysis::trust_anchors_t anchors;  // the anchors above, read and checked
    std::optional<core::analysis::analysis_context_t> context;
};

trust_state_t& trust_state()
{
    static trust_state_t state;
    return state;
}

using files_t = std::optional<std::vector<std::string>>;

// None asks for nothing; anything else must be what is in force.
bool differs(const std::optional<std::string>& asked, const std::optional<std::string>& held)
{
    return asked && asked != held;
}

bool differs(const files_t& asked, const std::vector<std::string>& held) { return asked && *asked != held; }

void apply_trust(const std::optional<std::string>& signer, const std::optional<std::string>& timestamp,
                 const files_t& revoked)
{
    {
        // The common case, once a file was analysed: what is asked for is
        // what is in force. Settled here, with the GIL held: a call costs no
        // more than the mutex.
        auto& state = trust_state();
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.fixed && !differs(signer, state.signer) && !differs(timestamp, state.timestamp)
            && !differs(revoked, state.revoked))
            return;
    }
    without_gil([&] {
        auto& state = trust_state();
        std::lock_guard<std::mutex> lock(state.mutex);
        if ((state.fixed || state.roots_loaded)
            && (differs(signer, state.signer) || differs(timestamp, state.timestamp)))
            throw std::runtime_error("The trust anchors cannot change once a file has been analysed "
                                     "in this process");
        if (state.fixed) {
            if (differs(revoked, state.revoked))
                throw std::runtime_error("The revocation lists cannot change once a file has been analysed "
                                         "in this process");
            return;
        }
        // Checked and taken at once, so a bad file fails before any analysis.
        const core::analysis::trust_anchors_t asked =
            console::read_anchors(differs(signer, state.signer) ? signer : std::nullopt,
                                  differs(timestamp, state.timestamp) ? timestamp : std::nullopt);
        if (signer) {
            state.signer = signer;
            if (!asked.signer_roots.empty())
                state.anchors.signer_roots = asked.signer_roots;
        }
        if (timestamp) {
            state.timestamp = timestamp;
            if (!asked.tsa_roots.empty())
                state.anchors.tsa_roots = asked.tsa_roots;
        }
        if (revoked && !revoked->empty()) {
            state.roots_loaded = true;
            state.context = console::make_context(state.anchors, *revoked);
            state.revoked = *revoked;
            state.fixed = true;
        }
    });
}

// The context in force, fixing it.
core::analysis::analysis_context_t fix_trust()
{
    auto& state = trust_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.context)
        state.context = console::make_context(state.anchors, {});
    state.fixed = true;
    return *state.context;
}

// A string as json_line writes it. A text that is not valid UTF-8 (a
// packer name from a hostile file) has its bad bytes replaced there, and the
// dict must hold what json.loads makes of the line: the line's own rule,
// applied to the one string, gives exactly that.
std::string as_written(const std::string& text)
{
    return nlohmann::json::parse(report::json_line(nlohmann::ordered_json(text))).get<std::string>();
}

// The Python value of a JSON Lines object: what json.loads would make of
// json_line(value), without writing and parsing the text. The only way from
// a record to a dict: to_json, then this.
py::object to_dict(const nlohmann::ordered_json& value)
{
    using value_t = nlohmann::ordered_json::value_t;
    switch (value.type()) {
    case value_t::null:
    case value_t::discarded: return py::none();
    case value_t::boolean: return py::bool_(value.get<bool>());
    case value_t::number_integer: return py::int_(value.get<std::int64_t>());
    case value_t::number_unsigned: return py::int_(value.get<std::uint64_t>());
    case value_t::number_float: return py::float_(value.get<double>());
    case value_t::string: {
        const auto& text = value.get_ref<const std::string&>();
        PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
        if (decoded == nullptr) {
            PyErr_Clear();
            const std::string written = as_written(text);
            decoded = PyUnicode_DecodeUTF8(written.data(), static_cast<Py_ssize_t>(written.size()), nullptr);
            if (decoded == nullptr)
                throw py::error_already_set();
        }
        return py::reinterpret_steal<py::object>(decoded);
    }
    case value_t::array: {
        py::list list(value.size());
        std::size_t i = 0;
        for (const auto& item : value)
            list[i++] = to_dict(item);
        return std::move(list);
    }
    case value_t::object: {
        py::dict dict;
        for (const auto& [key, item] : value.items())
            dict[py::str(key)] = to_dict(item);
        return std::move(dict);
    }
    case value_t::binary: break;
    }
    throw std::logic_error("a JSON value of no JSON type");
}

// One file's JSON Lines object, analysed without the GIL under the trust in
// force (which the first analysis fixes).
nlohmann::ordered_json file_object(const std::string& path, bool sha256 = false)
{
    return without_gil([&] {
        const console::entry_t entry = core::analysis::analyze(fix_trust(), fs::path(path), {sha256});
        return report::to_json(entry, fs::path(path));
    });
}

std::string analyze_line(const std::string& path) { return report::json_line(file_object(path)); }

// What the cluster command needs of one file to behave as the program does:
// the --exit-code status that this file alone would give (0 VALID, 2
// INVALID, 3 no taggant or no PE image), its JSON line, and its warning
// lines for standard error, as bytes since a console-safe text may keep
// bytes that are not UTF-8.
py::tuple analyze_report(const std::string& path, bool sha256)
{
    auto [status, line, warnings] = without_gil([&] {
        const console::entry_t entry = core::analysis::analyze(fix_trust(), fs::path(path), {sha256});
        console::verdict_tally_t tally;
        tally.count(entry);
        std::ostringstream text;
        report::print_warnings(text, entry, fs::path(path));
        return std::make_tuple(tally.exit_code(), report::json_line(report::to_json(entry, fs::path(path))),
                               text.str());
    });
    return py::make_tuple(status, std::move(line), py::bytes(warnings));
}

// A path as the walk met it: str decoded as os.fsdecode does, so that a name
// that is not UTF-8 comes through and goes back to the file system unchanged.
py::object fs_str(const std::string& bytes)
{
    PyObject* const decoded = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    if (decoded == nullptr)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(decoded);
}

// The files that a walk must leave out, by device and inode: the outputs of
// the run, which a scan of the tree that holds them would read as inputs.
using file_ids_t = std::set<std::pair<dev_t, ino_t>>;

bool excluded(const file_ids_t& exclude, const fs::path& path)
{
    if (exclude.empty())
        return false;
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && exclude.count({info.st_dev, info.st_ino}) != 0;
}

// analyze() and analyze_bytes() in one call each: anchors, analysis, dict.
py::object analyze_dict(const std::string& path, const std::optional<std::string>& signer,
                        const std::optional<std::string>& timestamp, const files_t& revoked, bool sha256)
{
    apply_trust(signer, timestamp, revoked);
    return to_dict(file_object(path, sha256));
}

py::object analyze_bytes_dict(const py::buffer& data, const std::string& name, const std::optional<std::string>& signer,
                              const std::optional<std::string>& timestamp, const files_t& revoked, bool sha256)
{
    apply_trust(signer, timestamp, revoked);
    // Holds the buffer (bytes, bytearray, memoryview...) for the duration.
    const py::buffer_info info = data.request();
    if (info.ndim > 1 || (info.ndim == 1 && info.strides[0] != info.itemsize))
        throw py::value_error("analyze_bytes needs a contiguous buffer");
    const auto* bytes = static_cast<const unsigned char*>(info.ptr);
    const auto size = static_cast<std::size_t>(info.size * info.itemsize);
    const auto object = without_gil([&] {
        const console::entry_t entry = core::analysis::analyze(fix_trust(), bytes, size, {sha256});
        return report::to_json(entry, fs::path(name));
    });
    return to_dict(object);
}

// A producer thread fills a bounded queue that a Python iterator drains: the
// walk or scan runs in C++ without the GIL, at most `capacity` items ahead of
// the consumer. An error ends the queue and is raised in its place.
class stream_t {
public:
    using item_t = std::variant<std::string, std::pair<std::string, std::string>>;
    using producer_t = std::function<void(const std::function<void(item_t)>&)>;

    stream_t(producer_t producer, std::size_t capacity, bool paths = false) : capacity_(capacity), paths_(paths)
    {
        thread_ = std::thread([this, producer = std::move(producer)] {
            try {
                producer([this](item_t item) { push(std::move(item)); });
            } catch (const stopped_t&) {
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex_);
                error_ = std::current_exception();
            }
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
            ready_.notify_all();
        });
    }

    ~stream_t()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            space_.notify_all();
        }
        py::gil_scoped_release release;
        thread_.join();
    }

    stream_t(const stream_t&) = delete;
    stream_t& operator=(const stream_t&) = delete;

    // Up to `most` items at once (at least one), for a consumer that takes
    // them in batches: one wait and one GIL hand-over per batch instead of
    // per item. Raises what next() raises at the end.
    py::list take(std::size_t most)
    {
        if (most == 0)
            throw py::value_error("take needs a count of at least 1");
        std::vector<item_t> items;
        std::exception_ptr error;
        {
            py::gil_scoped_release release;
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [&] { return !queue_.empty() || done_; });
            while (!queue_.empty() && items.size() < most) {
                items.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
            if (!items.empty())
                space_.notify_all();
            else
                error = std::exchange(error_, nullptr);
        }
        if (items.empty()) {
            if (error)
                rethrow_as_python(error);
            throw py::stop_iteration();
        }
        py::list out(items.size());
        for (std::size_t i = 0; i < items.size(); ++i)
            out[i] = to_python(items[i]);
        return out;
    }

    py::object next()
    {
        std::optional<item_t> item;
        std::exception_ptr error;
        {
            py::gil_scoped_release release;
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [&] { return !queue_.empty() || done_; });
            if (!queue_.empty()) {
                item = std::move(queue_.front());
                queue_.pop_front();
                space_.notify_all();
            } else {
                error = std::exchange(error_, nullptr);
            }
        }
        if (item)
            return to_python(*item);
        if (error)
            rethrow_as_python(error);
        throw py::stop_iteration();
    }

private:
    struct stopped_t {};

    // Lines are UTF-8 (JSON text); paths and the messages that quote them
    // are the file system's bytes.
    py::object to_python(const item_t& item) const
    {
        if (const auto* text = std::get_if<std::string>(&item))
            return paths_ ? fs_str(*text) : py::str(*text);
        const auto& skipped = std::get<1>(item);
        return py::make_tuple(fs_str(skipped.first), fs_str(skipped.second));
    }

    void push(item_t item)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        space_.wait(lock, [&] { return queue_.size() < capacity_ || stop_; });
        if (stop_)
            throw stopped_t{};
        queue_.push_back(std::move(item));
        ready_.notify_all();
    }

    std::size_t capacity_;
    bool paths_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable space_;
    std::deque<item_t> queue_;
    std::exception_ptr error_;
    bool done_ = false;
    bool stop_ = false;
    std::thread thread_;
};

// The scan's results as JSON lines, handed to a stream in walk order.
class json_sink_t : public console::scan_sink_t {
public:
    explicit json_sink_t(const std::function<void(stream_t::item_t)>& push) : push_(push) {}

    void file(const console::entry_t& entry, const fs::path& path) override
    {
        push_(report::json_line(report::to_json(entry, path)));
    }

    void skipped(const fs::path& path, const std::string& reason) override
    {
        push_(report::json_line(report::error_to_json(path, reason)));
    }

private:
    const std::function<void(stream_t::item_t)>& push_;
};

}  // namespace

PYBIND11_MODULE(_native, m)
{
    m.doc() = "Native part of the taggant package; use the functions of `taggant` itself.";
    m.attr("version") = TAGGANT_VERSION;

    m.def("apply_trust", &apply_trust, py::arg("signer"), py::arg("timestamp"), py::arg("revoked"),
          "Checks and sets the trust anchor files and the revocation lists (None keeps what is in force).");
    m.def("split_revocation_variable", &console::split_revocation_variable, py::arg("value"),
          "The revocation files named by a TAGGANT_REVOKED value.");
    m.def("analyze_line", &analyze_line, py::arg("path"), "One file's JSON line.");
    m.def("analyze", &analyze_dict, py::arg("path"), py::arg("signer"), py::arg("timestamp"), py::arg("revoked"),
          py::arg("sha256") = false,
          "One file's JSON Lines object as a dict, under the given anchors and revocation lists "
          "(None: those in force).");
    m.def("analyze_bytes", &analyze_bytes_dict, py::arg("data"), py::arg("name"), py::arg("signer"),
          py::arg("timestamp"), py::arg("revoked"), py::arg("sha256") = false,
          "The dict of a file held in memory, reported under `name`.");
    m.def(
        "skipped_line",
        [](const std::string& path, const std::string& reason) {
            return report::json_line(report::error_to_json(fs::path(path), reason));
        },
        py::arg("path"), py::arg("reason"), "The JSON line of a file skipped with --keep-going.");

    py::class_<stream_t>(m, "_Stream")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &stream_t::next)
        .def("take", &stream_t::take, py::arg("most"));

    m.def("analyze_report", &analyze_report, py::arg("path"), py::arg("sha256") = false,
          "(status, JSON line, warning lines) of one file: status 0 VALID, 2 INVALID, 3 neither.");
    m.def(
        "skipped_warning",
        [](const std::string& path, const std::string& reason) {
            return py::bytes(report::skipped_warning(fs::path(path), reason));
        },
        py::arg("path"), py::arg("reason"), "The program's warning line for a file skipped with --keep-going.");
    m.def(
        "console_safe", [](const std::string& text) { return py::bytes(report::console_safe(text)); }, py::arg("text"),
        "The text with its control bytes escaped, as the program prints messages.");

    m.def(
        "walk",
        [](const std::string& root, bool keep_going, const file_ids_t& exclude) {
            return std::make_unique<stream_t>(
                [root, keep_going, exclude](const std::function<void(stream_t::item_t)>& push) {
                    console::walk_files(
                        fs::path(root), keep_going,
                        [&](const fs::path& path) {
                            if (!excluded(exclude, path))
                                push(path.string());
                        },
                        [&](const fs::path& path, const std::string& reason) {
                            push(std::make_pair(path.string(), reason));
                        });
                },
                1024, true);
        },
        py::arg("root"), py::arg("keep_going"), py::arg("exclude") = file_ids_t{},
        "The files under root in the taggant program's walk order (skipped ones as (path, reason)), "
        "without those whose (device, inode) is in exclude. Paths are str as os.fsdecode makes them.");

    m.def(
        "scan_lines",
        [](const std::string& root, unsigned jobs, bool keep_going, bool sha256) {
            const core::analysis::analysis_context_t context = fix_trust();
            return std::make_unique<stream_t>(
                [context, root, jobs, keep_going, sha256](const std::function<void(stream_t::item_t)>& push) {
                    json_sink_t sink(push);
                    console::scan_files(context, fs::path(root), jobs == 0 ? console::default_jobs() : jobs, keep_going,
                                        sink, sha256);
                },
                64);
        },
        py::arg("root"), py::arg("jobs"), py::arg("keep_going"), py::arg("sha256") = false,
        "The JSON lines of every file under root, in walk order.");
}
