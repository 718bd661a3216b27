#include "core/taggant/taggant_cms.hpp"

#include "core/crypto/openssl/digest.hpp"
#include "core/crypto/openssl/errors.hpp"
#include "core/crypto/openssl/handles.hpp"
#include "core/crypto/openssl/trust_store.hpp"
#include "core/taggant/format.hpp"

namespace core::taggant {

namespace ssl = core::crypto::openssl;

namespace {

// The fixed part of the taggant blob; a shorter content is not a usable blob.
constexpr std::size_t minimum_blob_size = format::blob_minimum_size;

std::size_t blob_length(const std::vector<unsigned char>& content)
{
    return format::stated_blob_length(content.data());
}

}  // namespace

struct taggant_cms_t::implementation_t {
    explicit implementation_t(const read_callable_t& read) : cms(read) {}

    ssl::signed_cms_t cms;
    ssl::detail::ts_resp_ptr response;
    std::error_code timestamp_error;
};

taggant_cms_t::taggant_cms_t(const read_callable_t& read) : impl_(std::make_shared<implementation_t>(read)) {}

bool taggant_cms_t::verify_signers(const ssl::trust_store_t& trust)
{
    auto& cms = impl_->cms;
    if (!cms.verify_signature())
        return false;
    // A content too short for the blob's fixed part, or shorter than the
    // length the blob states, holds no blob to check the signers for.
    const auto& content = cms.content();
    if (content.size() < minimum_blob_size || blob_length(content) > content.size())
        return false;
    return cms.verify_signers(trust);
}

const ssl::signed_cms_t& taggant_cms_t::signed_data() const { return impl_->cms; }

std::optional<bool> taggant_cms_t::verify_timestamp(const ssl::trust_store_t& trust)
{
    auto& impl = *impl_;
    impl.timestamp_error.clear();
    const auto& content = impl.cms.content();
    if (content.empty())
        return std::nullopt;
    // A response follows the blob exactly when n > 144 and L < n.
    const std::size_t n = content.size();
    const std::size_t blob = n >= 2 ? blob_length(content) : n;
    if (n < minimum_blob_size || blob > n || n == minimum_blob_size || blob == n)
        return std::nullopt;

    // Every problem with the response is the verdict "not valid", without an
    // error code; the library's queue entries are dropped on the way out:
    // the queue is emptied, and the mark restores it to that.
    ssl::clear_error_queue();
    const ssl::error_mark_t drop_entries;

    ssl::detail::ts_resp_ptr response = ssl::decode_timestamp_response(content.data() + blob, content.data() + n);
    if (!response)
        return false;
    impl.response = std::move(response);

    const std::optional<ssl::sha256_t> digest = ssl::sha256_of(content.data(), blob);
    if (!digest)
        return false;
    const ssl::detail::ts_req_ptr request = ssl::make_timestamp_request(timestamp_request(*digest));
    return ssl::verify_timestamp_response(trust, impl.response.get(), request.get(), &impl.timestamp_error);
}

std::error_code taggant_cms_t::timestamp_error() const { return impl_->timestamp_error; }

std::optional<ssl::timestamp_interval_t> taggant_cms_t::timestamp_interval() const
{
    return ssl::timestamp_interval(impl_->response.get());
}

std::string taggant_cms_t::timestamp() const { return ssl::timestamp_text(impl_->response.get()); }

std::optional<std::time_t> taggant_cms_t::timestamp_time() const { return ssl::timestamp_time(impl_->response.get()); }

ssl::timestamp_request_fields_t taggant_cms_t::timestamp_request(const digest_t& digest) const
{
    ssl::timestamp_request_fields_t fields;
    fields.imprint.assign(digest.begin(), digest.end());
    fields.policy = "1.1.3";
    // A response without a granted status has no nonce; its request goes
    // without one (the status fails the check anyway).
    fields.nonce = ssl::timestamp_nonce(impl_->response.get());
    fields.certificate_request = true;
    return fields;
}

}  // namespace core::taggant
