#include "console/analysis.hpp"

#include "core/iostreams/device.hpp"
#include "core/iostreams/file_source.hpp"
#include "core/pe/reader.hpp"

namespace console {

void analyze_file(entry_t& entry, const boost::filesystem::path& path)
{
    core::iostreams::file_source_t source(path, 1);
    auto device = core::iostreams::make_callback_device(source);
    core::pe::reader_t reader(device);
    entry.valid_pe = reader.parse();
    if (!entry.valid_pe)
        return;
    // The taggant steps come with the taggant layer; until then a valid image
    // honestly reports no taggant.
}

} // namespace console
