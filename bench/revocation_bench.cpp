// revocation_bench: what revoked licences cost a scan.
//
//   revocation_bench [--dir DIR] [COUNT]
//
// Writes a thumbprint list of COUNT entries (default a million; every other
// one with a revocation time), times loading it and measures the growth of
// the peak resident memory it causes, then times look-ups of a certificate
// that is not listed and of one that is, as the analyzer makes for the User
// and the SPV of each file. The yardstick for a million entries: under 0.5 s
// of processor time and under 64 MiB of extra resident memory (the exit
// status is 1 when either is missed). A look-up should take a few
// microseconds: two SHA-256 of the certificate (as encoded, and with the
// other form of its ECDSA signature) and two hash-set probes.

#include "core/crypto/openssl/digest.hpp"
#include "core/crypto/openssl/handles.hpp"
#include "core/crypto/openssl/revocation.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include <sys/resource.h>
#include <time.h>

namespace {

namespace fs = boost::filesystem;
namespace ssl = core::crypto::openssl;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Processor time of this process: on a shared machine the wall clock also
// counts the time others ran.
double processor_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The peak resident memory of this process so far, in KiB.
long peak_rss_kib()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A self-signed EC certificate: all a look-up needs is its DER.
core::crypto::openssl::detail::x509_ptr make_certificate(long serial)
{
    core::crypto::openssl::detail::evp_pkey_ptr key(EVP_EC_gen("P-256"));
    core::crypto::openssl::detail::x509_ptr certificate(X509_new());
    if (!key || !certificate)
        throw std::runtime_error("cannot make a certificate");
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    X509_set_issuer_name(certificate.get(), name);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400);
    X509_set_pubkey(certificate.get(), key.get());
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0)
        throw std::runtime_error("cannot sign a certificate");
    return certificate;
}

std::string hex_thumbprint(X509* certificate)
{
    const auto digest = core::crypto::openssl::certificate_sha256(certificate);
    if (!digest)
        throw std::runtime_error("cannot digest a certificate");
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : *digest) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        fs::path directory = fs::temp_directory_path();
        std::size_t count = 1000000;
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--help" || arg == "-h") {
                std::printf("usage: revocation_bench [--dir DIR] [COUNT]\n");
                return 0;
            }
            if (arg == "--dir" && i + 1 < argc)
                directory = argv[++i];
            else
                count = std::stoul(arg);
        }
        const auto listed = make_certificate(1);
        const auto unlisted = make_certificate(2);

        const fs::path list = directory / fs::unique_path("revoked-%%%%-%%%%.txt");
        {
            std::ofstream out(list.string());
            out << "# revocation_bench\n" << hex_thumbprint(listed.get()) << "\n";
            std::mt19937_64 random(42);
            static const char digits[] = "0123456789abcdef";
            std::string line(64, '0');
            for (std::size_t i = 1; i < count; ++i) {
                for (char& c : line)
                    c = digits[random() & 15];
                out << line << (i % 2 ? " 2026-06-01T12:00:00Z\n" : "\n");
            }
        }

        ssl::revocation_set_t set;
        double load_average[3] = {0, 0, 0};
        getloadavg(load_average, 3);
        std::printf("load average: %.2f %.2f %.2f\n", load_average[0], load_average[1], load_average[2]);
        const long rss_before = peak_rss_kib();
        auto start = clock_type::now();
        const double cpu_start = processor_seconds();
        set.load(list, {});
        const double load = seconds_since(start);
        const double cpu = processor_seconds() - cpu_start;
        const double rss_growth = static_cast<double>(peak_rss_kib() - rss_before) / 1024.0;
        fs::remove(list);
        std::printf("load %zu thumbprints: %.3f s (%.3f s processor time; yardstick 0.5 s)\n", count, load, cpu);
        std::printf("peak resident memory: +%.1f MiB (yardstick 64 MiB)\n", rss_growth);

        constexpr int lookups = 200000;
        for (const auto& [what, certificate] :
             {std::pair{"not listed", unlisted.get()}, std::pair{"listed", listed.get()}}) {
            int found = 0;
            start = clock_type::now();
            const double lookup_cpu_start = processor_seconds();
            for (int i = 0; i < lookups; ++i)
                found += set.find(certificate, certificate).has_value() ? 1 : 0;
            const double elapsed = seconds_since(start);
            const double lookup_cpu = processor_seconds() - lookup_cpu_start;
            std::printf("look-up, %s: %.3f us each (%.3f us processor time; %d found)\n", what, elapsed / lookups * 1e6,
                        lookup_cpu / lookups * 1e6, found);
        }
        return cpu < 0.5 && rss_growth < 64.0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: %s\n", e.what());
        return 2;
    }
}
