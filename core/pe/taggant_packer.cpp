/*
 * Turns a certificate common name into a packer name through a fixed table, and separately decodes
 * the packer fields near the start of a taggant blob; the two paths share no state.
 */
#include "core/pe/taggant_packer.hpp"

#include "core/pe/layout.hpp"
#include "core/pe/taggant_hash.hpp"

#include <map>
#include <mutex>
#include <stdexcept>

namespace core::pe {

namespace {

using packer_table_t = std::map<std::string, std::string>;

const packer_table_t& packer_table()
{
    static std::once_flag once;
    static const packer_table_t* table = nullptr;
    std::call_once(once, [] {
        // Built once and never freed: lookups may come from static
        // destructors of other translation units.
        table = new packer_table_t{
            {"VELDRA TECHNOLOGIES CA", "Kryzon"},
            {"Quillon Software CA", "Quillon"},
            {"Halvane Software", "Warderly"},
            {"Zintara Protector CA", "Zintara Protector"},
            {"Tervolt Information Technology Co. Ltd. CA", "Brastion"},
        };
    });
    // Not null here: call_once returns only after the table is built, and if building throws, the
    // flag stays unset and the next call retries.
    return *table;
}

}  // namespace

std::string packer_name(const std::string& common_name)
{
    const packer_table_t& table = packer_table();
    // A lookup that never inserts, so threads can share the table without a lock.
    const auto found = table.find(common_name);
    return found == table.end() ? std::string("Unknown") : found->second;
}

packer_fields_t read_packer_fields(const std::vector<unsigned char>& blob)
{
    // Must precede the loads, which check no bounds and reach byte 15.
    if (blob.size() < blob_minimum_size)
        throw std::out_of_range("taggant blob shorter than its fixed part");
    const unsigned char* p = blob.data();
    packer_fields_t fields;
    fields.id = layout::load_u32(p, 4);
    fields.version_major = layout::load_u16(p, 8);
    fields.version_minor = layout::load_u16(p, 10);
    fields.version_build = layout::load_u16(p, 12);
    fields.reserved = layout::load_u16(p, 14);
    return fields;
}

}  // namespace core::pe
