// SPDX-License-Identifier: Apache-2.0
#include "run/environment.hpp"

#include <cstdlib>

#ifndef TAGGANT_SYSTEM_ANCHOR_DIR
#error "TAGGANT_SYSTEM_ANCHOR_DIR must name the system anchor folder"
#endif

namespace run {

namespace fs = boost::filesystem;

// The folder built in, kept whole in the program's data (external linkage:
// the compiler may not fold it into the code that copies it), where the
// package's test finds it.
extern const char system_anchor_folder[];
const char system_anchor_folder[] = TAGGANT_SYSTEM_ANCHOR_DIR;

namespace {

// A variable's value; nothing when it is unset or, with `empty_is_unset`,
// empty.
std::optional<std::string> variable(const char* name, bool empty_is_unset = true)
{
    const char* value = std::getenv(name);
    if (value == nullptr || (empty_is_unset && *value == '\0'))
        return std::nullopt;
    return std::string(value);
}

}  // namespace

environment_t environment_t::folders()
{
    environment_t environment;
    const std::optional<std::string> directory = variable("TAGGANT_ANCHOR_DIR");
    environment.anchor_directory = directory ? fs::path(*directory) : fs::path(system_anchor_folder);
    environment.temporary_directory = variable("TMPDIR").value_or("/tmp");
    return environment;
}

environment_t environment_t::read()
{
    environment_t environment = folders();
    if (auto file = variable("TAGGANT_ANCHOR"))
        environment.signer_anchor = fs::path(*file);
    if (auto file = variable("TAGGANT_ANCHOR_TSA"))
        environment.tsa_anchor = fs::path(*file);
    // Set but empty names no file, which is not the same as unset: it
    // overrides nothing else, yet says "no revocation files".
    if (auto files = variable("TAGGANT_REVOKED", false)) {
        const std::vector<std::string> names = split_revocation_variable(*files);
        environment.revocation_files.emplace(names.begin(), names.end());
    }
    return environment;
}

std::vector<std::string> split_revocation_variable(const std::string& value)
{
    std::vector<std::string> files;
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t end = value.find(':', start);
        if (end == std::string::npos)
            end = value.size();
        if (end > start)
            files.push_back(value.substr(start, end - start));
        start = end + 1;
    }
    return files;
}

trust_options_t resolve_variables(const trust_options_t& given, const environment_t& environment)
{
    trust_options_t files = given;
    if (files.signer_anchors.empty() && environment.signer_anchor)
        files.signer_anchors.push_back(*environment.signer_anchor);
    if (files.tsa_anchors.empty() && environment.tsa_anchor)
        files.tsa_anchors.push_back(*environment.tsa_anchor);
    if (!files.revocation_files)
        files.revocation_files = environment.revocation_files;
    return files;
}

core::analysis::analysis_options_t resolve_environment(const trust_options_t& given, const environment_t& environment)
{
    const trust_options_t files = resolve_variables(given, environment);
    core::analysis::analysis_options_t options =
        core::analysis::resolve_anchor_options(files.signer_anchors, files.tsa_anchors, environment.anchor_directory);
    if (files.revocation_files)
        options.revocation_files = *files.revocation_files;
    return options;
}

}  // namespace run
