// SPDX-License-Identifier: Apache-2.0
#include "core/crypto/openssl/revocation.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "core/crypto/openssl/chain_cache.hpp"
#include "core/crypto/openssl/handles.hpp"


namespace core::crypto::openssl {

namespace {

using thumbprint_t = std::array<unsigned char, 32>;

// Listed thumbprints, kept flat: a million of them are loaded at start-up
// and probed twice per file, so there is no allocation per entry and a probe
// touches two cache lines at most. The entries sit in one vector in the
// order of the lists; an open-addressing table (linear probing, a power of
// two in size, at most half full) holds 64-bit slots: the high half of the
// key's hash above 1 + the entry's index, 0 for an empty slot. The hash in
// the slot spares most probes a look at the entry itself.
//
// Entries are appended first and indexed afterwards, in one pass that
// prefetches the slots ahead of itself: placing a million random keys is
// otherwise a million cache misses in a row.
class thumbprint_table_t {
public:
    struct entry_t {
        thumbprint_t thumbprint;
        std::int64_t time;     // for_ever when listed without a time
        std::uint32_t source;  // index into the list file names
    };
    static constexpr std::int64_t for_ever = std::numeric_limits<std::int64_t>::min();

    bool empty() const { return indexed_ == 0; }

    void reserve(std::size_t count) { entries_.reserve(entries_.size() + count); }

    // Staged: not found before index_appended().
    void append(const thumbprint_t& thumbprint, std::int64_t time, std::uint32_t source)
    {
        if (entries_.size() >= maximum_entries)
            throw std::length_error("too many listed thumbprints");
        entries_.push_back(entry_t{thumbprint, time, source});
    }

    // Forgets the entries appended since the last index_appended(), after a
    // list turned out malformed.
    void drop_appended() { entries_.resize(indexed_); }

    // Makes the appended entries findable. A thumbprint listed twice keeps
    // its earlier revocation (for ever being the earliest of all); the later
    // entry stays behind, unreferenced.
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

    const entry_t* find(const thumbprint_t& thumbprint) const
    {
        if (slots_.empty())
            return nullptr;
        const std::uint64_t h = hash(thumbprint);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = static_cast<std::size_t>(h) & mask;; at = (at + 1) & mask) {
            const std::uint64_t slot = slots_[at];
            if (slot == 0)
                return nullptr;
            if ((slot >> 32) == (h >> 32)) {
                const entry_t& entry = entries_[(slot & 0xffffffffu) - 1];
                if (entry.thumbprint == thumbprint)
                    return &entry;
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

    void place(std::size_t first, std::size_t last)
    {
        constexpr std::size_t ahead = 16;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = first; i < last; ++i) {
            if (last - i > ahead)
                __builtin_prefetch(&slots_[static_cast<std::size_t>(hash(entries_[i + ahead].thumbprint)) & mask], 1);
            entry_t& entry = entries_[i];
            const std::uint64_t h = hash(entry.thumbprint);
            for (std::size_t at = static_cast<std::size_t>(h) & mask;; at = (at + 1) & mask) {
                std::uint64_t& slot = slots_[at];
                if (slot == 0) {
                    slot = (h & 0xffffffff00000000ull) | static_cast<std::uint64_t>(i + 1);
                    break;
                }
                if ((slot >> 32) != (h >> 32))
                    continue;
                entry_t& known = entries_[(slot & 0xffffffffu) - 1];
                if (&known == &entry || known.thumbprint != entry.thumbprint)
                    continue;
                if (entry.time < known.time) {
                    known.time = entry.time;
                    known.source = entry.source;
                }
                break;
            }
        }
    }

    std::vector<entry_t> entries_;
    std::size_t indexed_ = 0;
    std::vector<std::uint64_t> slots_;
};

// The SHA-256 of a certificate's DER. X509_digest would look the digest up
// by name in the provider store on every call, under a lock that all the
// scan's threads share; the digest is fetched once here.
bool certificate_thumbprint(X509* certificate, thumbprint_t& out)
{
    const EVP_MD* const sha256 = sha256_md();
    if (sha256 == nullptr)
        return false;
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    if (length <= 0)
        return false;
    detail::openssl_buffer_ptr owner(der);
    unsigned int digest_length = 0;
    return EVP_Digest(der, static_cast<std::size_t>(length), out.data(), &digest_length, sha256, nullptr) == 1
           && digest_length == out.size();
}

using crl_ptr = detail::x509_crl_ptr;

// Larger files are not revocation lists anyone keeps; a million thumbprints
// with times take under 100 MiB.
constexpr std::uintmax_t maximum_file_size = 1ull << 30;

std::runtime_error list_error(const boost::filesystem::path& file, const std::string& what)
{
    return std::runtime_error("Revocation list \"" + file.string() + "\" " + what);
}

std::string der_of(const X509_NAME* name)
{
    unsigned char* out = nullptr;
    const int length = i2d_X509_NAME(name, &out);
    if (length <= 0)
        return {};
    detail::openssl_buffer_ptr owner(out);
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
}

std::string serial_key(const X509_NAME* issuer, const ASN1_INTEGER* serial)
{
    // Issuer name DER, then the serial's sign and magnitude.
    std::string key = der_of(issuer);
    key += static_cast<char>(ASN1_STRING_type(serial) == V_ASN1_NEG_INTEGER ? 1 : 0);
    key.append(reinterpret_cast<const char*>(ASN1_STRING_get0_data(serial)),
               static_cast<std::size_t>(ASN1_STRING_length(serial)));
    return key;
}

std::optional<std::time_t> to_time(const ASN1_TIME* time)
{
    std::tm tm{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1)
        return std::nullopt;
    return timegm(&tm);
}

std::string reason_of(const X509_REVOKED* entry)
{
    int critical = 0;
    detail::asn1_enumerated_ptr code(
        static_cast<ASN1_ENUMERATED*>(X509_REVOKED_get_ext_d2i(entry, NID_crl_reason, &critical, nullptr)));
    if (!code)
        return {};
    // RFC 5280 section 5.3.1 CRLReason.
    static const char* const names[] = {"unspecified", "keyCompromise", "cACompromise", "affiliationChanged",
                                        "superseded", "cessationOfOperation", "certificateHold", "",
                                        "removeFromCRL", "privilegeWithdrawn", "aACompromise"};
    const long value = ASN1_ENUMERATED_get(code.get());
    if (value < 0 || value >= static_cast<long>(std::size(names)) || names[value][0] == '\0')
        return "unknown (" + std::to_string(value) + ")";
    return names[value];
}

bool earlier(const revocation_t& a, const revocation_t& b)
{
    if (!a.time)
        return b.time.has_value();
    return b.time && *a.time < *b.time;
}

// The value of each hex digit, 0xff for any other byte.
struct hex_digits_t {
    unsigned char value[256];
    constexpr hex_digits_t() : value{}
    {
        for (int c = 0; c < 256; ++c)
            value[c] = 0xff;
        for (int c = 0; c < 10; ++c)
            value['0' + c] = static_cast<unsigned char>(c);
        for (int c = 0; c < 6; ++c) {
            value['a' + c] = static_cast<unsigned char>(10 + c);
            value['A' + c] = static_cast<unsigned char>(10 + c);
        }
    }
};
constexpr hex_digits_t hex_digits;

// 64 hex digits, or 32 colon-separated pairs as `openssl x509 -fingerprint` prints them.
std::optional<thumbprint_t> parse_thumbprint(std::string_view text)
{
    const bool paired = text.size() == 95;
    if (!paired && text.size() != 64)
        return std::nullopt;
    const std::size_t stride = paired ? 3 : 2;
    thumbprint_t out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::size_t at = i * stride;
        if (paired && i + 1 < out.size() && text[at + 2] != ':')
            return std::nullopt;
        const unsigned high = hex_digits.value[static_cast<unsigned char>(text[at])];
        const unsigned low = hex_digits.value[static_cast<unsigned char>(text[at + 1])];
        if ((high | low) > 15)
            return std::nullopt;
        out[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return out;
}

bool read_number(std::string_view text, std::size_t& at, std::size_t digits, int& value)
{
    if (text.size() - at < digits)
        return false;
    value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const char c = text[at + i];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    at += digits;
    return true;
}

bool expect(std::string_view text, std::size_t& at, char c)
{
    if (at >= text.size() || text[at] != c)
        return false;
    ++at;
    return true;
}

// A revocation file's bytes, read in one go. A regular file is read straight
// into a buffer of its size; it is not mapped, since a file cut short while
// mapped would end the process with SIGBUS. Anything else (a pipe, a process
// substitution) is read in chunks.
class file_bytes_t {
public:
    explicit file_bytes_t(const boost::filesystem::path& file)
    {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            throw list_error(file, "cannot be read");
        struct closer_t {
            int fd;
            ~closer_t() { ::close(fd); }
        } closer{fd};
        struct stat status {};
        if (::fstat(fd, &status) != 0)
            throw list_error(file, "cannot be read");
        std::size_t chunk = std::size_t{1} << 16;
        if (S_ISREG(status.st_mode)) {
            if (static_cast<std::uintmax_t>(status.st_size) > maximum_file_size)
                throw list_error(file, "is larger than 1 GiB");
            // One read for the whole file, and one more to see its end.
            chunk = std::max(chunk, static_cast<std::size_t>(status.st_size) + 1);
        }
        std::size_t size = 0;
        for (;;) {
            if (bytes_.size() < size + chunk)
                bytes_.resize(size + chunk);
            const ssize_t got = ::read(fd, bytes_.data() + size, chunk);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                throw list_error(file, "cannot be read");
            if (got == 0)
                break;
            size += static_cast<std::size_t>(got);
            if (size > maximum_file_size)
                throw list_error(file, "is larger than 1 GiB");
            chunk = std::size_t{1} << 16;
        }
        bytes_.resize(size);
    }

    std::string_view bytes() const { return bytes_; }

private:
    std::string bytes_;
};

} // namespace

std::optional<std::time_t> parse_iso8601(std::string_view text)
{
    std::size_t at = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!read_number(text, at, 4, year) || !expect(text, at, '-') || !read_number(text, at, 2, month)
        || !expect(text, at, '-') || !read_number(text, at, 2, day))
        return std::nullopt;
    long offset = 0;
    if (at < text.size()) {
        if (!expect(text, at, 'T') || !read_number(text, at, 2, hour) || !expect(text, at, ':')
            || !read_number(text, at, 2, minute) || !expect(text, at, ':') || !read_number(text, at, 2, second))
            return std::nullopt;
        if (at < text.size() && text[at] == '.') {
            ++at;
            const std::size_t start = at;
            while (at < text.size() && text[at] >= '0' && text[at] <= '9')
                ++at;
            if (at == start)
                return std::nullopt;
        }
        if (at < text.size() && text[at] == 'Z') {
            ++at;
        } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
            const long sign = text[at] == '-' ? -1 : 1;
            ++at;
            int oh = 0, om = 0;
            if (!read_number(text, at, 2, oh) || !expect(text, at, ':') || !read_number(text, at, 2, om)
                || oh > 23 || om > 59)
                return std::nullopt;
            offset = sign * (oh * 3600L + om * 60L);
        } else {
            return std::nullopt;  // a time without a zone is ambiguous
        }
    }
    if (at != text.size())
        return std::nullopt;
    static const int days_in_month[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1 || day > days_in_month[month - 1] || hour > 23 || minute > 59
        || second > 60)
        return std::nullopt;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month == 2 && day == 29 && !leap)
        return std::nullopt;
    // Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
    // days_from_civil); timegm would take the time-zone lock on every line
    // of a list with a million times.
    const long y = month <= 2 ? year - 1 : year;
    const long era = y / 400;
    const long year_of_era = y - era * 400;
    const long day_of_year = (153L * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const long day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    const long days = era * 146097 + day_of_era - 719468;
    return static_cast<std::time_t>(days * 86400L + hour * 3600L + minute * 60L + second) - offset;
}

struct revocation_set_t::implementation_t {
    struct crl_t {
        crl_ptr crl;
        std::string source;
        X509* verified_root = nullptr;  // set when a trusted root issued it
    };

    std::vector<crl_t> crls;
    // (issuer name, serial) -> (CRL index, revocation)
    std::unordered_multimap<std::string, std::pair<std::size_t, revocation_t>> by_serial;
    // A million listed thumbprints must stay small: the file name is kept once.
    std::vector<std::string> list_sources;
    thumbprint_table_t by_thumbprint;

    // Whether a CRL verifies with an issuer's key, decided once per pair:
    // the same SPV comes back in file after file.
    mutable std::mutex mutex;
    mutable std::map<std::pair<std::size_t, std::string>, bool> verified_with;

    void add_crl(crl_ptr crl, const boost::filesystem::path& file, const std::vector<X509*>& roots)
    {
        crl_t entry{std::move(crl), file.string(), nullptr};
        X509_CRL* const handle = entry.crl.get();
        const X509_NAME* const issuer = X509_CRL_get_issuer(handle);
        for (X509* root : roots) {
            if (root == nullptr || X509_NAME_cmp(issuer, X509_get_subject_name(root)) != 0)
                continue;
            EVP_PKEY* const key = X509_get0_pubkey(root);
            if (key == nullptr || X509_CRL_verify(handle, key) != 1)
                throw list_error(file, "does not verify against its issuer, the trusted root");
            entry.verified_root = root;
            break;
        }
        const std::size_t index = crls.size();
        STACK_OF(X509_REVOKED)* const revoked = X509_CRL_get_REVOKED(handle);
        for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i) {
            const X509_REVOKED* const item = sk_X509_REVOKED_value(revoked, i);
            revocation_t revocation;
            revocation.time = to_time(X509_REVOKED_get0_revocationDate(item));
            if (!revocation.time)
                throw list_error(file, "holds an entry without a readable revocation date");
            revocation.reason = reason_of(item);
            revocation.source = entry.source;
            by_serial.emplace(serial_key(issuer, X509_REVOKED_get0_serialNumber(item)),
                              std::make_pair(index, std::move(revocation)));
        }
        crls.push_back(std::move(entry));
    }

    void add_list(std::string_view text, const boost::filesystem::path& file)
    {
        const auto source = static_cast<std::uint32_t>(list_sources.size());
        list_sources.push_back(file.string());
        // A line holds at least a thumbprint of 64 characters and a line feed.
        by_thumbprint.reserve(text.size() / 65 + 1);
        try {
            parse_list(text, file, source);
        } catch (...) {
            by_thumbprint.drop_appended();
            list_sources.pop_back();
            throw;
        }
        by_thumbprint.index_appended();
    }

    void parse_list(std::string_view text, const boost::filesystem::path& file, std::uint32_t source)
    {
        const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
        std::size_t line_number = 0;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string_view::npos)
                end = text.size();
            ++line_number;
            std::string_view line = text.substr(start, end - start);
            start = end + 1;
            const std::size_t hash = line.find('#');
            if (hash != std::string_view::npos)
                line = line.substr(0, hash);
            std::string_view fields[3];
            std::size_t field_count = 0;
            std::size_t at = 0;
            while (at < line.size()) {
                while (at < line.size() && is_space(line[at]))
                    ++at;
                const std::size_t from = at;
                while (at < line.size() && !is_space(line[at]))
                    ++at;
                if (at > from) {
                    if (field_count < std::size(fields))
                        fields[field_count] = line.substr(from, at - from);
                    ++field_count;
                }
            }
            if (field_count == 0)
                continue;
            const auto where = [&] { return "line " + std::to_string(line_number) + ": "; };
            const auto thumbprint = parse_thumbprint(fields[0]);
            if (!thumbprint)
                throw list_error(file, where() + "not a SHA-256 thumbprint");
            if (field_count > 2)
                throw list_error(file, where() + "more than a thumbprint and a time");
            std::int64_t time = thumbprint_table_t::for_ever;
            if (field_count == 2) {
                const auto parsed = parse_iso8601(fields[1]);
                if (!parsed)
                    throw list_error(file, where() + "not an ISO 8601 time");
                time = static_cast<std::int64_t>(*parsed);
            }
            by_thumbprint.append(*thumbprint, time, source);
        }
    }

    bool crl_applies(std::size_t index, X509* issuer) const
    {
        const crl_t& entry = crls[index];
        if (entry.verified_root != nullptr)
            return X509_cmp(entry.verified_root, issuer) == 0;
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (X509_digest(issuer, EVP_sha256(), digest, &length) != 1)
            return false;
        const auto key = std::make_pair(index, std::string(reinterpret_cast<char*>(digest), length));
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
};

revocation_set_t::revocation_set_t() : implementation_(std::make_unique<implementation_t>()) {}
revocation_set_t::~revocation_set_t() = default;
revocation_set_t::revocation_set_t(revocation_set_t&&) noexcept = default;
revocation_set_t& revocation_set_t::operator=(revocation_set_t&&) noexcept = default;

bool revocation_set_t::empty() const
{
    return implementation_->crls.empty() && implementation_->by_thumbprint.empty();
}

void revocation_set_t::load(const boost::filesystem::path& file, const std::vector<X509*>& roots)
{
    const file_bytes_t content(file);
    const std::string_view bytes = content.bytes();

    if (bytes.find("-----BEGIN X509 CRL-----") != std::string_view::npos) {
        detail::bio_ptr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
        int count = 0;
        for (;;) {
            crl_ptr crl(PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr));
            if (!crl)
                break;
            implementation_->add_crl(std::move(crl), file, roots);
            ++count;
        }
        // The loop ends at the end of the PEM data or at a block that does not parse.
        const unsigned long error = ERR_peek_last_error();
        ERR_clear_error();
        if (count == 0 || (error != 0 && ERR_GET_REASON(error) != PEM_R_NO_START_LINE))
            throw list_error(file, "holds a CRL that cannot be parsed");
        return;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    // A DER CRL starts with a SEQUENCE tag, 0x30; so does a list whose first
    // thumbprint starts with the digit "0". Only a whole CRL counts as one.
    if (!bytes.empty() && static_cast<unsigned char>(bytes[0]) == 0x30) {
        crl_ptr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(bytes.size())));
        ERR_clear_error();
        if (crl && p == reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size()) {
            implementation_->add_crl(std::move(crl), file, roots);
            return;
        }
    }
    if (bytes.find('\0') != std::string_view::npos)
        throw list_error(file, "is neither a CRL (PEM or DER) nor a thumbprint list");
    implementation_->add_list(bytes, file);
}

namespace {

std::shared_ptr<const revocation_set_t>& installed()
{
    static std::shared_ptr<const revocation_set_t> revocations;
    return revocations;
}

std::mutex& installed_mutex()
{
    static std::mutex mutex;
    return mutex;
}

}  // namespace

void install_revocations(std::shared_ptr<const revocation_set_t> revocations)
{
    std::lock_guard<std::mutex> lock(installed_mutex());
    installed() = std::move(revocations);
}

std::shared_ptr<const revocation_set_t> installed_revocations()
{
    std::lock_guard<std::mutex> lock(installed_mutex());
    return installed();
}

std::optional<revocation_t> revocation_set_t::find(X509* certificate, X509* issuer) const
{
    const implementation_t& self = *implementation_;
    std::optional<revocation_t> best;
    const auto consider = [&](const revocation_t& candidate) {
        if (!best || earlier(candidate, *best))
            best = candidate;
    };
    if (!self.by_thumbprint.empty()) {
        thumbprint_t thumbprint{};
        if (certificate_thumbprint(certificate, thumbprint)) {
            if (const auto* found = self.by_thumbprint.find(thumbprint)) {
                std::optional<std::time_t> time;
                if (found->time != thumbprint_table_t::for_ever)
                    time = static_cast<std::time_t>(found->time);
                consider(revocation_t{time, {}, self.list_sources[found->source]});
            }
        }
    }
    if (!self.by_serial.empty() && issuer != nullptr
        && X509_NAME_cmp(X509_get_issuer_name(certificate), X509_get_subject_name(issuer)) == 0) {
        const auto range = self.by_serial.equal_range(
            serial_key(X509_get_issuer_name(certificate), X509_get0_serialNumber(certificate)));
        for (auto it = range.first; it != range.second; ++it)
            if (self.crl_applies(it->second.first, issuer))
                consider(it->second.second);
    }
    return best;
}

}  // namespace core::crypto::openssl
