#include "core/analysis/certificate_views.hpp"

#include <cstddef>

#include "core/analysis/analysis.hpp"
#include "core/crypto/openssl/bounded_cache.hpp"
#include "core/crypto/openssl/x509.hpp"

namespace core::analysis {

namespace {

namespace ssl = core::crypto::openssl;

// A view holds the hex of the key and the signature and the extension
// texts: a few KiB for a usual certificate. Larger encodings are not kept.
constexpr std::size_t view_cache_capacity = 512;
constexpr std::size_t largest_cached_der = 16 * 1024;

}  // namespace

struct certificate_views_t::implementation_t {
    ssl::bounded_cache_t<certificate_info_t> views{view_cache_capacity};
};

certificate_views_t::certificate_views_t() : impl_(std::make_unique<implementation_t>()) {}

certificate_views_t::~certificate_views_t() = default;

void certificate_views_t::fill(certificate_info_t& target, const ssl::x509_t& certificate)
{
    const std::size_t size = certificate.encoded_size();
    std::optional<ssl::cache_key_t> key;
    if (size > 0 && size <= largest_cached_der) {
        ssl::cache_key_builder_t builder;
        static const unsigned char label[] = "certificate view v1";
        builder.add(label, sizeof label);
        builder.add(certificate.native_handle());
        key = builder.finish();
    }
    auto& views = impl_->views;
    if (key) {
        if (auto known = views.find(*key)) {
            target = std::move(*known);
            target.expired = certificate.expired();
            return;
        }
    }
    fill_certificate_info(target, certificate);
    if (key)
        views.insert(*key, target);
}

}  // namespace core::analysis
