#include "console/anchors.hpp"

#include <memory>

#include "core/crypto/openssl/revocation.hpp"
#include "core/crypto/openssl/x509_store.hpp"

namespace console {

void apply_anchors(const std::optional<std::string>& signer_anchor,
                   const std::optional<std::string>& timestamp_anchor)
{
    if (signer_anchor)
        core::crypto::openssl::set_taggant_anchor(*signer_anchor);
    if (timestamp_anchor)
        core::crypto::openssl::set_timestamp_anchor(*timestamp_anchor);
}

bool has_builtin_signer_root()
{
    return core::crypto::openssl::has_builtin_taggant_root();
}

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

void install_revocation_files(const std::vector<std::string>& files)
{
    namespace ssl = core::crypto::openssl;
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

} // namespace console
