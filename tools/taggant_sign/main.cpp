// taggant-sign: puts a signed taggant into a PE file, or makes a small PE
// image to carry one. The README documents its use.
#include "run/standard_descriptors.hpp"
#include "tools/taggant_sign/output_file.hpp"
#include "tools/taggant_sign/taggant_writer.hpp"

#include <boost/program_options.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

namespace po = boost::program_options;
using namespace taggant_sign;

namespace {

// A wrong or missing option: reported as the option parser's own errors
// are, with a pointer to --help.
class usage_error : public po::error {
public:
    using po::error::error;
};

void write_view(output_file_t& output, const file_view_t& view)
{
    view.stream([&output](const unsigned char* data, std::size_t n) { output.write_all(data, n); });
}

// Writes a view to a rewritable output on a thread of its own, so that the
// writing, and the disk catching up with it, overlap the hashing of the same
// view on the main thread. Both only read the view; it changes (container,
// CheckSum) only once finish() has returned.
class background_writer_t {
public:
    background_writer_t(output_file_t& output, const file_view_t& view)
        : thread_([this, &output, &view] { run(output, view); })
    {}
    // Leaving early (a refusal while hashing): the writing stops, and what
    // it failed with no longer matters.
    ~background_writer_t()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    background_writer_t(const background_writer_t&) = delete;
    background_writer_t& operator=(const background_writer_t&) = delete;

    // Waits for the writing (or, with `stop`, cuts it short), then throws
    // what it failed with.
    void finish(bool stop)
    {
        if (!thread_.joinable())
            return;
        stop_ = stop;
        thread_.join();
        if (error_)
            std::rethrow_exception(std::exchange(error_, nullptr));
    }

private:
    struct stopped_t {};
    void run(output_file_t& output, const file_view_t& view)
    {
        try {
            view.stream([&](const unsigned char* data, std::size_t n) {
                if (stop_)
                    throw stopped_t{};
                output.write_all(data, n);
            });
        } catch (const stopped_t&) {
        } catch (...) {
            error_ = std::current_exception();
        }
    }

    std::atomic<bool> stop_{false};
    std::exception_ptr error_;
    std::thread thread_;  // last: it starts once the members above exist
};

std::uint64_t parse_number(const std::string& text, std::uint64_t max, const std::string& what)
{
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
        throw sign_error(what + ": \"" + text + "\" is not a number (decimal or 0x hexadecimal)");
    errno = 0;
    const unsigned long long value = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    if (errno == ERANGE || value > max)
        throw sign_error(what + ": " + text + " is larger than " + std::to_string(max));
    return value;
}

packer_fields_t parse_packer(std::uint64_t id, const std::string& version, const std::string& reserved)
{
    packer_fields_t packer;
    packer.id = static_cast<std::uint32_t>(id);
    std::uint64_t parts[3] = {};
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        const std::size_t dot = version.find('.', start);
        if ((i < 2) == (dot == std::string::npos))
            throw sign_error("--packer-version: \"" + version + "\" is not MAJOR.MINOR.BUILD");
        parts[i] = parse_number(version.substr(start, dot == std::string::npos ? dot : dot - start), 0xFFFF,
                                "--packer-version");
        start = dot + 1;
    }
    packer.major = static_cast<std::uint16_t>(parts[0]);
    packer.minor = static_cast<std::uint16_t>(parts[1]);
    packer.build = static_cast<std::uint16_t>(parts[2]);
    packer.reserved = static_cast<std::uint16_t>(parse_number(reserved, 0xFFFF, "--reserved"));
    return packer;
}

hash_map_entry_t parse_range(const std::string& text)
{
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos)
        throw sign_error("--hash-map: \"" + text + "\" is not OFFSET:LENGTH");
    const auto max = std::numeric_limits<std::uint64_t>::max();
    hash_map_entry_t e{parse_number(text.substr(0, colon), max, "--hash-map offset"),
                       parse_number(text.substr(colon + 1), max, "--hash-map length")};
    if (e.length > max - e.offset)
        throw sign_error("--hash-map: " + text + " runs past 2^64");
    return e;
}

// "N", "end", "end+N" or "end-N": the physical end, where "end" is the size
// of the output file.
std::uint64_t resolve_physical_end(const std::string& text, std::uint64_t file_size)
{
    if (text.empty())
        return 0;
    if (text.compare(0, 3, "end") != 0)
        return parse_number(text, std::numeric_limits<std::uint64_t>::max(), "--physical-end");
    if (text.size() == 3)
        return file_size;
    const std::uint64_t delta =
        parse_number(text.substr(4), std::numeric_limits<std::uint32_t>::max(), "--physical-end");
    if (text[3] == '+')
        return file_size + delta;
    if (text[3] == '-' && delta <= file_size)
        return file_size - delta;
    throw sign_error("--physical-end: \"" + text + "\" is not N, end, end+N or end-N (with N not above the file size)");
}

std::string hex(std::uint64_t value)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

// What the command line asks for, checked: every option's value, and the
// numbers and ranges parsed.
struct request_t {
    std::string input, make_pe, output, user_cert, user_key, spv_cert, packer_version = "0.0.0", reserved = "0";
    std::string physical_end, timestamp_response, tsa_cert, tsa_key, tsa_policy = "1.1.3", request_out;
    std::string placement = "overlay", container_length, packer_id = "0";
    std::vector<std::string> extra_certs, hash_map;
    bool plain = false;
    bool request_only = false;  // --timestamp-request-out
    bool check_issuer = true;
    bool has_response = false;  // --timestamp-response
    packer_fields_t packer_fields;
    std::vector<hash_map_entry_t> ranges;
    bool fixed_length = false;
    std::uint32_t length = min_container_length;
};

// Parses and checks the command line. Nothing when --help or --version was
// answered; throws usage_error (and the parser's errors) for a wrong one.
std::optional<request_t> parse_command_line(int argc, char** argv)
{
    request_t r;
    po::options_description general("General");
    general.add_options()("help,h", "Show this help and exit.")("version", "Show the version and exit.")(
        "input,i", po::value(&r.input)->value_name("FILE"), "PE file (PE32 or PE32+) to put the taggant into.")(
        "make-pe", po::value(&r.make_pe)->value_name("pe32|pe32+"),
        "Start from a minimal image of this format instead of --input.")(
        "plain", "With --make-pe: write the image without a taggant.")(
        "output,o", po::value(&r.output)->value_name("FILE"), "Output file (written whole or not at all).");
    po::options_description signing("Signing");
    signing.add_options()("user-cert", po::value(&r.user_cert)->value_name("FILE"),
                          "User certificate (PEM or DER); it signs the taggant.")(
        "user-key", po::value(&r.user_key)->value_name("FILE"),
        "Private key of the User certificate (PEM or DER, unencrypted).")(
        "spv-cert", po::value(&r.spv_cert)->value_name("FILE"),
        "SPV (packer vendor) certificate, issuer of the User certificate.")(
        "extra-cert", po::value(&r.extra_certs)->value_name("FILE"),
        "One more certificate to carry in the CMS after User and SPV (repeatable; analyzers then refuse the signers).")(
        "skip-issuer-check",
        "For test files only: sign even when the SPV certificate did not issue the User certificate (analyzers "
        "then find the signers not valid).");
    po::options_description packer("Packer");
    packer.add_options()("packer-id", po::value(&r.packer_id)->value_name("N"),
                         "Packer identifier, 32 bits (default 0).")(
        "packer-version", po::value(&r.packer_version)->value_name("MAJOR.MINOR.BUILD"),
        "Packer version (default 0.0.0).")("reserved", po::value(&r.reserved)->value_name("N"),
                                           "Reserved field, 16 bits (default 0).");
    po::options_description hashes("Hashes");
    hashes.add_options()(
        "hash-map", po::value(&r.hash_map)->value_name("OFFSET:LENGTH"),
        "Protect this range of the output file with the hash map (repeatable; decimal or 0x hexadecimal).")(
        "physical-end", po::value(&r.physical_end)->value_name("N|end[+-N]"),
        "State where the hashed data ends; \"end\" is the output's size. Default: not stated (0).");
    po::options_description timestamp("Time stamp (RFC 3161)");
    timestamp.add_options()("timestamp-response", po::value(&r.timestamp_response)->value_name("FILE"),
                            "Embed this DER TimeStampResp; it must answer the request of --timestamp-request-out.")(
        "tsa-cert", po::value(&r.tsa_cert)->value_name("FILE"), "Time-stamp locally with this TSA certificate...")(
        "tsa-key", po::value(&r.tsa_key)->value_name("FILE"), "...and its private key.")(
        "tsa-policy", po::value(&r.tsa_policy)->value_name("OID"), "Policy of the time stamp (default 1.1.3).")(
        "timestamp-request-out", po::value(&r.request_out)->value_name("FILE"),
        "Write the DER TimeStampReq for this taggant to FILE and stop (no --output needed); send it to a TSA.");
    po::options_description container("Container");
    container.add_options()("placement", po::value(&r.placement)->value_name("overlay|section"),
                            "Put the container in the overlay (default) or inside the added section.")(
        "container-length", po::value(&r.container_length)->value_name("N"),
        "Container length, 0x2000 to 0xFFFF (default: the smallest from 0x2000 that fits).");
    po::options_description all("Options");
    all.add(general).add(signing).add(packer).add(hashes).add(timestamp).add(container);

    po::variables_map vm;
    po::store(po::command_line_parser(argc, argv).options(all).run(), vm);
    po::notify(vm);
    if (vm.count("version") && !vm.count("help")) {
        std::cout << "taggant-sign " TAGGANT_VERSION "\n";
        return std::nullopt;
    }
    if (vm.count("help")) {
        std::cout << "Usage: taggant-sign (--input FILE | --make-pe pe32|pe32+) --output FILE\n"
                     "                    --user-cert FILE --user-key FILE --spv-cert FILE [options]\n"
                     "       taggant-sign (--input FILE | --make-pe pe32|pe32+) --timestamp-request-out FILE "
                     "[options]\n\n"
                  << all << "\n"
                  << "For a file that must still run, the entry point is moved to a new section \".taggant\" holding\n"
                     "the taggant stub and a jump to the original entry point.\n";
        return std::nullopt;
    }
    // An option given with an empty value would otherwise act as if it
    // were not given: no time stamp, no stated end, a signed file instead
    // of a request.
    for (const char* name :
         {"input", "make-pe", "output", "user-cert", "user-key", "spv-cert", "extra-cert", "packer-id",
          "packer-version", "reserved", "hash-map", "physical-end", "timestamp-response", "tsa-cert", "tsa-key",
          "tsa-policy", "timestamp-request-out", "placement", "container-length"}) {
        if (vm.count(name) == 0)
            continue;
        const boost::any& value = vm[name].value();
        const auto* text = boost::any_cast<std::string>(&value);
        const auto* list = boost::any_cast<std::vector<std::string>>(&value);
        if ((text && text->empty())
            || (list && std::any_of(list->begin(), list->end(), [](const std::string& v) { return v.empty(); })))
            throw usage_error(std::string("--") + name + " takes a value; \"\" is empty");
    }
    if (vm.count("input") == vm.count("make-pe"))
        throw usage_error("give exactly one of --input and --make-pe");
    r.request_only = vm.count("timestamp-request-out") != 0;
    if (r.output.empty() && !r.request_only)
        throw usage_error("--output is required");
    if (!r.make_pe.empty() && r.make_pe != "pe32" && r.make_pe != "pe32+")
        throw usage_error("--make-pe takes pe32 or pe32+, not \"" + r.make_pe + "\"");
    r.plain = vm.count("plain") != 0;
    if (r.plain && r.make_pe.empty())
        throw usage_error("--plain goes with --make-pe");
    if (r.plain) {
        // A plain image carries no taggant: every option about one would be
        // dropped without a word.
        for (const auto& option : all.options()) {
            const std::string& name = option->long_name();
            if (vm.count(name) != 0 && name != "plain" && name != "make-pe" && name != "output")
                throw usage_error("--plain writes an image without a taggant; --" + name + " does not go with it");
        }
    }
    if (r.placement != "overlay" && r.placement != "section")
        throw usage_error("--placement takes overlay or section, not \"" + r.placement + "\"");
    if (vm.count("timestamp-response") && (vm.count("tsa-cert") || vm.count("tsa-key")))
        throw usage_error("give either --timestamp-response or --tsa-cert/--tsa-key, not both");
    if (vm.count("tsa-cert") != vm.count("tsa-key"))
        throw usage_error("--tsa-cert and --tsa-key go together");
    if (r.request_only && (vm.count("timestamp-response") || vm.count("tsa-cert")))
        throw usage_error("--timestamp-request-out writes a request for a time stamp still to come; "
                          "--timestamp-response and --tsa-cert do not go with it");
    if (vm.count("tsa-policy") && !vm.count("tsa-cert") && !r.request_only)
        throw usage_error("--tsa-policy goes with --tsa-cert or --timestamp-request-out (the TSA that answers "
                          "a request sets the policy of its response)");

    r.packer_fields = parse_packer(parse_number(r.packer_id, 0xFFFFFFFF, "--packer-id"), r.packer_version, r.reserved);
    for (const auto& text : r.hash_map)
        r.ranges.push_back(parse_range(text));
    r.fixed_length = !r.container_length.empty();
    if (r.fixed_length) {
        r.length =
            static_cast<std::uint32_t>(parse_number(r.container_length, max_container_length, "--container-length"));
        if (r.length < min_container_length)
            throw usage_error("--container-length must be at least 0x2000");
    }

    r.check_issuer = vm.count("skip-issuer-check") == 0;
    r.has_response = vm.count("timestamp-response") != 0;
    return r;
}

// The signing material: the certificates and the key, checked together,
// and the time stamp's (a TSA to stamp with, or a response to embed).
struct signing_t {
    signer_t signer;
    std::optional<tsa_t> tsa;
    bytes_t response_file;
};

signing_t load_signing(const request_t& r)
{
    signing_t s;
    const bool signing_needed = !r.request_only;
    if (signing_needed && (r.user_cert.empty() || r.user_key.empty() || r.spv_cert.empty()) && !r.plain)
        throw usage_error("--user-cert, --user-key and --spv-cert are required to sign");
    if (signing_needed && !r.plain) {
        s.signer.user_certificate = load_certificate(r.user_cert, "--user-cert");
        s.signer.user_key = load_private_key(r.user_key, "--user-key");
        s.signer.spv_certificate = load_certificate(r.spv_cert, "--spv-cert");
        for (const auto& path : r.extra_certs)
            s.signer.extra_certificates.push_back(load_certificate(path, "--extra-cert"));
        check_signer(s.signer, {r.user_cert, r.user_key, r.spv_cert, r.extra_certs}, r.check_issuer);
        for (const auto& warning : validity_warnings(s.signer.user_certificate.get(), r.user_cert))
            std::cerr << "taggant-sign: warning: " << warning << "\n";
    }
    if (!r.tsa_cert.empty())
        s.tsa =
            tsa_t{load_certificate(r.tsa_cert, "--tsa-cert"), load_private_key(r.tsa_key, "--tsa-key"), r.tsa_policy};
    s.response_file =
        r.has_response ? read_file(r.timestamp_response, max_credential_size, "--timestamp-response") : bytes_t{};

    return s;
}

// The output file, checked against the files the run reads and created at
// once, before any work is done. `summary` is set to where the line that
// says what was written goes.
output_file_t open_output(const request_t& r, std::ostream*& summary)
{
    // The files the run reads. The request file is never one of them; the
    // output may be the input (signing in place: it is replaced whole) but
    // none of the others.
    std::vector<std::pair<std::string, std::string>> read_files = {{"--input", r.input},
                                                                   {"--user-cert", r.user_cert},
                                                                   {"--user-key", r.user_key},
                                                                   {"--spv-cert", r.spv_cert},
                                                                   {"--timestamp-response", r.timestamp_response},
                                                                   {"--tsa-cert", r.tsa_cert},
                                                                   {"--tsa-key", r.tsa_key}};
    for (const auto& path : r.extra_certs)
        read_files.emplace_back("--extra-cert", path);
    const auto refuse_if_read = [&](const std::string& option, const std::string& path, bool input_too) {
        const auto target = identify_file(path);
        if (!target)
            return;
        for (const auto& [read_option, read_path] : read_files)
            if ((input_too || read_option != "--input") && identify_file(read_path) == target)
                throw sign_error(option + " " + path + " is the " + read_option + " file " + read_path
                                 + ", which it would replace");
    };
    // With standard output as the output file (-o /dev/stdout), the line
    // that says what was written goes to standard error, after the file.
    const std::string& written = r.request_only ? r.request_out : r.output;
    struct stat standard_output {};
    const bool to_standard_output =
        ::fstat(STDOUT_FILENO, &standard_output) == 0
        && identify_file(written) == file_id_t{standard_output.st_dev, standard_output.st_ino};
    summary = to_standard_output ? &std::cerr : &std::cout;
    if (r.request_only) {
        refuse_if_read("--timestamp-request-out", r.request_out, true);
        return output_file_t(r.request_out, "time-stamp request file", created_file_mode());
    }
    refuse_if_read("--output", r.output, false);
    // A new output takes the input's permissions, less the umask, as cp
    // gives them: a signed program stays executable.
    return output_file_t(r.output, "output", r.make_pe.empty() ? mode_like(r.input) : created_file_mode());
}

// The image the taggant goes into: the input, or the minimal image asked
// for, with its headers read. An input that carries a taggant already is
// refused.
file_view_t read_base(const request_t& r, pe_info_t& info)
{
    file_view_t base(r.make_pe.empty() ? read_input(r.input)
                                       : std::make_shared<const input_t>(make_minimal_pe(
                                           r.make_pe == "pe32" ? pe_format_t::pe32 : pe_format_t::pe32plus)));
    try {
        info = parse_pe(base);
    } catch (const sign_error& e) {
        throw sign_error(r.input + ": " + e.what());
    }
    if (r.make_pe.empty() && info.stub_at_entry_point)
        throw sign_error(r.input
                         + " already carries a taggant (its entry point holds a taggant stub); sign the file it "
                           "was made from");
    return base;
}

// Writes the output: the plain image, the time-stamp request, or the image
// with its signed taggant. Returns the exit status.
int write_output(const request_t& r, const signing_t& s, output_file_t& output_file, std::ostream& summary)
{
    std::uint32_t length = r.length;
    pe_info_t info;
    const file_view_t base = read_base(r, info);
    if (r.plain) {
        write_view(output_file, base);
        output_file.commit();
        summary << "taggant-sign: wrote " << r.output << " (" << r.make_pe << ", no taggant)\n";
        return 0;
    }

    // The CMS size is known only after signing, and the container length
    // moves the file layout the digests depend on: lay out, sign, and lay
    // out again with a longer container when the CMS did not fit.
    for (int attempt = 0;; ++attempt) {
        layout_t layout = add_taggant_section(
            base, info, r.placement == "section" ? placement_t::section : placement_t::overlay, length);
        const pe_info_t final_info = parse_pe(layout.file);
        if (final_info.entry_point_offset != layout.stub_offset
            || layout.taggant_offset < final_info.taggant_lower_bound)
            throw sign_error("internal error: the analyzer would not find the stub");
        const std::uint64_t size = layout.file.size();
        const std::uint64_t end = layout.taggant_offset + length;
        for (const auto& e : r.ranges) {
            const std::string name = "--hash-map " + hex(e.offset) + ":" + hex(e.length);
            if (e.offset + e.length > size)
                throw sign_error(name + " runs past the end of the output (" + hex(size) + " bytes)");
            if (e.length != 0 && e.offset < end && layout.taggant_offset < e.offset + e.length)
                throw sign_error(name + " overlaps the taggant container [" + hex(layout.taggant_offset) + ", "
                                 + hex(end) + "), which is written after signing");
        }
        const std::uint64_t stated_end = resolve_physical_end(r.physical_end, size);
        // The layout is fixed but for the container's bytes and the
        // CheckSum: a regular output is written now, while the digests are
        // computed, and those two go in at their offsets at the end.
        std::optional<background_writer_t> early;
        if (!r.request_only && output_file.rewritable())
            early.emplace(output_file, layout.file);
        const full_hash_t full =
            compute_full_file_hash(layout.file, final_info, layout.taggant_offset, length, stated_end);
        const bytes_t blob = make_blob(r.packer_fields, full, stated_end, r.ranges, layout.file);

        if (r.request_only) {
            const bytes_t request = encode_request(make_timestamp_request(blob, r.tsa_policy).get());
            output_file.write_all(request.data(), request.size());
            output_file.commit();
            summary << "taggant-sign: wrote the time-stamp request " << r.request_out << "\n";
            return 0;
        }
        bytes_t content = blob;
        if (r.has_response) {
            try {
                check_timestamp_response(s.response_file, blob);
            } catch (const sign_error& e) {
                throw sign_error("--timestamp-response " + r.timestamp_response + ": " + e.what());
            }
            content.insert(content.end(), s.response_file.begin(), s.response_file.end());
        } else if (s.tsa) {
            const bytes_t response = make_timestamp_response(*s.tsa, blob);
            content.insert(content.end(), response.begin(), response.end());
        }
        const bytes_t cms = make_cms(s.signer, content);
        const std::uint64_t needed = cms.size() + container_overhead + 1;
        if (needed > max_container_length)
            throw sign_error("the CMS (" + std::to_string(cms.size())
                             + " bytes) is too large for a taggant container, which holds at most "
                             + std::to_string(max_container_length - container_overhead - 1)
                             + " bytes of CMS; use fewer hash-map ranges or certificates");
        if (needed > length) {
            if (r.fixed_length || r.has_response || attempt >= 3)
                throw sign_error("the CMS (" + std::to_string(cms.size()) + " bytes) does not fit a container of "
                                 + hex(length) + " bytes; give a larger --container-length"
                                 + (r.has_response ? " (for the request and for the response)" : ""));
            // Some room for a signature a few bytes longer next time.
            length = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(((needed + 64 + 0x1FF) / 0x200) * 0x200, max_container_length));
            if (early) {
                early->finish(true);
                output_file.restart();
            }
            continue;
        }
        if (early)
            early->finish(false);
        const bytes_t framed = make_container(cms, length);
        layout.file.write(layout.taggant_offset, framed.data(), framed.size());
        // A non-zero CheckSum was meant to be checked (drivers): bring it up
        // to date. The full-file hash leaves the field out; a hash-map range
        // over it would not, so then it stays as it was.
        if (get_le<std::uint32_t>(base, info.layout.checksum_offset) != 0) {
            const std::uint64_t field = final_info.layout.checksum_offset;
            const bool mapped = std::any_of(r.ranges.begin(), r.ranges.end(), [&](const hash_map_entry_t& e) {
                return e.length != 0 && e.offset < field + 4 && field < e.offset + e.length;
            });
            if (mapped)
                std::cerr << "taggant-sign: warning: the CheckSum field is left as it was, since a hash-map range "
                             "covers it\n";
            else
                put_le<std::uint32_t>(layout.file, field, pe_checksum(layout.file, field));
        }
        if (info.layout.security_offset != 0 && info.layout.security_size != 0)
            std::cerr << "taggant-sign: warning: the input carries security data (an Authenticode signature), "
                         "which no longer matches the output; sign the output again if it needs one\n";
        for (const auto& warning : full.warnings)
            std::cerr << "taggant-sign: warning: " << warning
                      << "; the analyzer will report the full-file hash as invalid\n";
        if (early) {
            // The image went out with the container zeroed and the CheckSum
            // as it was: put in both as the view has them now.
            unsigned char field[4];
            const std::uint64_t checksum_offset = final_info.layout.checksum_offset;
            layout.file.read(checksum_offset, field, sizeof field);
            output_file.write_at(layout.taggant_offset, framed.data(), framed.size());
            output_file.write_at(checksum_offset, field, sizeof field);
        } else {
            write_view(output_file, layout.file);
        }
        output_file.commit();
        summary << "taggant-sign: wrote " << r.output << " ("
                << (final_info.format == pe_format_t::pe32 ? "PE32" : "PE32+") << ", entry point "
                << hex(layout.original_entry_rva) << " -> " << hex(layout.stub_rva) << ", container at "
                << hex(layout.taggant_offset) << " in the " << r.placement << ", length " << hex(length) << ", CMS "
                << cms.size() << " bytes" << (content.size() > blob.size() ? ", time-stamped" : "")
                << (r.ranges.empty() ? ""
                                     : ", hash map of " + std::to_string(r.ranges.size())
                                           + (r.ranges.size() == 1 ? " range" : " ranges"))
                << ")\n";
        return 0;
    }
}

int run_tool(int argc, char** argv)
{
    const std::optional<request_t> request = parse_command_line(argc, argv);
    if (!request)
        return 0;
    const signing_t signing = load_signing(*request);
    std::ostream* summary = nullptr;
    output_file_t output_file = open_output(*request, summary);
    return write_output(*request, signing, output_file, *summary);
}

}  // namespace

int main(int argc, char** argv)
{
    if (!run::open_closed_standard_descriptors())
        return 1;
    try {
        return run_tool(argc, argv);
    } catch (const po::error& e) {
        std::cerr << "taggant-sign: " << e.what() << "\nTry 'taggant-sign --help'.\n";
    } catch (const std::exception& e) {
        std::cerr << "taggant-sign: error: " << e.what() << "\n";
    }
    return 1;
}
