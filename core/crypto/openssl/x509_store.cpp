#include "core/crypto/openssl/x509_store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <stdexcept>
#include <string_view>

#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "core/crypto/openssl/digest.hpp"
#include "core/crypto/openssl/embedded_roots.hpp"
#include "core/crypto/openssl/errors.hpp"
#include "core/crypto/openssl/handles.hpp"
#include "core/crypto/openssl/initializer.hpp"
#include "core/crypto/openssl/trust_store.hpp"
#include "core/crypto/openssl/x509.hpp"

namespace core::crypto::openssl {
namespace {

// The library is ready before main.
const detail::initializer_base_t global_initializer;

// An anchor file is small; anything larger than this is not a certificate.
constexpr std::streamsize max_anchor_size = 1 << 20;

const char* const not_a_certificate = " is not an X.509 certificate (PEM or DER)";

// Every certificate block of a PEM file, in file order. A block that is not
// a certificate, or does not decode, fails the whole file: a bundle that is
// half read would trust fewer roots than its packager meant without a word.
std::vector<std::vector<unsigned char>> read_pem_bundle(const std::vector<unsigned char>& bytes,
                                                        const std::string& shown)
{
    const error_mark_t keep_queue;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())),
                                                  &BIO_free);
    if (!bio)
        throw std::runtime_error("Cannot read trust anchor " + shown + ": out of memory");
    std::vector<std::vector<unsigned char>> roots;
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        ERR_clear_error();
        if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
            // The end of the blocks reads as "no start line"; anything else
            // is a block that is cut or whose base64 is broken.
            const unsigned long error = ERR_peek_last_error();
            if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE)
                break;
            throw std::runtime_error("Trust anchor " + shown + " holds a PEM block that does not decode");
        }
        const std::string_view kind(name);
        detail::x509_ptr certificate;
        if (kind == PEM_STRING_X509 || kind == PEM_STRING_X509_OLD)
            certificate = decode_certificate(data, static_cast<std::size_t>(length));
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        if (!certificate)
            throw std::runtime_error("Trust anchor " + shown + " holds a PEM block that is not an X.509 certificate");
        auto der = certificate_der(certificate.get());
        if (der.empty())
            throw std::runtime_error("Trust anchor " + shown + not_a_certificate);
        roots.push_back(std::move(der));
    }
    if (roots.empty())
        throw std::runtime_error("Trust anchor " + shown + not_a_certificate);
    return roots;
}

// The certificates of an anchor file's bytes, read up to one past the cap.
std::vector<std::vector<unsigned char>> decode_anchor(std::vector<unsigned char> bytes, const std::string& shown)
{
    if (bytes.size() > static_cast<std::size_t>(max_anchor_size))
        throw std::runtime_error("Trust anchor " + shown + " is not a certificate (larger than 1 MiB)");
    // A DER certificate is one; text with a PEM block may be a bundle.
    static const std::string_view pem_start = "-----BEGIN ";
    if (std::search(bytes.begin(), bytes.end(), pem_start.begin(), pem_start.end()) != bytes.end())
        return read_pem_bundle(bytes, shown);
    auto certificate = decode_certificate(bytes);
    if (!certificate)
        throw std::runtime_error("Trust anchor " + shown + not_a_certificate);
    auto der = certificate_der(certificate.get());
    if (der.empty())
        throw std::runtime_error("Trust anchor " + shown + not_a_certificate);
    return {std::move(der)};
}

std::vector<std::vector<unsigned char>> read_anchor(const boost::filesystem::path& file)
{
    const std::string shown = "\"" + file.string() + "\"";
    std::ifstream in(file.string(), std::ios::binary);
    if (!in)
        throw std::runtime_error("Cannot read trust anchor " + shown + ": " + std::strerror(errno));
    // In pieces, up to one past the cap: a zeroed buffer of the cap cost
    // some 0.7 ms of page faults per anchor of a kilobyte, at every start.
    std::vector<unsigned char> bytes;
    char piece[16 * 1024];
    do {
        const auto room = max_anchor_size + 1 - static_cast<std::streamsize>(bytes.size());
        in.read(piece, std::min<std::streamsize>(room, sizeof piece));
        bytes.insert(bytes.end(), piece, piece + in.gcount());
    } while (in && static_cast<std::streamsize>(bytes.size()) <= max_anchor_size);
    if (in.bad())
        throw std::runtime_error("Cannot read trust anchor " + shown + ": read error");
    return decode_anchor(std::move(bytes), shown);
}

bool is_signer_root(const trust_store_t& trust, X509* certificate)
{
    const auto& roots = trust.signer_roots();
    return certificate != nullptr && std::any_of(roots.begin(), roots.end(), [certificate](X509* root) {
               return X509_cmp(root, certificate) == 0;
           });
}

}  // namespace

x509_store_t::x509_store_t() : store_(X509_STORE_new())
{
    if (!store_)
        throw x509_store_exception("Failed to create certificate store.");
}

x509_store_t::~x509_store_t()
{
    // First the owned certificates, then the store (which holds its own
    // references).
    certificates_.clear();
    store_.reset();
}

X509* x509_store_t::add_certificate(const unsigned char* bytes, std::size_t length)
{
    auto decoded = decode_certificate(bytes, length);
    if (!decoded)
        throw x509_store_exception("Bad X509 certificate.");
    X509* certificate = decoded.get();
    certificates_.push_back(std::move(decoded));

    // OpenSSL 1.1 and later accept a certificate the store already holds and
    // report success; the store refuses duplicates, as the library once did.
    bool duplicate = false;
    for (std::size_t i = 0; i + 1 < certificates_.size(); ++i)
        duplicate = duplicate || X509_cmp(certificates_[i].get(), certificate) == 0;
    if (duplicate || X509_STORE_add_cert(store_.get(), certificate) <= 0)
        throw x509_store_exception("Failed to add certificate to store.");
    return certificate;
}

X509_STORE* x509_store_t::store() const { return store_.get(); }

int verify_callback(int ok, X509_STORE_CTX* ctx)
{
    switch (X509_STORE_CTX_get_error(ctx)) {
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD: return 1;
    default: return ok;
    }
}

bool verify_chain(const trust_store_t& trust, X509* user, X509* spv, STACK_OF(X509) * certificates,
                  std::error_code& error)
{
    if (certificates == nullptr || sk_X509_num(certificates) != 2 || user == nullptr || spv == nullptr)
        return false;

    detail::x509_store_ctx_ptr ctx(X509_STORE_CTX_new());
    if (!ctx)
        throw cms_exception("Failed to create certificate store context.");
    // The signers' roots are the only trusted certificates of this check.
    // With no root in force (no IEEE Root CA built in, no anchor) the store
    // is empty and every chain fails with the library's chain error.
    X509_STORE* const store = trust.signers_store();
    if (trust.signer_roots().empty()) {
        // The library would say "unable to get local issuer certificate",
        // which reads as a fault of the file; the fault is the set-up.
        error = make_cms_error(cms_errc::no_signer_root);
        return false;
    }

    // The library accepts any path to the root. The roles need exactly one:
    // expected[i] must sit at depth i of the chain it built, a signers' root
    // right above them, and nothing else.
    X509* root = nullptr;
    const auto verify = [&](std::initializer_list<X509*> expected, cms_errc wrong_path) {
        X509_STORE_CTX_cleanup(ctx.get());
        if (X509_STORE_CTX_init(ctx.get(), store, *expected.begin(), certificates) != 1)
            throw cms_exception("Failed to initialize store context.");
        X509_STORE_CTX_set_verify_cb(ctx.get(), verify_callback);
        if (X509_verify_cert(ctx.get()) <= 0) {
            error = make_x509_error(ctx.get());
            return false;
        }
        STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
        const int size = static_cast<int>(expected.size());
        bool same = chain != nullptr && sk_X509_num(chain) == size + 1;
        int depth = 0;
        for (X509* certificate : expected)
            same = same && X509_cmp(sk_X509_value(chain, depth++), certificate) == 0;
        // The User's chain ends at the root the SPV's chain ended at.
        X509* const top = same ? sk_X509_value(chain, size) : nullptr;
        same = same && (root == nullptr ? is_signer_root(trust, top) : X509_cmp(top, root) == 0);
        if (same && root == nullptr)
            root = top;
        if (!same)
            error = make_cms_error(wrong_path);
        return same;
    };

    // A User issued by the root itself, or an SPV issued by the User, chains
    // to the root too; either would let a file name an SPV that did not
    // issue its signer (and the packer name is looked up by the SPV).
    return verify({spv}, cms_errc::spv_not_issued_by_root) && verify({user, spv}, cms_errc::user_not_issued_by_spv);
}

std::vector<unsigned char> read_anchor_file(const boost::filesystem::path& file) { return read_anchor(file).front(); }

std::vector<std::vector<unsigned char>> read_anchor_certificates(const boost::filesystem::path& file)
{
    return read_anchor(file);
}

std::vector<std::vector<unsigned char>> read_anchor_certificates(int descriptor, const boost::filesystem::path& file)
{
    const std::string shown = "\"" + file.string() + "\"";
    std::vector<unsigned char> bytes(static_cast<std::size_t>(max_anchor_size) + 1);
    std::size_t size = 0;
    while (size < bytes.size()) {
        const ssize_t got = ::read(descriptor, bytes.data() + size, bytes.size() - size);
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("Cannot read trust anchor " + shown + ": " + std::strerror(errno));
        }
        size += static_cast<std::size_t>(got);
    }
    bytes.resize(size);
    return decode_anchor(std::move(bytes), shown);
}

bool has_builtin_signer_root() { return detail::ieee_root_ca.size != 0; }

}  // namespace core::crypto::openssl
