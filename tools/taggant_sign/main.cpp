// taggant-sign: puts a signed taggant into a PE file, or makes a small PE
// image to carry one. The README documents its use.
#include "core/iostreams/standard_descriptors.hpp"
#include "tools/taggant_sign/taggant_writer.hpp"

#include <boost/program_options.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>

namespace po = boost::program_options;
using namespace taggant_sign;

namespace {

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

// Writes through a temporary file in the same folder and renames it, so that
// a failure never leaves a half-written output or destroys an input given as
// the output.
void write_file(const std::string& path, const bytes_t& data)
{
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        throw sign_error("cannot create a file beside " + path + ": " + std::strerror(errno));
    const mode_t mask = ::umask(0);
    ::umask(mask);
    bool ok = ::fchmod(fd, 0666 & ~mask) == 0;
    for (std::size_t done = 0; ok && done < data.size();) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<std::size_t>(n);
    }
    const int saved = errno;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        const int reason = ok ? errno : saved;
        ::unlink(temp.c_str());
        throw sign_error("cannot write " + path + ": " + std::strerror(reason));
    }
}

std::string hex(std::uint64_t value)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

int run(int argc, char** argv)
{
    std::string input, make_pe, output, user_cert, user_key, spv_cert, packer_version = "0.0.0", reserved = "0";
    std::string physical_end, timestamp_response, tsa_cert, tsa_key, tsa_policy = "1.1.3", request_out;
    std::string placement = "overlay", container_length, packer_id = "0";
    std::vector<std::string> extra_certs, hash_map;

    po::options_description general("General");
    general.add_options()("help,h", "Show this help and exit.")("version", "Show the version and exit.")(
        "input,i", po::value(&input)->value_name("FILE"), "PE file (PE32 or PE32+) to put the taggant into.")(
        "make-pe", po::value(&make_pe)->value_name("pe32|pe32+"),
        "Start from a minimal image of this format instead of --input.")(
        "plain", "With --make-pe: write the image without a taggant.")(
        "output,o", po::value(&output)->value_name("FILE"), "Output file (written whole or not at all).");
    po::options_description signing("Signing");
    signing.add_options()("user-cert", po::value(&user_cert)->value_name("FILE"),
                          "User certificate (PEM or DER); it signs the taggant.")(
        "user-key", po::value(&user_key)->value_name("FILE"),
        "Private key of the User certificate (PEM or DER, unencrypted).")(
        "spv-cert", po::value(&spv_cert)->value_name("FILE"),
        "SPV (packer vendor) certificate, issuer of the User certificate.")(
        "extra-cert", po::value(&extra_certs)->value_name("FILE"),
        "One more certificate to carry in the CMS after User and SPV (repeatable; analyzers then refuse the signers).");
    po::options_description packer("Packer");
    packer.add_options()("packer-id", po::value(&packer_id)->value_name("N"),
                         "Packer identifier, 32 bits (default 0).")(
        "packer-version", po::value(&packer_version)->value_name("MAJOR.MINOR.BUILD"),
        "Packer version (default 0.0.0).")("reserved", po::value(&reserved)->value_name("N"),
                                           "Reserved field, 16 bits (default 0).");
    po::options_description hashes("Hashes");
    hashes.add_options()(
        "hash-map", po::value(&hash_map)->value_name("OFFSET:LENGTH"),
        "Protect this range of the output file with the hash map (repeatable; decimal or 0x hexadecimal).")(
        "physical-end", po::value(&physical_end)->value_name("N|end[+-N]"),
        "State where the hashed data ends; \"end\" is the output's size. Default: not stated (0).");
    po::options_description timestamp("Time stamp (RFC 3161)");
    timestamp.add_options()("timestamp-response", po::value(&timestamp_response)->value_name("FILE"),
                            "Embed this DER TimeStampResp; it must answer the request of --timestamp-request-out.")(
        "tsa-cert", po::value(&tsa_cert)->value_name("FILE"), "Time-stamp locally with this TSA certificate...")(
        "tsa-key", po::value(&tsa_key)->value_name("FILE"), "...and its private key.")(
        "tsa-policy", po::value(&tsa_policy)->value_name("OID"), "Policy of the time stamp (default 1.1.3).")(
        "timestamp-request-out", po::value(&request_out)->value_name("FILE"),
        "Write the DER TimeStampReq for this taggant to FILE and stop; send it to a TSA.");
    po::options_description container("Container");
    container.add_options()("placement", po::value(&placement)->value_name("overlay|section"),
                            "Put the container in the overlay (default) or inside the added section.")(
        "container-length", po::value(&container_length)->value_name("N"),
        "Container length, 0x2000 to 0xFFFF (default: the smallest from 0x2000 that fits).");
    po::options_description all("Options");
    all.add(general).add(signing).add(packer).add(hashes).add(timestamp).add(container);

    po::variables_map vm;
    po::store(po::command_line_parser(argc, argv).options(all).run(), vm);
    po::notify(vm);
    if (vm.count("version") && !vm.count("help")) {
        std::cout << "taggant-sign " TAGGANT_VERSION "\n";
        return 0;
    }
    if (vm.count("help")) {
        std::cout << "Usage: taggant-sign (--input FILE | --make-pe pe32|pe32+) --output FILE\n"
                     "                    --user-cert FILE --user-key FILE --spv-cert FILE [options]\n\n"
                  << all << "\n"
                  << "For a file that must still run, the entry point is moved to a new section \".taggant\" holding\n"
                     "the taggant stub and a jump to the original entry point.\n";
        return 0;
    }

    if (input.empty() == make_pe.empty())
        throw sign_error("give exactly one of --input and --make-pe");
    if (output.empty())
        throw sign_error("--output is required");
    if (!make_pe.empty() && make_pe != "pe32" && make_pe != "pe32+")
        throw sign_error("--make-pe takes pe32 or pe32+, not \"" + make_pe + "\"");
    const bool plain = vm.count("plain") != 0;
    if (plain && make_pe.empty())
        throw sign_error("--plain goes with --make-pe");
    if (placement != "overlay" && placement != "section")
        throw sign_error("--placement takes overlay or section, not \"" + placement + "\"");
    if (!timestamp_response.empty() && (!tsa_cert.empty() || !tsa_key.empty()))
        throw sign_error("give either --timestamp-response or --tsa-cert/--tsa-key, not both");
    if (tsa_cert.empty() != tsa_key.empty())
        throw sign_error("--tsa-cert and --tsa-key go together");

    const bytes_t base = make_pe.empty()
                             ? read_file(input)
                             : make_minimal_pe(make_pe == "pe32" ? pe_format_t::pe32 : pe_format_t::pe32plus);
    pe_info_t info;
    try {
        info = parse_pe(base);
    } catch (const sign_error& e) {
        throw sign_error(input + ": " + e.what());
    }
    if (plain) {
        write_file(output, base);
        std::cout << "taggant-sign: wrote " << output << " (" << make_pe << ", no taggant)\n";
        return 0;
    }

    const packer_fields_t packer_fields =
        parse_packer(parse_number(packer_id, 0xFFFFFFFF, "--packer-id"), packer_version, reserved);
    std::vector<hash_map_entry_t> ranges;
    for (const auto& text : hash_map)
        ranges.push_back(parse_range(text));
    const bool fixed_length = !container_length.empty();
    std::uint32_t length = min_container_length;
    if (fixed_length) {
        length = static_cast<std::uint32_t>(parse_number(container_length, max_container_length, "--container-length"));
        if (length < min_container_length)
            throw sign_error("--container-length must be at least 0x2000");
    }

    const bool signing_needed = request_out.empty();
    if (signing_needed && (user_cert.empty() || user_key.empty() || spv_cert.empty()))
        throw sign_error("--user-cert, --user-key and --spv-cert are required to sign");
    signer_t signer;
    if (signing_needed) {
        signer.user_certificate = load_certificate(user_cert);
        signer.user_key = load_private_key(user_key);
        signer.spv_certificate = load_certificate(spv_cert);
        for (const auto& path : extra_certs)
            signer.extra_certificates.push_back(load_certificate(path));
    }
    std::optional<tsa_t> tsa;
    if (!tsa_cert.empty())
        tsa = tsa_t{load_certificate(tsa_cert), load_private_key(tsa_key), tsa_policy};
    const bytes_t response_file = timestamp_response.empty() ? bytes_t{} : read_file(timestamp_response);

    // The CMS size is known only after signing, and the container length
    // moves the file layout the digests depend on: lay out, sign, and lay
    // out again with a longer container when the CMS did not fit.
    for (int attempt = 0;; ++attempt) {
        layout_t layout = add_taggant_section(
            base, info, placement == "section" ? placement_t::section : placement_t::overlay, length);
        const pe_info_t final_info = parse_pe(layout.file);
        if (final_info.entry_point_offset != layout.stub_offset
            || layout.taggant_offset < final_info.taggant_lower_bound)
            throw sign_error("internal error: the analyzer would not find the stub");
        const std::uint64_t size = layout.file.size();
        const std::uint64_t end = layout.taggant_offset + length;
        for (const auto& e : ranges) {
            const std::string name = "--hash-map " + hex(e.offset) + ":" + hex(e.length);
            if (e.offset + e.length > size)
                throw sign_error(name + " runs past the end of the output (" + hex(size) + " bytes)");
            if (e.length != 0 && e.offset < end && layout.taggant_offset < e.offset + e.length)
                throw sign_error(name + " overlaps the taggant container [" + hex(layout.taggant_offset) + ", "
                                 + hex(end) + "), which is written after signing");
        }
        const std::uint64_t stated_end = resolve_physical_end(physical_end, size);
        const full_hash_t full =
            compute_full_file_hash(layout.file, final_info, layout.taggant_offset, length, stated_end);
        const bytes_t blob = make_blob(packer_fields, full, stated_end, ranges, layout.file);

        if (!request_out.empty()) {
            write_file(request_out, encode_request(make_timestamp_request(blob, tsa_policy).get()));
            std::cout << "taggant-sign: wrote the time-stamp request " << request_out << "\n";
            return 0;
        }
        bytes_t content = blob;
        if (!response_file.empty()) {
            check_timestamp_response(response_file, blob);
            content.insert(content.end(), response_file.begin(), response_file.end());
        } else if (tsa) {
            const bytes_t response = make_timestamp_response(*tsa, blob);
            content.insert(content.end(), response.begin(), response.end());
        }
        const bytes_t cms = make_cms(signer, content);
        const std::uint64_t needed = cms.size() + container_overhead + 1;
        if (needed > max_container_length)
            throw sign_error("the CMS (" + std::to_string(cms.size())
                             + " bytes) is too large for a taggant container, "
                               "whose length is at most 0xFFFF; use fewer hash-map ranges or certificates");
        if (needed > length) {
            if (fixed_length || !response_file.empty() || attempt >= 3)
                throw sign_error("the CMS (" + std::to_string(cms.size()) + " bytes) does not fit a container of "
                                 + hex(length) + " bytes; give a larger --container-length"
                                 + (response_file.empty() ? "" : " (for the request and for the response)"));
            // Some room for a signature a few bytes longer next time.
            length = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(((needed + 64 + 0x1FF) / 0x200) * 0x200, max_container_length));
            continue;
        }
        const bytes_t framed = make_container(cms, length);
        std::copy(framed.begin(), framed.end(),
                  layout.file.begin() + static_cast<std::ptrdiff_t>(layout.taggant_offset));
        // A non-zero CheckSum was meant to be checked (drivers): bring it up
        // to date. The full-file hash leaves the field out; a hash-map range
        // over it would not, so then it stays as it was.
        if (get_le<std::uint32_t>(base, info.layout.checksum_offset) != 0) {
            const std::uint64_t field = final_info.layout.checksum_offset;
            const bool mapped = std::any_of(ranges.begin(), ranges.end(), [&](const hash_map_entry_t& e) {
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
        write_file(output, layout.file);
        std::cout << "taggant-sign: wrote " << output << " ("
                  << (final_info.format == pe_format_t::pe32 ? "PE32" : "PE32+") << ", entry point "
                  << hex(layout.original_entry_rva) << " -> " << hex(layout.stub_rva) << ", container at "
                  << hex(layout.taggant_offset) << " in the " << placement << ", length " << hex(length) << ", CMS "
                  << cms.size() << " bytes" << (content.size() > blob.size() ? ", time-stamped" : "")
                  << (ranges.empty() ? "" : ", hash map of " + std::to_string(ranges.size()) + " ranges") << ")\n";
        return 0;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (!core::iostreams::open_closed_standard_descriptors())
        return 1;
    try {
        return run(argc, argv);
    } catch (const po::error& e) {
        std::cerr << "taggant-sign: " << e.what() << "\nTry 'taggant-sign --help'.\n";
    } catch (const std::exception& e) {
        std::cerr << "taggant-sign: error: " << e.what() << "\n";
    }
    return 1;
}
