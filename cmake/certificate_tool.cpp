// Build helper: checks a root certificate (PEM or DER) and writes its DER
// encoding as a C++ byte array for the crypto library to embed.
//
//   certificate_tool <input> <output.cpp> <variable>
//       [--size N] [--sha256 HEX] [--serial HEX] [--subject TEXT] [--self-signed]
//
// Exit code 0 on success; otherwise a message on standard error says which
// check failed.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/crypto/openssl/handles.hpp"

namespace {

using namespace core::crypto::openssl::detail;

std::string hex(const unsigned char* data, std::size_t size)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

std::string upper(std::string text)
{
    for (auto& c : text)
        if (c >= 'a' && c <= 'f')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

int fail(const std::string& input, const std::string& message)
{
    std::cerr << input << ": " << message << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::cerr << "usage: certificate_tool <input> <output.cpp> <variable> [checks]\n";
        return 2;
    }
    const std::string input = argv[1], output = argv[2], variable = argv[3];
    std::string want_size, want_sha256, want_serial, want_subject;
    bool want_self_signed = false;
    for (int i = 4; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--self-signed") {
            want_self_signed = true;
            continue;
        }
        if (i + 1 >= argc)
            return fail(input, "missing value for " + option);
        const std::string value = argv[++i];
        if (option == "--size")
            want_size = value;
        else if (option == "--sha256")
            want_sha256 = upper(value);
        else if (option == "--serial")
            want_serial = value;
        else if (option == "--subject")
            want_subject = value;
        else
            return fail(input, "unknown option " + option);
    }

    std::ifstream in(input, std::ios::binary);
    if (!in)
        return fail(input, "cannot be read");
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    const unsigned char* p = bytes.data();
    x509_ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(bytes.size())));
    if (!certificate) {
        bio_ptr memory(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
        certificate.reset(PEM_read_bio_X509(memory.get(), nullptr, nullptr, nullptr));
    }
    if (!certificate)
        return fail(input, "is not an X.509 certificate (PEM or DER)");

    unsigned char* der = nullptr;
    const int der_size = i2d_X509(certificate.get(), &der);
    const openssl_buffer_ptr der_owner(der);
    if (der_size <= 0 || der == nullptr)
        return fail(input, "cannot be encoded as DER");
    const std::vector<unsigned char> encoded(der, der + der_size);

    if (!want_size.empty() && std::to_string(encoded.size()) != want_size)
        return fail(input, "is " + std::to_string(encoded.size()) + " bytes as DER, expected " + want_size);

    if (!want_sha256.empty()) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_Digest(encoded.data(), encoded.size(), digest, &length, EVP_sha256(), nullptr) != 1)
            return fail(input, "cannot be hashed");
        if (hex(digest, length) != want_sha256)
            return fail(input, "has SHA-256 fingerprint " + hex(digest, length) + ", expected " + want_sha256);
    }

    if (!want_serial.empty()) {
        BIGNUM* raw = nullptr;
        if (BN_hex2bn(&raw, want_serial.c_str()) == 0)
            return fail(input, "bad expected serial " + want_serial);
        bn_ptr expected(raw);
        bn_ptr actual(ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate.get()), nullptr));
        if (!actual || BN_cmp(actual.get(), expected.get()) != 0) {
            const std::unique_ptr<char, deleter_t<openssl_free>> text(actual ? BN_bn2hex(actual.get()) : nullptr);
            return fail(input,
                        "has serial number " + std::string(text ? text.get() : "?") + ", expected " + want_serial);
        }
    }

    if (!want_subject.empty()) {
        bio_ptr memory(BIO_new(BIO_s_mem()));
        const unsigned long flags = XN_FLAG_SEP_COMMA_PLUS | XN_FLAG_FN_LN | XN_FLAG_DUMP_UNKNOWN_FIELDS
                                    | ASN1_STRFLGS_UTF8_CONVERT | ASN1_STRFLGS_DUMP_UNKNOWN | ASN1_STRFLGS_DUMP_DER;
        X509_NAME_print_ex(memory.get(), X509_get_subject_name(certificate.get()), 0, flags);
        char* data = nullptr;
        const long length = BIO_get_mem_data(memory.get(), &data);
        const std::string subject(data ? data : "", data ? static_cast<std::size_t>(length) : 0);
        if (subject != want_subject)
            return fail(input, "has subject \"" + subject + "\", expected \"" + want_subject + "\"");
    }

    if (want_self_signed) {
        if (X509_NAME_cmp(X509_get_subject_name(certificate.get()), X509_get_issuer_name(certificate.get())) != 0)
            return fail(input, "is not self-issued (issuer differs from subject)");
        EVP_PKEY* key = X509_get0_pubkey(certificate.get());
        if (key == nullptr || X509_verify(certificate.get(), key) != 1)
            return fail(input, "does not carry a valid self-signature");
    }

    std::ostringstream out;
    out << "// Generated at configure time from " << input << "; do not edit.\n"
        << "#include \"core/crypto/openssl/embedded_roots.hpp\"\n\n"
        << "namespace core::crypto::openssl::detail {\n"
        << "namespace {\n"
        << "const unsigned char " << variable << "_der[" << encoded.size() << "] = {";
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (i % 16 == 0)
            out << "\n   ";
        char byte[8];
        std::snprintf(byte, sizeof byte, " 0x%02X,", encoded[i]);
        out << byte;
    }
    out << "\n};\n}  // namespace\n\n"
        << "extern const embedded_certificate_t " << variable << " = {" << variable << "_der, sizeof " << variable
        << "_der};\n\n"
        << "}  // namespace core::crypto::openssl::detail\n";

    std::ofstream file(output, std::ios::binary | std::ios::trunc);
    file << out.str();
    if (!file)
        return fail(output, "cannot be written");
    return 0;
}
