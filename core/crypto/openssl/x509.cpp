/*
 * Turns one certificate into printable texts and raw byte values, and decodes certificates from
 * memory. Text getters hand a library print function to a shared capture step, which gathers what
 * the function writes to a BIO in one string buffer and moves it out. Byte getters read the
 * certificate directly and leave that buffer alone. Copies of an x509_t share the certificate, the
 * buffer and the last extension read, so even const text getters write shared state, with no lock
 * here. Threads must therefore not print through copies of the same object at once.
 */
#include "core/crypto/openssl/x509.hpp"

#include <cstdint>
#include <optional>

#include <openssl/asn1.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "core/crypto/openssl/bio.hpp"
#include "core/crypto/openssl/digest.hpp"
#include "core/crypto/openssl/errors.hpp"
#include "core/crypto/openssl/handles.hpp"
#include "core/iostreams/container_sink.hpp"
#include "core/time/calendar.hpp"

namespace core::crypto::openssl {
namespace {

// Attributes in encoded order separated by ",", "+" inside a multi-valued
// RDN, long names, values converted to UTF-8 and not escaped, non-string
// values and unknown attribute types dumped as "#" + hex DER.
constexpr unsigned long name_flags = XN_FLAG_SEP_COMMA_PLUS | XN_FLAG_FN_LN | XN_FLAG_DUMP_UNKNOWN_FIELDS
                                     | ASN1_STRFLGS_UTF8_CONVERT | ASN1_STRFLGS_DUMP_UNKNOWN | ASN1_STRFLGS_DUMP_DER;
// Pins the numeric value, so library headers with different flag bits stop the build instead of
// silently changing how names read.
static_assert(name_flags == 0x1210310);

}  // namespace

struct x509_t::implementation_t {
    // Members are initialised in declaration order, and each one here needs those before it: the
    // sink is built on *text, and the printer's callback captures the sink. Keep certificate,
    // text, text_sink and printer declared in that order.
    explicit implementation_t(detail::x509_ptr certificate_)
        : certificate(std::move(certificate_)),
          text(std::make_shared<std::string>()),
          text_sink(std::make_shared<iostreams::container_sink<std::string>>(*text)),
          printer([sink = text_sink](const char* data, std::int64_t count) { return sink->write(data, count); })
    {}

    implementation_t(const implementation_t&) = delete;
    implementation_t& operator=(const implementation_t&) = delete;

    // Runs one library print into the text buffer. A result above 0 hands the
    // whole text out and leaves the buffer empty; otherwise the message is
    // thrown. The buffer starts empty so that no remnant of an earlier failed
    // print can leak into a later text.
    template <class Print>
    std::string capture(Print print, const char* failure)
    {
        text->clear();
        const int result = print(printer.bio());
        // Comes before the result is judged, so that a failure kept by the printer is reported in
        // place of the general message.
        printer.rethrow_if_failed();
        if (result <= 0) {
            text->clear();
            throw x509_exception(failure);
        }
        std::string out = std::move(*text);
        // A moved-from string has unspecified contents; clearing it makes the buffer really empty.
        text->clear();
        return out;
    }

    std::string object_name(const ASN1_OBJECT* object, const char* failure)
    {
        return capture([object](BIO* bio) { return i2a_ASN1_OBJECT(bio, object); }, failure);
    }

    const extension_t& extension_at(int index);

    detail::x509_ptr certificate;
    std::shared_ptr<std::string> text;
    std::shared_ptr<iostreams::container_sink<std::string>> text_sink;
    bio_sink_t printer;
    extension_t extension;
};

// Refills the single cached extension and returns a reference to it, so the next call through any
// copy changes what earlier references show. The fields are assigned only after the last step that
// reports failure by throwing, so a failed call leaves the previous extension whole.
const extension_t& x509_t::implementation_t::extension_at(int index)
{
    if (index < 0 || index >= X509_get_ext_count(certificate.get()))
        throw x509_exception("Invalid extension index.");
    X509_EXTENSION* ext = X509_get_ext(certificate.get(), index);
    if (ext == nullptr)
        throw x509_exception("Failed to retrieve certificate extension.");
    const bool critical = X509_EXTENSION_get_critical(ext) != 0;
    const ASN1_OBJECT* object = X509_EXTENSION_get_object(ext);
    if (object == nullptr)
        throw x509_exception("Failed to retrieve extension object.");
    // The name must be taken before the value is printed: object_name uses the same text buffer
    // and clears it on entry and on exit.
    std::string name = object_name(object, "Failed to convert extension object.");

    // The library's rendering of a known extension; an extension it does not
    // know (or cannot decode) prints nothing and returns 0, and its raw
    // extnValue octets are shown instead, non-printable bytes as ".".
    text->clear();
    int printed = X509V3_EXT_print(printer.bio(), ext, 0, 0);
    printer.rethrow_if_failed();
    if (printed <= 0) {
        // Drops whatever the failed print had already written, so the raw octets do not follow
        // half a rendering. The result of the raw print is not checked: an extension with no
        // octets gets an empty value, not an exception.
        text->clear();
        ASN1_STRING_print(printer.bio(), X509_EXTENSION_get_data(ext));
        printer.rethrow_if_failed();
    }
    extension.critical = critical;
    extension.name = std::move(name);
    extension.value = std::move(*text);
    text->clear();
    return extension;
}

x509_t::extension_iterator_t::reference x509_t::extension_iterator_t::operator*() const
{
    // A default-constructed iterator has no certificate behind it. An end iterator does have one,
    // and is refused by the range check in extension_at.
    if (!impl_)
        throw x509_exception("Invalid extension index.");
    return impl_->extension_at(position_);
}

namespace {

// Runs before the implementation is built, so the other methods can use the certificate without a
// null test.
detail::x509_ptr checked(detail::x509_ptr certificate)
{
    if (!certificate)
        throw x509_exception("Missing certificate.");
    return certificate;
}

// The reference count goes up before the pointer is wrapped, because the returned owner gives up
// one reference when destroyed; without the increment that would be the caller's.
detail::x509_ptr new_reference(X509* certificate)
{
    if (certificate == nullptr || X509_up_ref(certificate) != 1)
        throw x509_exception("Missing certificate.");
    return detail::x509_ptr(certificate);
}

}  // namespace

x509_t::x509_t(X509* certificate) : x509_t(new_reference(certificate)) {}

x509_t::x509_t(detail::x509_ptr certificate)
    : impl_(std::make_shared<implementation_t>(checked(std::move(certificate))))
{}

long x509_t::version() const { return X509_get_version(impl_->certificate.get()); }

bool x509_t::expired() const
{
    X509* const certificate = impl_->certificate.get();
    // The comparison gives a negative number for a time up to now, a positive one for a later time
    // and 0 for an unreadable one. A valid certificate gives -1 and 1, hence false; an unreadable
    // not-after gives 0, which is not above 0, hence true.
    return !(X509_cmp_current_time(X509_get0_notBefore(certificate)) < 0
             && X509_cmp_current_time(X509_get0_notAfter(certificate)) > 0);
}

std::size_t x509_t::encoded_size() const
{
    // With a null output pointer the library only computes the length and writes nothing; a
    // negative result means failure.
    const int size = i2d_X509(impl_->certificate.get(), nullptr);
    return size > 0 ? static_cast<std::size_t>(size) : 0;
}

std::string x509_t::not_before() const
{
    const ASN1_TIME* time = X509_get0_notBefore(impl_->certificate.get());
    return impl_->capture([time](BIO* bio) { return ASN1_TIME_print(bio, time); },
                          "not_before time conversion failed.");
}

std::string x509_t::not_after() const
{
    const ASN1_TIME* time = X509_get0_notAfter(impl_->certificate.get());
    return impl_->capture([time](BIO* bio) { return ASN1_TIME_print(bio, time); }, "not_after time conversion failed.");
}

serial_number_t x509_t::serial_number() const
{
    const ASN1_INTEGER* serial = X509_get0_serialNumber(impl_->certificate.get());
    serial_number_t result;
    // The sign is kept in the string's type, not in its bytes: -5 is stored as the negative type
    // with the single byte 05.
    result.negative = ASN1_STRING_type(serial) == V_ASN1_NEG_INTEGER;
    const unsigned char* data = ASN1_STRING_get0_data(serial);
    const int length = ASN1_STRING_length(serial);
    if (data != nullptr && length > 0)
        result.bytes.assign(data, data + length);
    return result;
}

std::string x509_t::signature_algorithm() const
{
    const X509_ALGOR* algorithm = nullptr;
    // This reads the algorithm stored next to the signature, outside the signed part of the
    // certificate.
    X509_get0_signature(nullptr, &algorithm, impl_->certificate.get());
    const ASN1_OBJECT* object = nullptr;
    if (algorithm != nullptr)
        X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
    return impl_->object_name(object, "Signature algorithm conversion failed.");
}

std::vector<unsigned char> x509_t::signature() const
{
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, impl_->certificate.get());
    std::vector<unsigned char> bytes;
    if (signature != nullptr) {
        const unsigned char* data = ASN1_STRING_get0_data(signature);
        const int length = ASN1_STRING_length(signature);
        if (data != nullptr && length > 0)
            bytes.assign(data, data + length);
    }
    return bytes;
}

// Must name the digest that thumbprint() computes; change the two together.
std::string x509_t::thumbprint_algorithm() const { return "SHA256"; }

std::vector<unsigned char> x509_t::thumbprint() const
{
    const std::optional<sha256_t> digest = certificate_sha256(impl_->certificate.get());
    if (!digest)
        throw x509_exception("Failed to calculate certificate fingerprint.");
    return {digest->begin(), digest->end()};
}

std::string x509_t::subject() const
{
    const X509_NAME* name = X509_get_subject_name(impl_->certificate.get());
    if (name == nullptr)
        throw x509_exception("Failed to get subject name.");
    return impl_->capture([name](BIO* bio) { return X509_NAME_print_ex(bio, name, 0, name_flags); },
                          "Failed to convert subject name.");
}

std::string x509_t::issuer() const
{
    const X509_NAME* name = X509_get_issuer_name(impl_->certificate.get());
    if (name == nullptr)
        throw x509_exception("Failed to get issuer name.");
    return impl_->capture([name](BIO* bio) { return X509_NAME_print_ex(bio, name, 0, name_flags); },
                          "Failed to convert issuer name.");
}

std::vector<std::string> x509_t::subject_common_names() const
{
    const X509_NAME* name = X509_get_subject_name(impl_->certificate.get());
    if (name == nullptr)
        throw x509_exception("Failed to get subject name.");
    std::vector<std::string> names;
    // Each search starts just after the position passed in, so -1 includes entry 0. With common
    // names at entries 1 and 3, the calls return 1, 3 and then a negative value that ends the
    // loop.
    for (int position = X509_NAME_get_index_by_NID(name, NID_commonName, -1); position >= 0;
         position = X509_NAME_get_index_by_NID(name, NID_commonName, position)) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, position);
        if (entry == nullptr)
            throw x509_exception("Failed to get name entry.");
        const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
        if (data == nullptr)
            throw x509_exception("Failed to get name entry data.");
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, data);
        // The library allocated this buffer; the owner frees it even if adding to the vector
        // throws. A value that is empty or cannot be converted still adds an empty string, so the
        // result has one element per common name, in encoded order.
        detail::openssl_buffer_ptr owner(utf8);
        if (length > 0 && utf8 != nullptr)
            names.emplace_back(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
        else
            names.emplace_back();
    }
    return names;
}

public_key_t x509_t::public_key() const
{
    EVP_PKEY* key = X509_get_pubkey(impl_->certificate.get());
    if (key == nullptr)
        throw x509_exception("Missing public key.");
    return public_key_t(key);
}

x509_t::extension_iterator_t x509_t::extensions_begin() const { return {impl_, 0}; }

// The end position equals the count: with three extensions the iterators run over 0, 1 and 2 and
// stop at 3. Equality looks at positions alone, so compare only iterators of the same certificate.
x509_t::extension_iterator_t x509_t::extensions_end() const
{
    const int count = X509_get_ext_count(impl_->certificate.get());
    return {impl_, count < 0 ? 0 : count};
}

// A borrowed pointer: no reference is added, so it must not be freed, and it is sure to last only
// while some copy of this x509_t does.
X509* x509_t::native_handle() const { return impl_->certificate.get(); }

detail::x509_ptr decode_certificate(const unsigned char* bytes, std::size_t length)
{
    // The upper bound keeps the casts to long and int below from changing the length.
    if (bytes == nullptr || length == 0 || length > static_cast<std::size_t>(INT32_MAX))
        return nullptr;
    // A DER attempt on PEM text (or the other way round) queues errors even
    // when the other form then decodes; none of them is the caller's.
    const error_mark_t mark;
    // The decoder advances the pointer it is given, so it gets a copy and bytes still points at
    // the start for the PEM attempt.
    const unsigned char* p = bytes;
    detail::x509_ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(length)));
    if (!certificate) {
        detail::bio_ptr memory(BIO_new_mem_buf(bytes, static_cast<int>(length)));
        if (memory)
            certificate.reset(PEM_read_bio_X509(memory.get(), nullptr, nullptr, nullptr));
    }
    return certificate;
}

std::size_t certificate_count(const STACK_OF(X509) * list)
{
    // The library reports -1 for a null stack, so null is handled first and a negative count
    // becomes 0.
    const int count = list != nullptr ? sk_X509_num(list) : 0;
    return count > 0 ? static_cast<std::size_t>(count) : 0;
}

std::optional<std::time_t> not_before_time(X509* certificate)
{
    const error_mark_t keep_queue;
    std::tm tm{};
    // The null test must come first, since the field is read straight from the certificate. The
    // broken-down time is in UTC, hence the UTC conversion below and not a local one: midnight on
    // 2 January 1970 gives 86400.
    if (certificate == nullptr || ASN1_TIME_to_tm(X509_get0_notBefore(certificate), &tm) != 1)
        return std::nullopt;
    return core::time::utc_seconds(tm);
}

}  // namespace core::crypto::openssl
