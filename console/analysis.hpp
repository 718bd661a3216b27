#pragma once
// The per-file pipeline: one path in, one filled entry_t out.

#include <cstddef>

#include <boost/filesystem/path.hpp>

#include "console/records.hpp"
#include "console/text.hpp"
#include "core/iostreams/device.hpp"

namespace core::crypto::openssl {
class x509_t;
}

namespace console {

// Throws when the file cannot be opened or read (the byte source's error).
// Every fault of the file itself becomes a verdict; a certificate whose
// details cannot be read ends the analysis of this file with a message in
// entry.warnings, its record left empty. Prints nothing. With `sha256` the
// entry also gets the whole file's SHA-256, at the cost of one more read.
void analyze_file(entry_t& entry, const boost::filesystem::path& path, bool sha256 = false);
// The same for the file `name` in the open directory `directory`, so that a
// file deeper than a path can reach is still opened; `path` is the name the
// errors show.
void analyze_file(entry_t& entry, int directory, const boost::filesystem::path& name,
                  const boost::filesystem::path& path, bool sha256 = false);

// The same over bytes already in memory (not copied: they must outlive the
// call) and over any byte device. No file is opened, so every fault of the
// bytes becomes a verdict or a warning in the entry.
void analyze_memory(entry_t& entry, const void* data, std::size_t size, bool sha256 = false);
void analyze_device(entry_t& entry, core::iostreams::callback_device_source_t device, bool sha256 = false);

// Copies the certificate's details into the record; every accessor's failure
// propagates and leaves the record unchanged.
void fill_certificate_info(certificate_info_t& target, const core::crypto::openssl::x509_t& certificate);

}  // namespace console
