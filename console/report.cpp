#include "console/report.hpp"

namespace console {

namespace {

const char* key_type(public_key_kind kind)
{
    switch (kind) {
    case public_key_kind::dsa: return "DSA";
    case public_key_kind::ec: return "EC";
    case public_key_kind::rsa: break;
    }
    return "RSA";
}

}  // namespace

report_t::report_t(const boost::filesystem::path& path)
    : file(path, "report file"),
      writer(file.stream()),
      root(writer, "entries")
{
    root.start();
}

std::unique_ptr<report_t> open_report(const boost::filesystem::path& path) { return std::make_unique<report_t>(path); }

void close_report(std::unique_ptr<report_t>& report)
{
    if (!report)
        return;
    report->root.end();
    report->file.commit();
    report.reset();
}

void write_packer_info(xml_writer_t& writer, const packer_info_t& packer)
{
    xml_element_t element(writer, "packerInfo");
    element.start();
    writer.write_text_element("id", packer.id);
    writer.write_text_element("name", packer.name);
    writer.write_text_element("versionMajor", packer.version_major);
    writer.write_text_element("versionMinor", packer.version_minor);
    writer.write_text_element("versionBuild", packer.version_build);
    writer.write_text_element("reserved", packer.reserved);
    element.end();
}

void write_certificate(xml_writer_t& writer, const std::string& label, const certificate_info_t& certificate)
{
    xml_element_t element(writer, "certificate");
    element.start();
    element.attribute("type", label);
    writer.write_text_element("expired", bool_word(certificate.expired));
    writer.write_text_element("version", certificate.version);
    writer.write_text_element("validFrom", certificate.valid_from);
    writer.write_text_element("validTo", certificate.valid_to);
    writer.write_text_element("subject", certificate.subject);
    writer.write_text_element("issuer", certificate.issuer);
    writer.write_text_element("serialNumber", certificate.serial_number);
    writer.write_text_element("signatureAlgorithm", certificate.signature_algorithm);
    writer.write_text_element("signature", certificate.signature);
    writer.write_text_element("thumbprintAlgorithm", certificate.thumbprint_algorithm);
    writer.write_text_element("thumbprint", certificate.thumbprint);
    {
        const auto& key = certificate.public_key;
        xml_element_t public_key(writer, "publicKey");
        public_key.start();
        public_key.attribute("type", key_type(key.kind));
        switch (key.kind) {
        case public_key_kind::rsa:
            writer.write_text_element("exponent", key.exponent);
            writer.write_text_element("modulus", key.modulus);
            break;
        case public_key_kind::dsa:
            writer.write_text_element("prime", key.prime);
            writer.write_text_element("subprime", key.subprime);
            writer.write_text_element("generator", key.generator);
            break;
        case public_key_kind::ec: break;
        }
        writer.write_text_element("publicKey", key.key);
        public_key.end();
    }
    {
        xml_element_t extensions(writer, "extensions");
        extensions.start();
        for (const auto& extension : certificate.extensions) {
            xml_element_t item(writer, "extension");
            item.start();
            writer.write_text_element("name", extension.name);
            writer.write_text_element("critical", bool_word(extension.critical));
            writer.write_text_element("value", extension.value);
            item.end();
        }
        extensions.end();
    }
    element.end();
}

void write_entry(report_t& report, const entry_t& entry, const boost::filesystem::path& path)
{
    auto& writer = report.writer;
    xml_element_t element(writer, "entry");
    element.start();
    writer.write_text_element("path", path.string());
    writer.write_text_element("validPE", bool_word(entry.valid_pe));
    if (entry.valid_pe && entry.has_taggant) {
        const auto& taggant = entry.taggant;
        xml_element_t taggant_element(writer, "taggant");
        taggant_element.start();
        writer.write_text_element("valid", bool_word(taggant.valid));
        writer.write_text_element("fullHashValid", bool_word(taggant.full_hash_valid));
        writer.write_text_element("signersValid", bool_word(taggant.signers_valid));
        if (taggant.has_timestamp) {
            xml_element_t timestamp(writer, "timestamp");
            timestamp.start();
            writer.write_text_element("valid", bool_word(taggant.timestamp_valid));
            writer.write_text_element("value", taggant.timestamp);
            timestamp.end();
        }
        if (taggant.has_hash_map)
            writer.write_text_element("hashMapValid", bool_word(taggant.hash_map_valid));
        write_packer_info(writer, taggant.packer);
        {
            xml_element_t certificates(writer, "certificates");
            certificates.start();
            if (!taggant.validation_error.empty())
                writer.write_text_element("validationError", taggant.validation_error);
            write_certificate(writer, "SPV", taggant.spv);
            write_certificate(writer, "User", taggant.user);
            certificates.end();
        }
        taggant_element.end();
    }
    element.end();
    // A full disk shows here, as soon as the buffer is written out.
    report.file.check();
}

}  // namespace console
