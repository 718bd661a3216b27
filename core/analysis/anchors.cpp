// Where the trust anchors of a run come from: options, environment, system
// folders.

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "core/analysis/analysis.hpp"
#include "core/run_error.hpp"

#ifndef TAGGANT_SYSTEM_ANCHOR_DIR
#error "TAGGANT_SYSTEM_ANCHOR_DIR must name the system anchor folder"
#endif

namespace core::analysis {

namespace fs = boost::filesystem;

namespace {

std::string variable(const char* name)
{
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

bool is_anchor_name(const fs::path& name)
{
    const std::string extension = name.extension().string();
    return extension == ".pem" || extension == ".crt" || extension == ".der";
}

}  // namespace

fs::path system_anchor_directory()
{
    const std::string directory = variable("TAGGANT_ANCHOR_DIR");
    return directory.empty() ? fs::path(TAGGANT_SYSTEM_ANCHOR_DIR) : fs::path(directory);
}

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
                                          const std::vector<fs::path>& tsa_anchors, anchor_variables_t variables)
{
    analysis_options_t options;
    const auto resolve = [variables](const std::vector<fs::path>& given, const char* name, const char* folder,
                                     std::vector<fs::path>& replacing, std::vector<fs::path>& added) {
        if (!given.empty()) {
            replacing = given;
            return;
        }
        const std::string file = variables == anchor_variables_t::read ? variable(name) : std::string();
        if (!file.empty()) {
            replacing.emplace_back(file);
            return;
        }
        added = anchor_folder_files(system_anchor_directory() / folder);
    };
    resolve(signer_anchors, "TAGGANT_ANCHOR", "signers", options.signer_anchors, options.added_signer_anchors);
    resolve(tsa_anchors, "TAGGANT_ANCHOR_TSA", "tsa", options.tsa_anchors, options.added_tsa_anchors);
    return options;
}

}  // namespace core::analysis
