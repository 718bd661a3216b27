// The trust anchors of a run as files: those given, else those of the
// anchor folder of each role.

#include <algorithm>
#include <stdexcept>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "core/analysis/analysis.hpp"
#include "core/crypto/openssl/revocation.hpp"
#include "core/crypto/openssl/x509_store.hpp"
#include "core/run_error.hpp"

namespace core::analysis {

namespace fs = boost::filesystem;

namespace {

bool is_anchor_name(const fs::path& name)
{
    const std::string extension = name.extension().string();
    return extension == ".pem" || extension == ".crt" || extension == ".der";
}

}  // namespace

std::vector<fs::path> anchor_folder_files(const fs::path& folder)
{
    std::vector<fs::path> files;
    boost::system::error_code error;
    fs::directory_iterator it(folder, error);
    if (error == boost::system::errc::no_such_file_or_directory)
        return files;
    const auto fail = [&folder](const boost::system::error_code& why) {
        throw core::run_error(core::run_error_kind::anchor, folder.string(),
                              "Cannot read trust anchor folder \"" + folder.string() + "\": " + why.message());
    };
    if (error)
        fail(error);
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            fail(error);
        // Every matching name is read, whatever it points at: a link to
        // something that is not a certificate must fail loudly rather than
        // leave a root out.
        if (is_anchor_name(it->path().filename()))
            files.push_back(it->path());
    }
    if (error)
        fail(error);
    // Byte order, not the locale's: the same folder gives the same order on
    // every machine.
    std::sort(files.begin(), files.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    return files;
}

analysis_options_t resolve_anchor_options(const std::vector<fs::path>& signer_anchors,
                                          const std::vector<fs::path>& tsa_anchors, const fs::path& anchor_directory)
{
    analysis_options_t options;
    const auto resolve = [&anchor_directory](const std::vector<fs::path>& given, const char* folder,
                                             std::vector<fs::path>& replacing, std::vector<fs::path>& added) {
        if (!given.empty())
            replacing = given;
        else
            added = anchor_folder_files(anchor_directory / folder);
    };
    resolve(signer_anchors, "signers", options.signer_anchors, options.added_signer_anchors);
    resolve(tsa_anchors, "tsa", options.tsa_anchors, options.added_tsa_anchors);
    return options;
}

bool has_builtin_signer_root() { return core::crypto::openssl::has_builtin_signer_root(); }

core::crypto::openssl::revocation_data_t read_revocation_data(const boost::filesystem::path& file)
{
    return with_run_error(core::run_error_kind::revocation, file.string(),
                          [&] { return core::crypto::openssl::read_revocation_file(file); });
}

}  // namespace core::analysis
