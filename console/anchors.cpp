#include "console/anchors.hpp"

#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include <boost/filesystem/path.hpp>

#include "report/console_text.hpp"

#include "core/crypto/openssl/revocation.hpp"
#include "core/crypto/openssl/x509_store.hpp"

namespace console {

void apply_anchors(const std::optional<std::string>& signer_anchor, const std::optional<std::string>& timestamp_anchor)
{
    if (signer_anchor)
        core::crypto::openssl::set_taggant_anchor(*signer_anchor);
    if (timestamp_anchor)
        core::crypto::openssl::set_timestamp_anchor(*timestamp_anchor);
}

bool has_builtin_signer_root() { return core::crypto::openssl::has_builtin_taggant_root(); }

std::vector<std::string> split_revocation_variable(const std::string& value)
{
    std::vector<std::string> files;
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t end = value.find(':', start);
        if (end == std::string::npos)
            end = value.size();
        if (end > start)
            files.push_back(value.substr(start, end - start));
        start = end + 1;
    }
    return files;
}

namespace {

// The (file, SPV subject) pairs warned of since the revocation files were
// installed.
struct said_t {
    std::mutex mutex;
    std::set<std::pair<std::string, std::string>> pairs;
};

said_t& said()
{
    static said_t instance;
    return instance;
}

// Between double quotes, '"' and '&' escaped and the rest made console-safe,
// as paths print: a name cannot close the quotes early and pass for another.
std::string quoted(const std::string& text) { return report::quoted_path(boost::filesystem::path(text)); }

}  // namespace

void warn_of_unverified_revocation_lists(std::ostream& out, const entry_t& entry)
{
    const auto& lists = entry.taggant.unverified_revocation_lists;
    if (lists.empty())
        return;
    const std::string& spv = entry.taggant.spv.subject;
    std::lock_guard<std::mutex> lock(said().mutex);
    for (const auto& file : lists) {
        if (!said().pairs.emplace(file, spv).second)
            continue;
        std::cout.flush();
        out << "Warning: revocation list " << quoted(file) << ": its signature does not verify with the key of "
            << quoted(spv) << "; it is ignored\n";
    }
}

void install_revocation_files(const std::vector<std::string>& files)
{
    namespace ssl = core::crypto::openssl;
    {
        std::lock_guard<std::mutex> lock(said().mutex);
        said().pairs.clear();
    }
    if (files.empty())
        return;
    std::vector<X509*> roots;
    if (X509* const root = ssl::signers_root())
        roots.push_back(root);
    auto revocations = std::make_shared<ssl::revocation_set_t>();
    for (const auto& file : files)
        revocations->load(file, roots);
    ssl::install_revocations(std::move(revocations));
}

}  // namespace console
