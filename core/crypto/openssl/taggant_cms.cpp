#include "core/crypto/openssl/taggant_cms.hpp"

#include <stdexcept>

#include <openssl/err.h>
#include <openssl/pkcs7.h>

#include "core/crypto/openssl/bio.hpp"
#include "core/crypto/openssl/chain_cache.hpp"
#include "core/crypto/openssl/errors.hpp"
#include "core/crypto/openssl/handles.hpp"
#include "core/crypto/openssl/x509_store.hpp"
#include "core/iostreams/container_sink.hpp"

namespace core::crypto::openssl {
namespace {

// The fixed part of the taggant blob; a shorter content is not a usable blob.
constexpr std::size_t minimum_blob_size = 144;

std::size_t blob_length(const std::vector<unsigned char>& content)
{
    return static_cast<std::size_t>(content[0]) | (static_cast<std::size_t>(content[1]) << 8);
}

// TS_VERIFY_CTX_free frees the context's store; the trusted store is only
// lent to it, so it is taken back first.
struct ts_verify_ctx_release {
    void operator()(TS_VERIFY_CTX* ctx) const noexcept
    {
        TS_VERIFY_CTX_set_store(ctx, nullptr);
        TS_VERIFY_CTX_free(ctx);
    }
};
using lent_ts_verify_ctx_ptr = std::unique_ptr<TS_VERIFY_CTX, ts_verify_ctx_release>;

// RFC 3161 2.4.2 / RFC 5652 5: the token is a SignedData with exactly one
// SignerInfo whose certificate is carried in the token. Its chain must be
// built from that certificate and the trusted store alone, for the
// time-stamp-signing purpose, with the store's verify_callback in force.
// OpenSSL 3's TS_RESP_verify_response also offers the token's other
// certificates as untrusted intermediates, which would accept a time-stamp
// authority below an intermediate CA; this check refuses it.
bool signer_chains_to_store(TS_RESP* response, X509_STORE* store)
{
    PKCS7* token = TS_RESP_get_token(response);
    if (token == nullptr || !PKCS7_type_is_signed(token) || PKCS7_get_detached(token))
        return false;
    STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(token);
    if (infos == nullptr || sk_PKCS7_SIGNER_INFO_num(infos) != 1)
        return false;
    detail::x509_stack_view_ptr signers(PKCS7_get0_signers(token, nullptr, 0));
    if (!signers || sk_X509_num(signers.get()) != 1)
        return false;
    detail::x509_store_ctx_ptr ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store, sk_X509_value(signers.get(), 0), nullptr) != 1)
        return false;
    if (X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_TIMESTAMP_SIGN) != 1)
        return false;
    return X509_verify_cert(ctx.get()) > 0;
}

}  // namespace

struct taggant_cms_t::implementation_t {
    // Released in reverse order: certificates, content, response, CMS.
    detail::cms_ptr cms;
    detail::ts_resp_ptr response;
    std::vector<unsigned char> content;
    detail::x509_stack_ptr certificates;
    std::error_code last_error{0, crypto_category()};
};

taggant_cms_t::taggant_cms_t(const read_callable_t& read) : impl_(std::make_shared<implementation_t>())
{
    load_trusted_roots();
    bio_source_t source(read);
    impl_->cms.reset(d2i_CMS_bio(source.bio(), nullptr));
    if (!impl_->cms) {
        ERR_clear_error();
        source.rethrow_if_failed();
        throw cms_exception("Invalid CMS data.");
    }
}

bool taggant_cms_t::verify_signers()
{
    auto& impl = *impl_;
    impl.content.clear();
    iostreams::container_sink<std::vector<unsigned char>> content_sink(impl.content);
    bio_sink_t sink([&content_sink](const char* data, std::int64_t count) { return content_sink.write(data, count); });

    // The code taken on failure must describe this call, not a failure an
    // earlier file left in the thread's error queue.
    ERR_clear_error();
    // CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY: signatures and content digest
    // only; the chains are checked below against the taggant root alone.
    constexpr unsigned int flags = CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY;
    static_assert(flags == 0xA0);
    const int verified = CMS_verify(impl.cms.get(), nullptr, nullptr, nullptr, sink.bio(), flags);
    sink.rethrow_if_failed();
    if (verified != 1) {
        impl.last_error = make_crypto_error();
        ERR_clear_error();
        return false;
    }
    if (impl.content.size() < minimum_blob_size)
        return false;
    if (blob_length(impl.content) > impl.content.size())
        return false;
    impl.certificates.reset(CMS_get1_certs(impl.cms.get()));
    if (!impl.certificates) {
        impl.last_error = make_crypto_error();
        ERR_clear_error();
        return false;
    }
    return verify_chain_cached(impl.cms.get(), impl.certificates.get(), impl.last_error);
}

const std::vector<unsigned char>& taggant_cms_t::content() const { return impl_->content; }

STACK_OF(X509)* taggant_cms_t::certificates() const { return impl_->certificates.get(); }

std::error_code taggant_cms_t::last_error() const { return impl_->last_error; }

x509_t taggant_cms_t::user_certificate() const
{
    if (!impl_->certificates || sk_X509_num(impl_->certificates.get()) < 1)
        throw std::logic_error("taggant_cms_t: no certificate at position 0");
    return x509_t(sk_X509_value(impl_->certificates.get(), 0), false);
}

x509_t taggant_cms_t::spv_certificate() const
{
    if (!impl_->certificates || sk_X509_num(impl_->certificates.get()) < 2)
        throw std::logic_error("taggant_cms_t: no certificate at position 1");
    return x509_t(sk_X509_value(impl_->certificates.get(), 1), false);
}

CMS_ContentInfo* taggant_cms_t::native_handle() const { return impl_->cms.get(); }

std::optional<bool> taggant_cms_t::verify_timestamp()
{
    auto& impl = *impl_;
    const auto& content = impl.content;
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

    const unsigned char* p = content.data() + blob;
    detail::ts_resp_ptr response(d2i_TS_RESP(nullptr, &p, static_cast<long>(n - blob)));
    if (!response)
        return false;
    impl.response = std::move(response);

    digest_t digest{};
    unsigned int digest_size = 0;
    if (EVP_Digest(content.data(), blob, digest.data(), &digest_size, sha256_md(), nullptr) != 1
        || digest_size != digest.size())
        return false;
    const auto request = make_timestamp_request(digest);
    if (ASN1_STRING_length(TS_MSG_IMPRINT_get_msg(TS_REQ_get_msg_imprint(request.get()))) != 32)
        return false;

    lent_ts_verify_ctx_ptr ctx(TS_REQ_to_TS_VERIFY_CTX(request.get(), nullptr));
    if (!ctx)
        return false;
    TS_VERIFY_CTX_add_flags(ctx.get(), TS_VFY_SIGNATURE);
    X509_STORE* store = x509_store_t::instance().store();
    TS_VERIFY_CTX_set_store(ctx.get(), store);
    const bool library_verdict = TS_RESP_verify_response(ctx.get(), impl.response.get()) != 0;
    const bool store_verdict = signer_chains_to_store(impl.response.get(), store);
    return library_verdict && store_verdict;
}

std::string taggant_cms_t::timestamp() const
{
    if (!impl_->response)
        return {};
    std::string text;
    iostreams::container_sink<std::string> text_sink(text);
    bio_sink_t sink([&text_sink](const char* data, std::int64_t count) { return text_sink.write(data, count); });
    if (TS_TST_INFO* info = TS_RESP_get_tst_info(impl_->response.get())) {
        // A malformed time prints "Bad time value"; that text is the result.
        ASN1_GENERALIZEDTIME_print(sink.bio(), TS_TST_INFO_get_time(info));
        sink.rethrow_if_failed();
        ERR_clear_error();
    }
    return text;
}

std::shared_ptr<TS_REQ> taggant_cms_t::make_timestamp_request(const digest_t& digest) const
{
    const EVP_MD* md = sha256_md();
    if (md == nullptr)
        throw cms_exception("EVP_get_digestbyname() failed.");
    detail::ts_req_ptr request(TS_REQ_new());
    if (!request)
        throw cms_exception("TS_REQ_new() failed.");
    if (TS_REQ_set_version(request.get(), 1) != 1)
        throw cms_exception("TS_REQ_set_version() failed.");
    detail::ts_msg_imprint_ptr imprint(TS_MSG_IMPRINT_new());
    if (!imprint)
        throw cms_exception("TS_MSG_IMPRINT_new() failed.");
    detail::x509_algor_ptr algorithm(X509_ALGOR_new());
    if (!algorithm)
        throw cms_exception("X509_ALGOR_new() failed.");
    ASN1_OBJECT* oid = OBJ_nid2obj(EVP_MD_get_type(md));
    if (oid == nullptr)
        throw cms_exception("OBJ_nid2obj() failed.");
    // AlgorithmIdentifier { sha256, parameters NULL }; X509_ALGOR_set0 makes
    // the ASN1_TYPE holding the NULL, its only way to fail.
    if (X509_ALGOR_set0(algorithm.get(), oid, V_ASN1_NULL, nullptr) != 1)
        throw cms_exception("ASN1_TYPE_new() failed.");
    if (TS_MSG_IMPRINT_set_algo(imprint.get(), algorithm.get()) != 1)
        throw cms_exception("TS_MSG_IMPRINT_set_algo() failed.");
    if (TS_MSG_IMPRINT_set_msg(imprint.get(), const_cast<unsigned char*>(digest.data()),
                               static_cast<int>(digest.size()))
        != 1)
        throw cms_exception("TS_MSG_IMPRINT_set_msg() failed.");
    if (TS_REQ_set_msg_imprint(request.get(), imprint.get()) != 1)
        throw cms_exception("TS_REQ_set_msg_imprint() failed.");
    detail::asn1_object_ptr policy(OBJ_txt2obj("1.1.3", 0));
    if (!policy)
        throw cms_exception("OBJ_txt2obj() failed.");
    if (TS_REQ_set_policy_id(request.get(), policy.get()) != 1)
        throw cms_exception("TS_REQ_set_policy_id() failed.");
    if (impl_->response) {
        // A response without a granted status has no TSTInfo and so no nonce;
        // its request goes without one (the status fails the check anyway).
        TS_TST_INFO* info = TS_RESP_get_tst_info(impl_->response.get());
        const ASN1_INTEGER* nonce = info != nullptr ? TS_TST_INFO_get_nonce(info) : nullptr;
        if (nonce != nullptr && TS_REQ_set_nonce(request.get(), nonce) != 1)
            throw cms_exception("TS_REQ_set_nonce() failed.");
    }
    if (TS_REQ_set_cert_req(request.get(), 1) != 1)
        throw cms_exception("TS_REQ_set_cert_req() failed.");
    return {request.release(), TS_REQ_free};
}

}  // namespace core::crypto::openssl
