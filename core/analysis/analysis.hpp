#pragma once
// The per-file pipeline: one file in, one filled file_report_t out, under
// the trust of an analysis context.

#include <cstddef>
#include <memory>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "core/analysis/error.hpp"
#include "core/analysis/file_report.hpp"
#include "core/analysis/text.hpp"
#include "core/iostreams/device.hpp"

#include "core/crypto/openssl/revocation_data.hpp"

namespace core::crypto::openssl {
class trust_store_t;
class x509_t;
}  // namespace core::crypto::openssl

namespace core::analysis {

class certificate_views_t;

// What an analysis trusts, as files. Empty lists: the built-in signers' and
// time-stamping roots, no revocations. Every certificate of each file is a
// root (a PEM file may be a bundle).
struct analysis_options_t {
    // These replace the built-in root of their role when not empty.
    std::vector<boost::filesystem::path> signer_anchors;
    std::vector<boost::filesystem::path> tsa_anchors;
    std::vector<boost::filesystem::path> revocation_files;
    // These are trusted beside the built-in roots of their role, when the
    // list above is empty: what a packager installs in the system folders
    // adds roots and never silently drops the built-in ones.
    std::vector<boost::filesystem::path> added_signer_anchors;
    std::vector<boost::filesystem::path> added_tsa_anchors;
};

// The anchor files of one folder: each "*.pem", "*.crt" and "*.der" entry
// in byte order of the names, other entries ignored. A missing folder has
// none; a folder that cannot be listed throws std::runtime_error naming it.
std::vector<boost::filesystem::path> anchor_folder_files(const boost::filesystem::path& folder);

// The anchors of a run, for each role: the files given, else the files of
// the role's folder in `anchor_directory` ("signers", "tsa") as added
// anchors. Reads no certificate; the revocation files are left to the
// caller. Where the directory and the files come from (options, variables,
// the system) is the faces' business (run/environment.hpp).
analysis_options_t resolve_anchor_options(const std::vector<boost::filesystem::path>& signer_anchors,
                                          const std::vector<boost::filesystem::path>& tsa_anchors,
                                          const boost::filesystem::path& anchor_directory);

// The anchors of the options, read and checked: DER certificates.
struct trust_anchors_t {
    std::vector<std::vector<unsigned char>> signer_roots;
    std::vector<std::vector<unsigned char>> tsa_roots;
};

// Reads every anchor file, signers' first; added anchors come after the
// built-in roots of their role, and a root met twice is kept once. Throws
// core::run_error of kind anchor naming the file when one cannot be read or
// is not a certificate.
trust_anchors_t read_trust_anchors(const analysis_options_t& options);

// True when the build embedded a signers' root: without one, and without an
// anchor of the run, no taggant can be VALID (the program says so).
bool has_builtin_signer_root();

// Reads a revocation file whole, to be loaded elsewhere
// (analysis_context_t::from_revocation_data). Throws core::run_error of kind
// revocation naming the file when it cannot be read or is too large.
core::crypto::openssl::revocation_data_t read_revocation_data(const boost::filesystem::path& file);

// The trust of an analysis (roots, revocations) and the verdicts and
// certificate details remembered under it. Built once, then used by any
// number of threads at once; copies share it. Two contexts are independent.
class analysis_context_t {
public:
    // The built-in roots, no revocations.
    analysis_context_t();
    // Reads the anchor files, then the revocation files; throws
    // core::run_error (of kind anchor, then revocation) naming the first file
    // that cannot be read or parsed (the revocation messages start with
    // `Revocation list "<file>"`).
    explicit analysis_context_t(const analysis_options_t& options);
    // The same from anchors already read.
    analysis_context_t(const trust_anchors_t& anchors, const std::vector<boost::filesystem::path>& revocation_files);
    // The same from revocation files read before, elsewhere
    // (core::crypto::openssl::read_revocation_file): the trust that a
    // cluster's client resolved, rebuilt on a worker from its bytes. Named,
    // so that `{}` for the files above stays one overload.
    static analysis_context_t
    from_revocation_data(const trust_anchors_t& anchors,
                         const std::vector<core::crypto::openssl::revocation_data_t>& revocations);

    const core::crypto::openssl::trust_store_t& trust() const;
    certificate_views_t& certificate_views() const;

private:
    struct implementation_t;
    explicit analysis_context_t(std::shared_ptr<implementation_t> impl);
    std::shared_ptr<implementation_t> impl_;
};

// What an analysis computes beyond the verdicts.
struct file_options_t {
    // The whole file's SHA-256 into file_report_t::sha256: from the read of
    // a taggant's full-file hash, which then takes the whole file; any other
    // file is read once more.
    bool sha256 = false;
};

// Throws core::run_error of kind io when the file cannot be opened or read
// (with the byte source's message), of kind internal for a fault of ours;
// std::bad_alloc as itself. Every fault of the file itself becomes a verdict; a certificate whose
// details cannot be read ends the analysis of this file with a message in
// warnings, its record left empty. Prints nothing.
file_report_t analyze(const analysis_context_t& context, const boost::filesystem::path& path,
                      const file_options_t& options = {});
// The same for the file `name` in the open directory `directory`, so that a
// file deeper than a path can reach is still opened; `display_path` is the
// name the errors show.
file_report_t analyze(const analysis_context_t& context, int directory, const boost::filesystem::path& name,
                      const boost::filesystem::path& display_path, const file_options_t& options = {});
// The same over any byte device, and over bytes already in memory (not
// copied: they must outlive the call). No file is opened, so every fault of
// the bytes becomes a verdict or a warning in the report; what the one over
// bytes throws is a core::run_error of kind internal (or std::bad_alloc).
file_report_t analyze(const analysis_context_t& context, core::iostreams::callback_device_source_t device,
                      const file_options_t& options = {});
file_report_t analyze(const analysis_context_t& context, const void* data, std::size_t size,
                      const file_options_t& options = {});

// Copies the certificate's details into the record; every accessor's failure
// propagates and leaves the record unchanged.
void fill_certificate_info(certificate_info_t& target, const core::crypto::openssl::x509_t& certificate);

}  // namespace core::analysis
