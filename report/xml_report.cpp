/*
 * Lays out analysis records as nested XML elements on an xml_writer_t. The report object opens the
 * root element when it is built, and each record then passes through write_entry(), which calls
 * write_packer_info() and write_certificate() for the taggant's parts. What they share is the
 * writer's stack of open elements: a text element goes into the innermost open one, so every
 * element must be started before its content and ended after it, inner before outer. Text is
 * escaped by the writer, so values are handed over as they are.
 */
#include "report/xml_report.hpp"

namespace report {

namespace {

// RSA leaves the switch and shares the final return, which also serves a value that matches no
// case. Without a default label, a compiler can warn when a new kind is not handled.
const char* key_type(core::analysis::public_key_kind kind)
{
    switch (kind) {
    case core::analysis::public_key_kind::dsa: return "DSA";
    case core::analysis::public_key_kind::ec: return "EC";
    case core::analysis::public_key_kind::rsa: break;
    }
    return "RSA";
}

}  // namespace

// writer_ must be built before root_, which refers to it. Its constructor writes the XML
// declaration, so that stands ahead of the root's start tag.
xml_report_t::xml_report_t(std::ostream& out) : writer_(out), root_(writer_, "entries") { root_.start(); }

void xml_report_t::write_entry(const core::analysis::file_report_t& entry, const boost::filesystem::path& path)
{
    // The qualification is needed: inside the class, the member of the same name hides the free
    // function.
    report::write_entry(writer_, entry, path);
}

void write_packer_info(xml_writer_t& writer, const core::analysis::packer_info_t& packer)
{
    xml_element_t element(writer, "packerInfo");
    // Puts the element on the writer's stack; without this the text elements below would land in
    // the parent.
    element.start();
    writer.write_text_element("id", packer.id);
    writer.write_text_element("name", packer.name);
    writer.write_text_element("versionMajor", packer.version_major);
    writer.write_text_element("versionMinor", packer.version_minor);
    writer.write_text_element("versionBuild", packer.version_build);
    writer.write_text_element("reserved", packer.reserved);
    element.end();
}

void write_certificate(xml_writer_t& writer, const std::string& label,
                       const core::analysis::certificate_info_t& certificate)
{
    xml_element_t element(writer, "certificate");
    element.start();
    // Must come before the first child, because that child closes the start tag with '>' and an
    // attribute written later would end up in the content.
    element.attribute("type", label);
    writer.write_text_element("expired", core::analysis::bool_word(certificate.expired));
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
        // The block ends the key's element before the extensions begin, which makes the two
        // siblings. The destructor calls end() again, but that does nothing once the element is
        // off the stack.
        xml_element_t public_key(writer, "publicKey");
        public_key.start();
        public_key.attribute("type", key_type(key.kind));
        // Only the numbers belonging to the kind of key are written. An EC key has none here and
        // is described by its type and the key element alone.
        switch (key.kind) {
        case core::analysis::public_key_kind::rsa:
            writer.write_text_element("exponent", key.exponent);
            writer.write_text_element("modulus", key.modulus);
            break;
        case core::analysis::public_key_kind::dsa:
            writer.write_text_element("prime", key.prime);
            writer.write_text_element("subprime", key.subprime);
            writer.write_text_element("generator", key.generator);
            break;
        case core::analysis::public_key_kind::ec: break;
        }
        // Written for every kind of key, as a child with the same name as its parent; a reader has
        // to tell the two apart by depth.
        writer.write_text_element("publicKey", key.key);
        public_key.end();
    }
    {
        xml_element_t extensions(writer, "extensions");
        extensions.start();
        // The surrounding element is written even for a certificate without extensions.
        for (const auto& extension : certificate.extensions) {
            xml_element_t item(writer, "extension");
            item.start();
            writer.write_text_element("name", extension.name);
            writer.write_text_element("critical", core::analysis::bool_word(extension.critical));
            writer.write_text_element("value", extension.value);
            item.end();
        }
        extensions.end();
    }
    element.end();
}

void write_entry(xml_writer_t& writer, const core::analysis::file_report_t& entry, const boost::filesystem::path& path)
{
    xml_element_t element(writer, "entry");
    element.start();
    // Bytes outside printable ASCII come out of the writer as escapes, so an "é" stored as C3 A9
    // reads \xc3\xa9, and a backslash reads \x5c.
    writer.write_text_element("path", path.string());
    writer.write_text_element("validPE", core::analysis::bool_word(entry.valid_pe));
    // Otherwise the entry holds just the path and the validPE word.
    if (entry.valid_pe && entry.has_taggant) {
        const auto& taggant = entry.taggant;
        xml_element_t taggant_element(writer, "taggant");
        taggant_element.start();
        writer.write_text_element("valid", core::analysis::bool_word(taggant.valid));
        writer.write_text_element("fullHashValid", core::analysis::bool_word(taggant.full_hash_valid));
        writer.write_text_element("signersValid", core::analysis::bool_word(taggant.signers_valid));
        // A missing timestamp leaves the element out altogether, as does a missing hash map below.
        if (taggant.has_timestamp) {
            xml_element_t timestamp(writer, "timestamp");
            timestamp.start();
            writer.write_text_element("valid", core::analysis::bool_word(taggant.timestamp_valid));
            // The time stays in the record's own wording; only the JSON output converts it to ISO
            // 8601.
            writer.write_text_element("value", taggant.timestamp);
            timestamp.end();
        }
        if (taggant.has_hash_map)
            writer.write_text_element("hashMapValid", core::analysis::bool_word(taggant.hash_map_valid));
        write_packer_info(writer, taggant.packer);
        {
            xml_element_t certificates(writer, "certificates");
            certificates.start();
            // Stands inside the certificates element, ahead of the certificates, and is left out
            // when there is no error.
            if (!taggant.validation_error.empty())
                writer.write_text_element("validationError", taggant.validation_error);
            write_certificate(writer, "SPV", taggant.spv);
            write_certificate(writer, "User", taggant.user);
            certificates.end();
        }
        // end() acts only on the innermost open element, so this must follow the end of the
        // certificates and precede that of the entry.
        taggant_element.end();
    }
    element.end();
}

}  // namespace report
