// SPDX-License-Identifier: Apache-2.0
#include "core/crypto/openssl/revocation.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "core/crypto/openssl/der.hpp"
#include "core/crypto/openssl/digest.hpp"
#include "core/crypto/openssl/handles.hpp"
#include "core/crypto/openssl/revocation_file.hpp"
#include "core/time/calendar.hpp"
#include "core/time/iso8601.hpp"

namespace core::crypto::openssl {

namespace {

using core::time::parse_iso8601;
using detail::der_file_size;
using detail::file_reader_t;
using detail::is_crl_text_heading;
using detail::is_space;
using detail::line_error;
using detail::list_error;
using detail::maximum_file_size;
using detail::maximum_line_length;
using detail::parse_thumbprint;
using detail::pem_begin;
using detail::pem_end;
using detail::split_fields;
using detail::trim_right;

using thumbprint_t = sha256_t;

// Listed thumbprints, kept flat: a million of them are loaded at start-up
// and probed a few times per file, so there is no allocation per entry and a
// probe touches two cache lines at most. The entries (40 bytes each) sit in
// one vector in the order of the lists; an open-addressing table (linear
// probing, a power of two in size, at most half full) holds 64-bit slots:
// the high half of the key's hash above 1 + the entry's index, 0 for an
// empty slot. The hash in the slot spares most probes a look at the entry
// itself. Each list's entries are one run of indices, so the file that
// listed an entry is found from its index rather than kept beside it.
//
// Entries are appended first and indexed afterwards, in one pass that
// prefetches the slots ahead of itself: placing a million random keys is
// otherwise a million cache misses in a row.
class thumbprint_table_t {
public:
    struct entry_t {
        thumbprint_t thumbprint;
        std::int64_t time;  // for_ever when listed without a time
    };
    static_assert(sizeof(entry_t) == 40);
    static constexpr std::int64_t for_ever = std::numeric_limits<std::int64_t>::min();

    bool empty() const { return indexed_ == 0; }

    void reserve(std::size_t count) { entries_.reserve(entries_.size() + count); }

    // Starts the entries of list `source`.
    void begin_list(std::uint32_t source) { runs_.emplace_back(entries_.size(), source); }

    // Staged: not found before index_appended().
    void append(const thumbprint_t& thumbprint, std::int64_t time)
    {
        if (entries_.size() >= maximum_entries)
            throw std::length_error("too many listed thumbprints");
        entries_.push_back(entry_t{thumbprint, time});
    }

    // Forgets the list begun last, after it turned out malformed.
    void drop_appended()
    {
        entries_.resize(indexed_);
        if (!runs_.empty() && runs_.back().first >= indexed_)
            runs_.pop_back();
    }

    // Makes the appended entries findable. A thumbprint listed twice keeps
    // its earlier revocation (for ever being the earliest of all): its slot
    // then points at that entry, and the other stays behind, unreferenced.
    void index_appended()
    {
        std::size_t size = slots_.empty() ? 16 : slots_.size();
        while (size / 2 < entries_.size())
            size *= 2;
        std::size_t first = indexed_;
        if (size != slots_.size()) {
            slots_.assign(size, 0);
            first = 0;
        }
        place(first, entries_.size());
        indexed_ = entries_.size();
    }

    // The entry listing `thumbprint` and the index of its list.
    std::optional<std::pair<entry_t, std::uint32_t>> find(const thumbprint_t& thumbprint) const
    {
        if (slots_.empty())
            return std::nullopt;
        const std::uint64_t h = hash(thumbprint);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = static_cast<std::size_t>(h) & mask;; at = (at + 1) & mask) {
            const std::uint64_t slot = slots_[at];
            if (slot == 0)
                return std::nullopt;
            if ((slot >> 32) == (h >> 32)) {
                const std::size_t index = (slot & 0xffffffffu) - 1;
                if (entries_[index].thumbprint == thumbprint)
                    return std::make_pair(entries_[index], source_of(index));
            }
        }
    }

private:
    static constexpr std::size_t maximum_entries = 0xfffffffeu;

    static std::uint64_t hash(const thumbprint_t& t)
    {
        // All 32 bytes count: a hand-made list of thumbprints that share
        // their first bytes must not pile up in one run of slots.
        std::uint64_t words[4];
        std::memcpy(words, t.data(), sizeof words);
        std::uint64_t h = words[0] ^ (words[1] * 0x9e3779b97f4a7c15ull) ^ (words[2] * 0xc2b2ae3d27d4eb4full)
                          ^ (words[3] * 0x165667b19e3779f9ull);
        h ^= h >> 31;
        h *= 0xbf58476d1ce4e5b9ull;
        h ^= h >> 29;
        return h;
    }

    std::uint32_t source_of(std::size_t index) const
    {
        // The last run that starts at or before the index.
        const auto after = std::upper_bound(runs_.begin(), runs_.end(), index,
                                            [](std::size_t i, const auto& run) { return i < run.first; });
        return std::prev(after)->second;
    }

    void place(std::size_t first, std::size_t last)
    {
        constexpr std::size_t ahead = 16;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = first; i < last; ++i) {
            if (last - i > ahead)
                __builtin_prefetch(&slots_[static_cast<std::size_t>(hash(entries_[i + ahead].thumbprint)) & mask], 1);
            const entry_t& entry = entries_[i];
            const std::uint64_t h = hash(entry.thumbprint);
            const std::uint64_t mine = (h & 0xffffffff00000000ull) | static_cast<std::uint64_t>(i + 1);
            for (std::size_t at = static_cast<std::size_t>(h) & mask;; at = (at + 1) & mask) {
                std::uint64_t& slot = slots_[at];
                if (slot == 0) {
                    slot = mine;
                    break;
                }
                if ((slot >> 32) != (h >> 32))
                    continue;
                const std::size_t known = (slot & 0xffffffffu) - 1;
                if (known == i || entries_[known].thumbprint != entry.thumbprint)
                    continue;
                if (entry.time < entries_[known].time)
                    slot = mine;
                break;
            }
        }
    }

    std::vector<entry_t> entries_;
    std::size_t indexed_ = 0;
    std::vector<std::uint64_t> slots_;
    std::vector<std::pair<std::size_t, std::uint32_t>> runs_;  // (first entry, list index)
};

// The order n of the curve of an EC key; null for any other key. A named
// curve's order is looked up once per curve: exporting it from the key
// costs more than the rest of a look-up together.
detail::bn_ptr curve_order(EVP_PKEY* key)
{
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC)
        return nullptr;
    char group[80];
    std::size_t group_length = 0;
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &group_length) == 1 && group_length < sizeof group) {
        static std::mutex mutex;
        static std::map<std::string, detail::bn_ptr, std::less<>> orders;
        std::lock_guard<std::mutex> lock(mutex);
        auto found = orders.find(std::string_view(group, group_length));
        if (found == orders.end()) {
            BIGNUM* order = nullptr;
            if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_ORDER, &order) != 1) {
                ERR_clear_error();
                return nullptr;
            }
            found = orders.emplace(std::string(group, group_length), detail::bn_ptr(order)).first;
        }
        return detail::bn_ptr(BN_dup(found->second.get()));
    }
    ERR_clear_error();
    // Explicit curve parameters: no name to cache the order under.
    BIGNUM* order = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_ORDER, &order) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    return detail::bn_ptr(order);
}

// An ECDSA signature (r, s) verifies exactly as (r, n - s) does, and anyone
// can make the one from the other without a key. The signature is outside
// the TBSCertificate, so the swap changes a certificate's DER, and with it
// its thumbprint, but not its chain. This is the DER of `der` (the
// certificate's) with the other s, as a minimal INTEGER and every length
// re-encoded; empty when the certificate's signature is not ECDSA under the
// issuer's curve.
//
//   Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signatureValue BIT STRING }
//   ECDSA-Sig-Value ::= SEQUENCE { r INTEGER, s INTEGER }      (RFC 3279 2.2.3)
std::vector<unsigned char> with_mirrored_signature(const std::vector<unsigned char>& der, X509* certificate,
                                                   X509* issuer)
{
    const ASN1_BIT_STRING* signature = nullptr;
    const X509_ALGOR* algorithm = nullptr;
    X509_get0_signature(&signature, &algorithm, certificate);
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
    int key_type = NID_undef;
    if (signature == nullptr || oid == nullptr || OBJ_find_sigid_algs(OBJ_obj2nid(oid), nullptr, &key_type) != 1
        || key_type != NID_X9_62_id_ecPublicKey)
        return {};
    const detail::bn_ptr order = curve_order(X509_get0_pubkey(issuer));
    if (!order)
        return {};
    const unsigned char* p = ASN1_STRING_get0_data(signature);
    std::unique_ptr<ECDSA_SIG, detail::deleter_t<ECDSA_SIG_free>> decoded(
        d2i_ECDSA_SIG(nullptr, &p, ASN1_STRING_length(signature)));
    if (!decoded) {
        ERR_clear_error();
        return {};
    }
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(decoded.get(), &r, &s);
    detail::bn_ptr other_s(BN_new());
    detail::bn_ptr other_r(BN_dup(r));
    if (!other_s || !other_r || BN_sub(other_s.get(), order.get(), s) != 1 || BN_is_negative(other_s.get())
        || BN_is_zero(other_s.get()))
        return {};
    std::unique_ptr<ECDSA_SIG, detail::deleter_t<ECDSA_SIG_free>> mirrored(ECDSA_SIG_new());
    if (!mirrored || ECDSA_SIG_set0(mirrored.get(), other_r.get(), other_s.get()) != 1)
        return {};
    other_r.release();
    other_s.release();
    unsigned char* value = nullptr;
    const int value_length = i2d_ECDSA_SIG(mirrored.get(), &value);
    if (value_length <= 0)
        return {};
    detail::openssl_buffer_ptr value_owner(value);

    const unsigned char* const end = der.data() + der.size();
    const auto outer = read_der_element(der.data(), end);
    if (!outer || outer->tag != 0x30 || outer->end() != end)
        return {};
    const auto tbs = read_der_element(outer->contents, end);
    const auto signature_algorithm = tbs ? read_der_element(tbs->end(), end) : std::nullopt;
    const auto signature_value = signature_algorithm ? read_der_element(signature_algorithm->end(), end) : std::nullopt;
    if (!signature_value || signature_value->tag != 0x03 || signature_value->end() != end)
        return {};

    const std::size_t bits_length = 1 + static_cast<std::size_t>(value_length);  // unused-bits octet, then the value
    std::vector<unsigned char> bits;
    append_der_header(bits, 0x03, bits_length);
    const std::size_t leading = static_cast<std::size_t>(signature_value->begin - outer->contents);
    std::vector<unsigned char> out;
    out.reserve(der.size() + 8);
    append_der_header(out, 0x30, leading + bits.size() + bits_length);
    out.insert(out.end(), outer->contents, signature_value->begin);
    out.insert(out.end(), bits.begin(), bits.end());
    out.push_back(0);
    out.insert(out.end(), value, value + value_length);
    return out;
}

using crl_ptr = detail::x509_crl_ptr;

// CRL entries are found by their issuer's name, compared as X509_NAME_cmp
// compares names: by the canonical encoding of RFC 5280 7.1 (string types,
// case and inner spaces do not count). An issuer that writes its name in a
// CRL as a PrintableString, where its certificate has a UTF8String, still
// names itself. The key is the hash of that canonical encoding; a probe then
// compares the names themselves.
unsigned long name_hash(const X509_NAME* name)
{
    int ok = 0;
    const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
    if (ok != 1) {
        ERR_clear_error();
        throw std::runtime_error("cannot hash a certificate name");
    }
    return hash;
}

std::string serial_key(unsigned long issuer_hash, const ASN1_INTEGER* serial)
{
    // The issuer's name hash, then the serial's sign and magnitude.
    std::string key(sizeof issuer_hash + 1, '\0');
    std::memcpy(key.data(), &issuer_hash, sizeof issuer_hash);
    key[sizeof issuer_hash] = static_cast<char>(ASN1_STRING_type(serial) == V_ASN1_NEG_INTEGER ? 1 : 0);
    key.append(reinterpret_cast<const char*>(ASN1_STRING_get0_data(serial)),
               static_cast<std::size_t>(ASN1_STRING_length(serial)));
    return key;
}

std::optional<std::time_t> to_time(const ASN1_TIME* time)
{
    std::tm tm{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1)
        return std::nullopt;
    return core::time::utc_seconds(tm);
}

// RFC 5280 5.3.1 CRLReason.
constexpr long no_reason = std::numeric_limits<long>::min();
constexpr const char* reason_names[] = {
    "unspecified",   "keyCompromise",        "cACompromise",    "affiliationChanged",
    "superseded",    "cessationOfOperation", "certificateHold", "",
    "removeFromCRL", "privilegeWithdrawn",   "aACompromise"};

// RFC 5280 5.3.1: removeFromCRL appears only in delta CRLs, where it says
// that an entry of the base CRL on hold is no longer revoked.
constexpr long remove_from_crl = 8;

std::string reason_name(long value)
{
    if (value == no_reason)
        return {};
    if (value < 0 || value >= static_cast<long>(std::size(reason_names)) || reason_names[value][0] == '\0')
        return "unknown (" + std::to_string(value) + ")";
    return reason_names[value];
}

long reason_of(const X509_REVOKED* entry)
{
    int critical = 0;
    detail::asn1_enumerated_ptr code(
        static_cast<ASN1_ENUMERATED*>(X509_REVOKED_get_ext_d2i(entry, NID_crl_reason, &critical, nullptr)));
    if (!code)
        return no_reason;
    return ASN1_ENUMERATED_get(code.get());
}

// When the entry carries an invalidityDate (RFC 5280 5.3.2), the earlier of
// it and the revocationDate: a CA that learns late of a key compromise
// revokes today but dates the compromise back, and whatever was signed in
// between must not pass as signed while the key was good. None when a date
// cannot be read.
std::optional<std::time_t> revocation_time_of(const X509_REVOKED* entry, std::string& fault)
{
    const std::optional<std::time_t> revoked = to_time(X509_REVOKED_get0_revocationDate(entry));
    if (!revoked) {
        fault = "holds an entry without a readable revocation date";
        return std::nullopt;
    }
    int critical = 0;
    std::unique_ptr<ASN1_GENERALIZEDTIME, detail::deleter_t<ASN1_GENERALIZEDTIME_free>> invalid(
        static_cast<ASN1_GENERALIZEDTIME*>(X509_REVOKED_get_ext_d2i(entry, NID_invalidity_date, &critical, nullptr)));
    ERR_clear_error();
    if (!invalid) {
        // -1: no such extension. Anything else is one that cannot be read
        // (0 or 1: its critical flag) or several (-2).
        if (critical == -1)
            return revoked;
        fault = "holds an entry with an invalidity date that cannot be read";
        return std::nullopt;
    }
    const std::optional<std::time_t> invalid_since = to_time(invalid.get());
    if (!invalid_since) {
        fault = "holds an entry with an invalidity date that cannot be read";
        return std::nullopt;
    }
    return std::min(*revoked, *invalid_since);
}

bool earlier(const revocation_t& a, const revocation_t& b)
{
    if (!a.time)
        return b.time.has_value();
    return b.time && *a.time < *b.time;
}

}  // namespace

bool keeps_earlier_tokens(const revocation_t& revocation)
{
    if (!revocation.reason_code)
        return false;
    switch (*revocation.reason_code) {
    case 0:  // unspecified
    case 3:  // affiliationChanged
    case 4:  // superseded
    case 5:  // cessationOfOperation
        return true;
    default: return false;
    }
}

struct revocation_set_t::implementation_t {
    struct crl_t {
        crl_ptr crl;
        std::string source;
        X509* verified_root = nullptr;  // set when a trusted root issued it
    };

    // One CRL entry: the certificate with this serial under the CRL's issuer
    // is revoked.
    struct crl_entry_t {
        std::size_t crl;
        std::time_t time;
        long reason;  // CRLReason, or no_reason
    };

    std::vector<crl_t> crls;
    // (issuer name hash, serial) -> entry
    std::unordered_multimap<std::string, crl_entry_t> by_serial;
    // issuer name hash -> the CRLs that no trusted root issued: they count
    // only for a certificate whose issuer's key verifies them (find)
    std::unordered_multimap<unsigned long, std::size_t> unrooted_crls;
    // A million listed thumbprints must stay small: the file name is kept once.
    std::vector<std::string> list_sources;
    thumbprint_table_t by_thumbprint;

    // Whether a CRL verifies with an issuer's key, decided once per pair:
    // the same issuer comes back in file after file.
    mutable std::mutex mutex;
    mutable std::map<std::pair<std::size_t, thumbprint_t>, bool> verified_with;

    // A CRL read from a file, checked but not yet added: a file is added
    // whole or not at all.
    struct pending_crl_t {
        crl_ptr crl;
        X509* verified_root = nullptr;
    };

    static pending_crl_t check_crl(crl_ptr crl, const boost::filesystem::path& file, const std::vector<X509*>& roots)
    {
        pending_crl_t pending{std::move(crl), nullptr};
        X509_CRL* const handle = pending.crl.get();
        const X509_NAME* const issuer = X509_CRL_get_issuer(handle);
        for (X509* root : roots) {
            if (root == nullptr || X509_NAME_cmp(issuer, X509_get_subject_name(root)) != 0)
                continue;
            EVP_PKEY* const key = X509_get0_pubkey(root);
            if (key == nullptr || X509_CRL_verify(handle, key) != 1) {
                ERR_clear_error();
                throw list_error(file, "does not verify against its issuer, the trusted root");
            }
            pending.verified_root = root;
            break;
        }
        STACK_OF(X509_REVOKED)* const revoked = X509_CRL_get_REVOKED(handle);
        for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i) {
            const X509_REVOKED* const entry = sk_X509_REVOKED_value(revoked, i);
            std::string fault;
            if (!revocation_time_of(entry, fault))
                throw list_error(file, fault);
            // RFC 5280 5.3.3: from an entry with a certificateIssuer
            // extension on, the entries are the certificates of the issuer
            // it names, not of the CRL's issuer. Filed under the CRL's
            // issuer, a serial of another CA would revoke this CA's
            // certificate of the same serial; and a CRL counts here only
            // when the issuer of what it revokes signed it. Refused whole.
            if (X509_REVOKED_get_ext_by_NID(entry, NID_certificate_issuer, -1) >= 0)
                throw list_error(file, "is an indirect CRL: an entry names another certificate issuer (RFC 5280 "
                                       "5.3.3), and only a CRL of the issuer itself is taken");
        }
        return pending;
    }

    // One revocation file into the set (revocation_set_t::load).
    void load(file_reader_t& reader, const boost::filesystem::path& file, const std::vector<X509*>& roots);

    void add_crls(std::vector<pending_crl_t> pending, const boost::filesystem::path& file)
    {
        for (auto& item : pending) {
            const std::size_t index = crls.size();
            X509_CRL* const handle = item.crl.get();
            const unsigned long issuer = name_hash(X509_CRL_get_issuer(handle));
            crls.push_back(crl_t{std::move(item.crl), file.string(), item.verified_root});
            if (!item.verified_root)
                unrooted_crls.emplace(issuer, index);
            STACK_OF(X509_REVOKED)* const revoked = X509_CRL_get_REVOKED(handle);
            for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i) {
                const X509_REVOKED* const entry = sk_X509_REVOKED_value(revoked, i);
                std::string fault;
                const std::optional<std::time_t> time = revocation_time_of(entry, fault);
                const long reason = reason_of(entry);
                if (reason == remove_from_crl)
                    continue;
                by_serial.emplace(serial_key(issuer, X509_REVOKED_get0_serialNumber(entry)),
                                  crl_entry_t{index, time.value_or(0), reason});
            }
        }
    }

    // The CRL in DER that spans the whole file, if the file is one.
    static crl_ptr read_der_crl(file_reader_t& reader)
    {
        const std::optional<std::size_t> size = der_file_size(reader.peek(6));
        if (!size || *size > maximum_file_size)
            return nullptr;
        const std::string_view bytes = reader.peek(*size + 1);
        if (bytes.size() != *size)
            return nullptr;
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
        crl_ptr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(bytes.size())));
        ERR_clear_error();
        if (!crl || p != reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size())
            return nullptr;
        return crl;
    }

    // A PEM block's text, BEGIN and END lines included, as one CRL that
    // fills the whole block.
    static crl_ptr decode_pem_block(const std::string& block)
    {
        detail::bio_ptr bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
        unsigned char* der = nullptr;
        long length = 0;
        char* name = nullptr;
        char* header = nullptr;
        const bool read = bio && PEM_read_bio(bio.get(), &name, &header, &der, &length) == 1;
        detail::openssl_buffer_ptr der_owner(der);
        detail::openssl_buffer_ptr name_owner(reinterpret_cast<unsigned char*>(name));
        detail::openssl_buffer_ptr header_owner(reinterpret_cast<unsigned char*>(header));
        // A CRL has no PEM headers; they would ask for decryption.
        if (!read || header == nullptr || header[0] != '\0') {
            ERR_clear_error();
            return nullptr;
        }
        const unsigned char* p = der;
        crl_ptr crl(d2i_X509_CRL(nullptr, &p, length));
        ERR_clear_error();
        if (!crl || p != der + length)
            return nullptr;
        return crl;
    }

    // Whether a line of a CRL file is shaped like a line of a thumbprint
    // list: a thumbprint in its first field. `openssl crl -text` writes a
    // 32-byte key identifier as 32 colon-separated pairs alone on the line
    // after the Authority Key Identifier heading; that one is its own.
    static bool thumbprint_shaped(std::string_view line, std::string_view previous)
    {
        std::string_view fields[2];
        const std::size_t count = split_fields(line, fields);
        if (count == 0 || !parse_thumbprint(fields[0]))
            return false;
        const bool key_identifier =
            count == 1 && fields[0].size() == 95
            && trim_right(previous).find("X509v3 Authority Key Identifier:") != std::string_view::npos;
        return !key_identifier;
    }

    // A file of CRLs as PEM blocks, with around them only what `openssl crl
    // -text` writes: its headings at the start of a line, its indented
    // fields, blank lines. `first` is the line read already.
    static std::vector<pending_crl_t> read_pem_crls(file_reader_t& reader, std::string_view first,
                                                    std::size_t line_number, const boost::filesystem::path& file,
                                                    const std::vector<X509*>& roots)
    {
        std::vector<pending_crl_t> pending;
        std::string block;  // the PEM block being read; empty outside one
        std::string previous;
        --line_number;
        std::string_view raw = first;
        bool have = true;
        for (; have; have = reader.next_line(raw)) {
            ++line_number;
            if (std::memchr(raw.data(), '\0', raw.size()) != nullptr)
                throw list_error(file, "is neither a CRL (PEM or DER) nor a thumbprint list");
            const std::string_view line = trim_right(raw);
            if (thumbprint_shaped(line, previous))
                throw list_error(file, line_error(line_number, "a thumbprint in a file of CRLs; a revocation file "
                                                               "holds CRLs or thumbprints, not both"));
            previous.assign(line.data(), line.size());
            if (!block.empty()) {
                block.append(line.data(), line.size()).push_back('\n');
                if (line != pem_end)
                    continue;
                crl_ptr crl = decode_pem_block(block);
                if (!crl)
                    throw list_error(file, "holds a CRL that cannot be parsed");
                pending.push_back(check_crl(std::move(crl), file, roots));
                block.clear();
                continue;
            }
            if (line == pem_begin) {
                block.append(line.data(), line.size()).push_back('\n');
                continue;
            }
            if (line.empty() || is_space(line.front()) || is_crl_text_heading(line))
                continue;
            throw list_error(file, line_error(line_number, "neither a CRL in PEM nor the text `openssl crl -text` "
                                                           "writes around one"));
        }
        if (!block.empty() || pending.empty())
            throw list_error(file, "holds a CRL that cannot be parsed");
        return pending;
    }

    // A thumbprint list: the lines from `first` (if any), line number
    // `line_number`, on.
    void add_list(file_reader_t& reader, std::optional<std::string_view> first, std::size_t line_number,
                  const boost::filesystem::path& file)
    {
        const auto source = static_cast<std::uint32_t>(list_sources.size());
        list_sources.push_back(file.string());
        by_thumbprint.begin_list(source);
        // A line holds at least a thumbprint of 64 characters and a line
        // feed. Pages reserved and never written cost no memory.
        by_thumbprint.reserve(reader.size_hint() / 65 + 1);
        try {
            std::string_view line = first.value_or(std::string_view());
            for (bool have = first.has_value(); have; have = reader.next_line(line))
                parse_list_line(line, line_number++, file);
        } catch (...) {
            by_thumbprint.drop_appended();
            list_sources.pop_back();
            throw;
        }
        by_thumbprint.index_appended();
    }

    void parse_list_line(std::string_view line, std::size_t line_number, const boost::filesystem::path& file)
    {
        if (std::memchr(line.data(), '\0', line.size()) != nullptr)
            throw list_error(file, "is neither a CRL (PEM or DER) nor a thumbprint list");
        if (trim_right(line) == pem_begin)
            throw list_error(file, line_error(line_number, "a CRL in a thumbprint list; a revocation file holds "
                                                           "CRLs or thumbprints, not both"));
        const std::size_t hash = line.find('#');
        if (hash != std::string_view::npos)
            line = line.substr(0, hash);
        std::string_view fields[2];
        const std::size_t field_count = split_fields(line, fields);
        if (field_count == 0)
            return;
        const auto thumbprint = parse_thumbprint(fields[0]);
        if (!thumbprint)
            throw list_error(file, line_error(line_number, "not a SHA-256 thumbprint"));
        if (field_count > 2)
            throw list_error(file, line_error(line_number, "more than a thumbprint and a time"));
        std::int64_t time = thumbprint_table_t::for_ever;
        if (field_count == 2) {
            const auto parsed = parse_iso8601(fields[1]);
            if (!parsed)
                throw list_error(file, line_error(line_number, "not an ISO 8601 time"));
            time = static_cast<std::int64_t>(*parsed);
        }
        by_thumbprint.append(*thumbprint, time);
    }

    bool crl_applies(std::size_t index, X509* issuer, const thumbprint_t& issuer_thumbprint) const
    {
        const crl_t& entry = crls[index];
        if (entry.verified_root != nullptr)
            return X509_cmp(entry.verified_root, issuer) == 0;
        const auto key = std::make_pair(index, issuer_thumbprint);
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = verified_with.find(key);
        if (found != verified_with.end())
            return found->second;
        EVP_PKEY* const issuer_key = X509_get0_pubkey(issuer);
        const bool ok = issuer_key != nullptr && X509_CRL_verify(entry.crl.get(), issuer_key) == 1;
        ERR_clear_error();
        verified_with.emplace(key, ok);
        return ok;
    }

    revocation_t from_crl(const crl_entry_t& entry) const
    {
        return revocation_t{entry.time, reason_name(entry.reason), crls[entry.crl].source,
                            entry.reason == no_reason ? std::nullopt : std::optional<long>(entry.reason)};
    }
};

revocation_set_t::revocation_set_t() : implementation_(std::make_unique<implementation_t>()) {}
revocation_set_t::~revocation_set_t() = default;
revocation_set_t::revocation_set_t(revocation_set_t&&) noexcept = default;
revocation_set_t& revocation_set_t::operator=(revocation_set_t&&) noexcept = default;

bool revocation_set_t::empty() const { return implementation_->crls.empty() && implementation_->by_thumbprint.empty(); }

revocation_data_t read_revocation_file(const boost::filesystem::path& file)
{
    file_reader_t reader(file);
    return {file, std::string(reader.peek(std::numeric_limits<std::size_t>::max()))};
}

void revocation_set_t::load(const boost::filesystem::path& file, const std::vector<X509*>& roots)
{
    file_reader_t reader(file);
    implementation_->load(reader, file, roots);
}

void revocation_set_t::load(const revocation_data_t& data, const std::vector<X509*>& roots)
{
    file_reader_t reader(data.name, data.bytes);
    implementation_->load(reader, data.name, roots);
}

void revocation_set_t::implementation_t::load(file_reader_t& reader, const boost::filesystem::path& file,
                                              const std::vector<X509*>& roots)
{
    if (crl_ptr crl = implementation_t::read_der_crl(reader)) {
        std::vector<implementation_t::pending_crl_t> pending;
        pending.push_back(implementation_t::check_crl(std::move(crl), file, roots));
        add_crls(std::move(pending), file);
        return;
    }
    // Text: the first line that is not blank tells CRLs in PEM from a
    // thumbprint list, and the whole file must then be of that kind.
    std::string_view line;
    std::size_t line_number = 1;
    bool have = reader.next_line(line);
    for (; have && trim_right(line).empty(); have = reader.next_line(line))
        ++line_number;
    const std::string_view first = trim_right(line);
    if (have && (first == pem_begin || is_crl_text_heading(first))) {
        auto pending = implementation_t::read_pem_crls(reader, line, line_number, file, roots);
        add_crls(std::move(pending), file);
        return;
    }
    // An empty file, or one of blank lines, is an empty list.
    add_list(reader, have ? std::optional<std::string_view>(line) : std::nullopt, line_number, file);
}

std::optional<revocation_t> revocation_set_t::find(X509* certificate, X509* issuer,
                                                   std::vector<std::string>* unverified) const
{
    const implementation_t& self = *implementation_;
    std::optional<revocation_t> best;
    const auto consider = [&](revocation_t candidate) {
        if (!best || earlier(candidate, *best))
            best = std::move(candidate);
    };
    if (!self.by_thumbprint.empty()) {
        const std::vector<unsigned char> der = certificate_der(certificate);
        const auto look_up = [&](const std::vector<unsigned char>& bytes) {
            const std::optional<thumbprint_t> thumbprint =
                bytes.empty() ? std::nullopt : sha256_of(bytes.data(), bytes.size());
            if (!thumbprint)
                return;
            if (const auto found = self.by_thumbprint.find(*thumbprint)) {
                std::optional<std::time_t> time;
                if (found->first.time != thumbprint_table_t::for_ever)
                    time = static_cast<std::time_t>(found->first.time);
                consider(revocation_t{time, {}, self.list_sources[found->second], std::nullopt});
            }
        };
        if (der.empty())
            throw std::runtime_error("cannot encode a certificate");
        look_up(der);
        // The same certificate with the other form of its ECDSA signature.
        if (issuer != nullptr)
            look_up(with_mirrored_signature(der, certificate, issuer));
    }
    const X509_NAME* const issuer_name = X509_get_issuer_name(certificate);
    if (!self.crls.empty() && issuer != nullptr && X509_NAME_cmp(issuer_name, X509_get_subject_name(issuer)) == 0) {
        const unsigned long hash = name_hash(issuer_name);
        const std::optional<thumbprint_t> issuer_sha256 = certificate_sha256(issuer);
        if (!issuer_sha256)
            throw std::runtime_error("cannot digest a certificate");
        const thumbprint_t& issuer_thumbprint = *issuer_sha256;
        const auto same_issuer = [&](std::size_t crl) {
            return X509_NAME_cmp(X509_CRL_get_issuer(self.crls[crl].crl.get()), issuer_name) == 0;
        };
        if (unverified != nullptr) {
            std::vector<std::size_t> refused;
            const auto range = self.unrooted_crls.equal_range(hash);
            for (auto it = range.first; it != range.second; ++it)
                if (same_issuer(it->second) && !self.crl_applies(it->second, issuer, issuer_thumbprint))
                    refused.push_back(it->second);
            // In the order the files were given, each file once.
            std::sort(refused.begin(), refused.end());
            for (const std::size_t crl : refused) {
                const std::string& source = self.crls[crl].source;
                if (std::find(unverified->begin(), unverified->end(), source) == unverified->end())
                    unverified->push_back(source);
            }
        }
        const auto range = self.by_serial.equal_range(serial_key(hash, X509_get0_serialNumber(certificate)));
        for (auto it = range.first; it != range.second; ++it)
            if (same_issuer(it->second.crl) && self.crl_applies(it->second.crl, issuer, issuer_thumbprint))
                consider(self.from_crl(it->second));
    }
    return best;
}

}  // namespace core::crypto::openssl
