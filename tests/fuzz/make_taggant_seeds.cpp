// Writes a small seed corpus of valid taggant files for fuzz_taggant and
// fuzz_analyze, and the trust anchors they were signed under:
//   make_taggant_seeds CORPUS ANCHORS
// The keys are made fresh on each run, so the corpus and the anchors of one
// run belong together.

#include "taggant_fixture.hpp"
#include "tests/support/pki/pki.hpp"

#include <boost/filesystem/operations.hpp>

#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: make_taggant_seeds CORPUS ANCHORS\n";
        return 2;
    }
    namespace fs = boost::filesystem;
    namespace tpe = test_support::pe;
    using taggant_test::place_t;
    const fs::path corpus = argv[1];
    fs::create_directories(corpus);
    test_support::pki::taggant_pki_t::instance().write_anchors(argv[2]);

    struct seed_t {
        const char* name;
        tpe::format_t format;
        place_t place;
        bool timestamp;
        bool hash_map;
        bool trailing;
    };
    const seed_t seeds[] = {
        {"pe32-overlay", tpe::format_t::pe32, place_t::overlay, false, false, false},
        {"pe32plus-section", tpe::format_t::pe32plus, place_t::section, false, false, false},
        {"pe32-timestamp", tpe::format_t::pe32, place_t::overlay, true, false, false},
        {"pe32plus-hash-map", tpe::format_t::pe32plus, place_t::overlay, false, true, false},
        {"pe32-everything", tpe::format_t::pe32, place_t::section, true, true, true},
    };
    for (const seed_t& seed : seeds) {
        taggant_test::taggant_recipe_t recipe;
        recipe.format = seed.format;
        recipe.place = seed.place;
        recipe.timestamp = seed.timestamp;
        if (seed.hash_map)
            recipe.hash_map = {{0, 0x200}, {0x200, 0x40}};
        if (seed.trailing)
            recipe.trailing.assign(16, 0x5A);
        test_support::pki::write_file(corpus / seed.name, taggant_test::make_taggant_file(recipe).bytes);
    }
    std::cout << std::size(seeds) << " seeds written to " << corpus << ", anchors to " << argv[2] << "\n";
    return 0;
}
