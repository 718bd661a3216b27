#include "core/taggant/taggant_cms.hpp"

#include <openssl/err.h>
#include <openssl/objects.h>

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

const std::vector<unsigned char>& taggant_cms_t::content() const { return impl_->cms.content(); }

STACK_OF(X509) * taggant_cms_t::certificates() const { return impl_->cms.certificates(); }

std::error_code taggant_cms_t::last_error() const { return impl_->cms.last_error(); }

bool taggant_cms_t::has_roles() const { return impl_->cms.has_roles(); }

ssl::x509_t taggant_cms_t::user_certificate() const { return impl_->cms.user_certificate(); }

ssl::x509_t taggant_cms_t::spv_certificate() const { return impl_->cms.spv_certificate(); }

CMS_ContentInfo* taggant_cms_t::native_handle() const { return impl_->cms.native_handle(); }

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
    // error code; the library's queue entries are dropped on the way out.
    struct clear_queue_t {
        ~clear_queue_t() { ERR_clear_error(); }
    } clear_queue;

    ssl::detail::ts_resp_ptr response = ssl::decode_timestamp_response(content.data() + blob, content.data() + n);
    if (!response)
        return false;
    impl.response = std::move(response);

    const std::optional<ssl::sha256_t> digest = ssl::sha256_of(content.data(), blob);
    if (!digest)
        return false;
    const auto request = make_timestamp_request(*digest);
    if (ASN1_STRING_length(TS_MSG_IMPRINT_get_msg(TS_REQ_get_msg_imprint(request.get()))) != 32)
        return false;
    return ssl::verify_timestamp_response(trust, impl.response.get(), request.get(), &impl.timestamp_error);
}

std::error_code taggant_cms_t::timestamp_error() const { return impl_->timestamp_error; }

std::optional<ssl::timestamp_interval_t> taggant_cms_t::timestamp_interval() const
{
    return ssl::timestamp_interval(impl_->response.get());
}

std::string taggant_cms_t::timestamp() const { return ssl::timestamp_text(impl_->response.get()); }

std::optional<std::time_t> taggant_cms_t::timestamp_time() const { return ssl::timestamp_time(impl_->response.get()); }

std::shared_ptr<TS_REQ> taggant_cms_t::make_timestamp_request(const digest_t& digest) const
{
    const EVP_MD* md = ssl::sha256_md();
    if (md == nullptr)
        throw ssl::cms_exception("EVP_get_digestbyname() failed.");
    ssl::detail::ts_req_ptr request(TS_REQ_new());
    if (!request)
        throw ssl::cms_exception("TS_REQ_new() failed.");
    if (TS_REQ_set_version(request.get(), 1) != 1)
        throw ssl::cms_exception("TS_REQ_set_version() failed.");
    ssl::detail::ts_msg_imprint_ptr imprint(TS_MSG_IMPRINT_new());
    if (!imprint)
        throw ssl::cms_exception("TS_MSG_IMPRINT_new() failed.");
    ssl::detail::x509_algor_ptr algorithm(X509_ALGOR_new());
    if (!algorithm)
        throw ssl::cms_exception("X509_ALGOR_new() failed.");
    ASN1_OBJECT* oid = OBJ_nid2obj(EVP_MD_get_type(md));
    if (oid == nullptr)
        throw ssl::cms_exception("OBJ_nid2obj() failed.");
    // AlgorithmIdentifier { sha256, parameters NULL }; X509_ALGOR_set0 makes
    // the ASN1_TYPE holding the NULL, its only way to fail.
    if (X509_ALGOR_set0(algorithm.get(), oid, V_ASN1_NULL, nullptr) != 1)
        throw ssl::cms_exception("ASN1_TYPE_new() failed.");
    if (TS_MSG_IMPRINT_set_algo(imprint.get(), algorithm.get()) != 1)
        throw ssl::cms_exception("TS_MSG_IMPRINT_set_algo() failed.");
    if (TS_MSG_IMPRINT_set_msg(imprint.get(), const_cast<unsigned char*>(digest.data()),
                               static_cast<int>(digest.size()))
        != 1)
        throw ssl::cms_exception("TS_MSG_IMPRINT_set_msg() failed.");
    if (TS_REQ_set_msg_imprint(request.get(), imprint.get()) != 1)
        throw ssl::cms_exception("TS_REQ_set_msg_imprint() failed.");
    ssl::detail::asn1_object_ptr policy(OBJ_txt2obj("1.1.3", 0));
    if (!policy)
        throw ssl::cms_exception("OBJ_txt2obj() failed.");
    if (TS_REQ_set_policy_id(request.get(), policy.get()) != 1)
        throw ssl::cms_exception("TS_REQ_set_policy_id() failed.");
    if (impl_->response) {
        // A response without a granted status has no TSTInfo and so no nonce;
        // its request goes without one (the status fails the check anyway).
        TS_TST_INFO* info = TS_RESP_get_tst_info(impl_->response.get());
        const ASN1_INTEGER* nonce = info != nullptr ? TS_TST_INFO_get_nonce(info) : nullptr;
        if (nonce != nullptr && TS_REQ_set_nonce(request.get(), nonce) != 1)
            throw ssl::cms_exception("TS_REQ_set_nonce() failed.");
    }
    if (TS_REQ_set_cert_req(request.get(), 1) != 1)
        throw ssl::cms_exception("TS_REQ_set_cert_req() failed.");
    return {request.release(), TS_REQ_free};
}

}  // namespace core::taggant
