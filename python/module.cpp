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
#include <new>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "core/analysis/analysis.hpp"
#include "core/analysis/scan.hpp"
#include "core/run_error.hpp"
#include "report/console_text.hpp"
#include "report/json.hpp"
#include "run/environment.hpp"
#include "run/exit_status.hpp"

namespace py = pybind11;
namespace fs = boost::filesystem;

namespace {

// Library failures become the package's own exception types, by the run
// failure's kind: a file that cannot be opened, listed or read is a
// taggant.FileError (an OSError too), an anchor a taggant.AnchorError, a
// revocation file a taggant.RevocationError, a fault of ours a
// taggant.InternalError; all are taggant.Error, defined in
// taggant/__init__.py.
// Messages quote paths, which need not be UTF-8: they are decoded as
// os.fsdecode does, so that a name from a hostile tree gives the error it
// stands for, and os.fsencode gives its bytes back.
// The errno of a code, when it is one; 0 otherwise.
int errno_of(const boost::system::error_code& code)
{
    const bool system =
        code.category() == boost::system::system_category() || code.category() == boost::system::generic_category();
    return system ? code.value() : 0;
}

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

// A file that cannot be read is an OSError of Python's own kind: errno,
// strerror and filename set, and of the standard subclass of its errno
// (FileNotFoundError...), while str() stays the library's message.
// `number`: the errno, 0 for none.
[[noreturn]] void raise_file_error(int errno_value, const std::string& file, const std::string& message)
{
    const py::object number = errno_value != 0 ? py::object(py::int_(errno_value)) : py::object(py::none());
    const py::object filename = file.empty() ? py::object(py::none()) : py::object(py::bytes(file));
    PyObject* const text = PyUnicode_DecodeFSDefaultAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
    if (text == nullptr)
        throw py::error_already_set();
    const py::object made =
        py::module_::import("taggant").attr("_file_error")(number, filename, py::reinterpret_steal<py::str>(text));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(made.ptr())), made.ptr());
    throw py::error_already_set();
}

[[noreturn]] void rethrow_as_python(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const py::error_already_set&) {
        throw;
    } catch (const core::run_error& e) {
        switch (e.kind()) {
        case core::run_error_kind::io: raise_file_error(e.system_error(), e.path(), e.what());
        case core::run_error_kind::anchor: raise_error("AnchorError", e.what());
        case core::run_error_kind::revocation: raise_error("RevocationError", e.what());
        case core::run_error_kind::internal: break;
        }
        raise_error("InternalError", e.what());
    } catch (const fs::filesystem_error& e) {
        // The module's own file work, outside the library's runs.
        raise_file_error(errno_of(e.code()), e.path1().string(), e.what());
    } catch (const boost::system::system_error& e) {
        raise_file_error(errno_of(e.code()), {}, e.what());
    } catch (const std::bad_alloc&) {
        raise_error("InternalError", "out of memory");
    } catch (const std::exception& e) {
        raise_error("InternalError", e.what());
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

// One analysis context: the trusted roots and revocation lists it was built
// with, read and checked once. Analyzers share nothing, so several with
// different roots work side by side; a context is safe to use from many
// threads at once, which is all an analyzer does with it.
class analyzer_t {
public:
    analyzer_t(const std::optional<std::string>& signer, const std::optional<std::string>& timestamp,
               const std::vector<std::string>& revoked)
        : context_(without_gil([&] {
              // No anchor of a role (None, after the environment): the
              // built-in roots and the system anchor folder of the role.
              run::trust_options_t given;
              if (signer)
                  given.signer_anchors.emplace_back(*signer);
              if (timestamp)
                  given.tsa_anchors.emplace_back(*timestamp);
              given.revocation_files.emplace(revoked.begin(), revoked.end());
              return core::analysis::analysis_context_t(run::resolve_environment(given, run::environment_t::folders()));
          }))
    {}

    // Trust read before, elsewhere: roots as DER, revocation files as their
    // names and bytes (what read_trust gives).
    analyzer_t(const std::vector<std::string>& signer_roots, const std::vector<std::string>& tsa_roots,
               const std::vector<std::pair<std::string, std::string>>& revocations)
        : context_(without_gil([&] {
              core::analysis::trust_anchors_t anchors{as_der(signer_roots), as_der(tsa_roots)};
              std::vector<core::crypto::openssl::revocation_data_t> data;
              for (const auto& [name, bytes] : revocations)
                  data.push_back({fs::path(name), bytes});
              return core::analysis::analysis_context_t::from_revocation_data(anchors, data);
          }))
    {}

    const core::analysis::analysis_context_t& context() const { return context_; }

private:
    static std::vector<std::vector<unsigned char>> as_der(const std::vector<std::string>& roots)
    {
        std::vector<std::vector<unsigned char>> out;
        for (const auto& root : roots)
            out.emplace_back(root.begin(), root.end());
        return out;
    }

    core::analysis::analysis_context_t context_;
};

// The trust a run would read, read now as bytes: the roots of each role (the
// anchor files given, else the built-in roots with those of the system
// anchor folder, as DER) and each revocation file whole under its name. A
// cluster's client reads it once and its workers build their analyzers from
// it, so that no worker's files or environment take part.
py::tuple read_trust(const std::vector<std::string>& signers, const std::vector<std::string>& tsa,
                     const std::vector<std::string>& revoked)
{
    auto [anchors, revocations] = without_gil([&] {
        const core::analysis::trust_anchors_t read = core::analysis::read_trust_anchors(
            run::resolve_environment({std::vector<fs::path>(signers.begin(), signers.end()),
                                      std::vector<fs::path>(tsa.begin(), tsa.end()), std::nullopt},
                                     run::environment_t::folders()));
        std::vector<core::crypto::openssl::revocation_data_t> data;
        for (const auto& file : revoked)
            data.push_back(core::analysis::read_revocation_data(fs::path(file)));
        // Checked here as a worker will load them, so that a bad file fails
        // on the client, before anything is sent.
        const auto check = core::analysis::analysis_context_t::from_revocation_data(read, data);
        return std::make_pair(read, std::move(data));
    });
    const auto as_bytes = [](const std::vector<std::vector<unsigned char>>& roots) {
        py::list out;
        for (const auto& root : roots)
            out.append(py::bytes(reinterpret_cast<const char*>(root.data()), root.size()));
        return out;
    };
    py::list files;
    for (const auto& data : revocations)
        files.append(py::make_tuple(py::bytes(data.name.string()), py::bytes(data.bytes)));
    return py::make_tuple(as_bytes(anchors.signer_roots), as_bytes(anchors.tsa_roots), files);
}

// The environment's part in a run's trust, as the program takes it; the
// folders are listed when an analyzer is made, not here.
py::tuple resolve_environment(const std::optional<std::vector<std::string>>& signers,
                              const std::optional<std::vector<std::string>>& tsa,
                              const std::optional<std::vector<std::string>>& revoked)
{
    const auto paths = [](const std::optional<std::vector<std::string>>& files) {
        return files ? std::vector<fs::path>(files->begin(), files->end()) : std::vector<fs::path>();
    };
    run::trust_options_t given{paths(signers), paths(tsa), std::nullopt};
    if (revoked)
        given.revocation_files = paths(revoked);
    // A list given, even an empty one, is the caller's choice: the
    // variable of its role plays no part.
    run::environment_t environment = run::environment_t::read();
    if (signers)
        environment.signer_anchor.reset();
    if (tsa)
        environment.tsa_anchor.reset();
    const run::trust_options_t files = run::resolve_variables(given, environment);
    const auto as_bytes = [](const std::vector<fs::path>& list) {
        py::list out;
        for (const auto& file : list)
            out.append(py::bytes(file.string()));
        return out;
    };
    return py::make_tuple(as_bytes(files.signer_anchors), as_bytes(files.tsa_anchors),
                          files.revocation_files ? py::object(as_bytes(*files.revocation_files)) : py::none());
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

// The --exit-code status that one file alone gives: 0 VALID, 2 INVALID, 3
// no taggant or no PE image (the same decision as the verdict line).
int file_status(const core::analysis::file_report_t& entry)
{
    if (!entry.valid_pe || !entry.has_taggant)
        return 3;
    return entry.taggant.valid ? 0 : 2;
}

// One file's JSON Lines object, analysed without the GIL.
nlohmann::ordered_json file_object(const analyzer_t& analyzer, const std::string& path, bool sha256)
{
    return without_gil([&] {
        const auto entry = core::analysis::analyze(analyzer.context(), fs::path(path), {sha256});
        return report::to_json(entry, fs::path(path));
    });
}

// What the cluster command needs of one file to behave as the program does:
// the --exit-code status that this file alone would give, its JSON line,
// and its warning lines for standard error, as bytes since a console-safe
// text may keep bytes that are not UTF-8.
// `name`, when given, is the path the line and the warnings show: the file
// opened may be the absolute path of a name given relative elsewhere.
py::tuple analyze_report(const analyzer_t& analyzer, const std::string& path, bool sha256,
                         const std::optional<std::string>& name)
{
    auto [status, line, warnings] = without_gil([&] {
        const fs::path shown(name ? *name : path);
        // Opened by `path`, reported (errors included) as `shown`.
        const auto entry = core::analysis::analyze(analyzer.context(), AT_FDCWD, fs::path(path), shown, {sha256});
        std::ostringstream text;
        report::print_warnings(text, entry, shown);
        return std::make_tuple(file_status(entry), report::json_line(report::to_json(entry, shown)), text.str());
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

py::object analyze_dict(const analyzer_t& analyzer, const std::string& path, bool sha256)
{
    return to_dict(file_object(analyzer, path, sha256));
}

py::object analyze_bytes_dict(const analyzer_t& analyzer, const py::buffer& data, const std::string& name, bool sha256)
{
    // Holds the buffer (bytes, bytearray, memoryview...) for the duration.
    const py::buffer_info info = data.request();
    if (info.ndim > 1 || (info.ndim == 1 && info.strides[0] != info.itemsize))
        throw py::value_error("analyze_bytes needs a contiguous buffer");
    const auto* bytes = static_cast<const unsigned char*>(info.ptr);
    const auto size = static_cast<std::size_t>(info.size * info.itemsize);
    const auto object = without_gil([&] {
        const auto entry = core::analysis::analyze(analyzer.context(), bytes, size, {sha256});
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
class json_sink_t : public core::analysis::scan_sink_t {
public:
    explicit json_sink_t(const std::function<void(stream_t::item_t)>& push) : push_(push) {}

    void file(const core::analysis::file_report_t& entry, const fs::path& path) override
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

    m.def("read_trust", &read_trust, py::arg("signers"), py::arg("tsa"), py::arg("revoked"),
          "(signer roots, TSA roots, revocation files): the DER roots of the anchor files given (none: the "
          "built-in roots and the system anchor folder's), and each revocation file as (name, bytes).");
    m.def(
        "system_anchor_directory", [] { return py::bytes(run::environment_t::folders().anchor_directory.string()); },
        "The system anchor folder: TAGGANT_ANCHOR_DIR, else the one built in.");
    m.def("resolve_environment", &resolve_environment, py::arg("signer_anchors"), py::arg("tsa_anchors"),
          py::arg("revoked"),
          "(signer anchors, TSA anchors, revocation files) as the program takes them: each list given (None: "
          "not given), else the file of TAGGANT_ANCHOR or TAGGANT_ANCHOR_TSA, else none (the built-in roots and "
          "the system anchor folder's, when the analyzer is made); the revocation files given, else those of "
          "TAGGANT_REVOKED, else None. Paths as bytes.");
    m.def(
        "exit_status",
        [](std::size_t valid, std::size_t invalid, std::size_t unverified, std::size_t skipped, bool failed,
           bool output_failed, bool by_verdict) {
            return run::exit_status({valid, invalid, unverified, skipped, failed, output_failed}, by_verdict);
        },
        py::arg("valid"), py::arg("invalid"), py::arg("unverified"), py::arg("skipped"), py::arg("failed"),
        py::arg("output_failed"), py::arg("by_verdict"),
        "The program's exit status after a run: the counts of its verdicts and skips, whether an error ended it "
        "or an output failed, and whether --exit-code asked for the status by verdict.");

    py::class_<analyzer_t, std::shared_ptr<analyzer_t>>(m, "Analyzer")
        .def(py::init<const std::optional<std::string>&, const std::optional<std::string>&,
                      const std::vector<std::string>&>(),
             py::arg("signer"), py::arg("timestamp"), py::arg("revoked"),
             "Reads and checks the anchor files (None: the built-in roots) and the revocation files.")
        .def(py::init<const std::vector<std::string>&, const std::vector<std::string>&,
                      const std::vector<std::pair<std::string, std::string>>&>(),
             py::arg("signer_roots"), py::arg("tsa_roots"), py::arg("revocations"),
             "The analyzer of trust already read (read_trust): DER roots, (name, bytes) revocation files.")
        .def("analyze", &analyze_dict, py::arg("path"), py::arg("sha256") = false,
             "One file's JSON Lines object as a dict.")
        .def("analyze_bytes", &analyze_bytes_dict, py::arg("data"), py::arg("name"), py::arg("sha256") = false,
             "The dict of a file held in memory, reported under `name`.")
        .def("analyze_report", &analyze_report, py::arg("path"), py::arg("sha256") = false,
             py::arg("name") = std::nullopt,
             "(status, JSON line, warning lines) of one file, shown as `name` when given: status 0 VALID, 2 "
             "INVALID, 3 neither.")
        .def(
            "scan_lines",
            [](std::shared_ptr<analyzer_t> analyzer, const std::string& root, unsigned jobs, bool keep_going,
               bool sha256) {
                // The stream holds the analyzer: a scan outlives a dropped
                // reference to it.
                return std::make_unique<stream_t>(
                    [analyzer, root, jobs, keep_going, sha256](const std::function<void(stream_t::item_t)>& push) {
                        json_sink_t sink(push);
                        core::analysis::scan_files(analyzer->context(), fs::path(root),
                                                   jobs == 0 ? core::analysis::default_jobs() : jobs, keep_going, sink,
                                                   sha256);
                    },
                    64);
            },
            py::arg("root"), py::arg("jobs"), py::arg("keep_going"), py::arg("sha256") = false,
            "The JSON lines of every file under root, in walk order.");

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
                    core::analysis::walk_files(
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
}
