/*
 * Maps a certificate common name to a packer name through a fixed table, and separately takes the
 * packer fields out of a raw blob. The two public functions share no state. The table is reached
 * only through its accessor, which builds it on first use.
 */
#include "core/taggant/packer.hpp"

#include "core/taggant/format.hpp"

#include <map>
#include <mutex>
#include <stdexcept>

namespace core::taggant {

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
    return *table;
}

}  // namespace

std::string packer_name(const std::string& common_name)
{
    const packer_table_t& table = packer_table();
    // A const map has no operator[], and find adds no entry on a miss: "Quillon Software CA" gives
    // "Quillon", "quillon software ca" gives "Unknown".
    const auto found = table.find(common_name);
    return found == table.end() ? std::string("Unknown") : found->second;
}

packer_fields_t read_packer_fields(const std::vector<unsigned char>& blob)
{
    const std::optional<format::blob_t> parsed = format::parse_blob(blob);
    // Throwing here keeps the dereference below from ever meeting an empty optional.
    if (!parsed)
        throw std::out_of_range("taggant blob shorter than its fixed part");
    return parsed->packer;
}

}  // namespace core::taggant
