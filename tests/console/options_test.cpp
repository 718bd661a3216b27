/*
 * Feeds literal argument lists to the command-line parser and compares the outcome: flag word,
 * option values, ordered inputs, summary choice, error texts and trust anchors. Each list goes
 * through parse_command, which parses, notifies and then checks the inputs, or through parse,
 * which keeps just the option map of that result. Most tests walk a table of cases, while the
 * anchor test passes the options on to the environment lookup. An exception from any of the three
 * steps reaches the test.
 */
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/program_options/parsers.hpp>
#include <gtest/gtest.h>

#include "console/options.hpp"

namespace {

namespace po = boost::program_options;

console::command_line_t parse_command(std::vector<const char*> args)
{
    // The parser gets a whole argv, so a program name goes first. The expected inputs below never
    // contain it, which holds the parser to skipping the first element.
    args.insert(args.begin(), "taggant");
    auto command = console::parse_command_line(std::vector<std::string>(args.begin(), args.end()));
    // Boost runs its checks for required options and its notifiers here, not while parsing.
    po::notify(command.options);
    console::require_inputs(command);
    return command;
}

po::variables_map parse(std::vector<const char*> args) { return parse_command(std::move(args)).options; }

struct flags_case {
    std::vector<const char*> args;
    std::uint32_t expected;
};

TEST(options, SwitchesGiveTheOutputFlags)
{
    // The rows show how bits combine: --certificates gives 0x04 and --basic 0x20, hence 0x24,
    // while -v gives 0x0C with or without -c. The 0x10 of a bare run goes away once -t or -c asks
    // for something else, and -s yields 0 in the row that adds -b and -c.
    const flags_case cases[] = {
        {{"-i", "f"}, 0x10},
        {{"-i", "f", "-s", "-b", "-c"}, 0x00},
        {{"-i", "f", "-v"}, 0x0C},
        {{"-i", "f", "-c", "-v"}, 0x0C},
        {{"-i", "f", "-c"}, 0x04},
        {{"-i", "f", "-p", "-t"}, 0x03},
        {{"-i", "f", "-m", "-b"}, 0x30},
        {{"-i", "f", "-t"}, 0x02},
        {{"-pcti", "f"}, 0x07},  // grouped short switches, the last takes the value
        {{"--input=f", "--certificates", "--basic"}, 0x24},
        {{"-i", "f", "--certificates-v"}, 0x0C},  // unambiguous prefix
        {{"-i", "f", "--sil", "-p"}, 0x00},
        {{"-i", "f", "--s", "-p"}, 0x00},  // "--s" still means "--silent" beside "--summary"
    };
    for (const auto& c : cases) {
        EXPECT_EQ(console::output_flags(parse(c.args)), c.expected) << c.args[0] << c.args.size();
    }
}

TEST(options, InputAndReport)
{
    // The value may be glued to its short switch. An empty argument after -r must count as a value
    // given, since as<std::string>() throws when the option holds none.
    const auto options = parse({"-if.exe", "-r", ""});
    EXPECT_EQ(options["input"].as<std::vector<std::string>>(), std::vector<std::string>{"f.exe"});
    EXPECT_EQ(options["report"].as<std::string>(), "");
}

using source_t = console::input_source_t;

struct inputs_case {
    std::vector<const char*> args;
    std::vector<source_t> expected;
};

// -i, bare paths and lists count in the order given; "-" is standard input
// as an input and as a list, and "--" ends the options.
TEST(options, InputsInCommandLineOrder)
{
    // Lists stay unopened here: l1 is expected as one entry of kind list, not as the paths it
    // might hold. In the third row -0 is a switch and adds no entry.
    const inputs_case cases[] = {
        {{"-i", "a", "b", "-i", "c", "d"},
         {{source_t::path, "a"}, {source_t::path, "b"}, {source_t::path, "c"}, {source_t::path, "d"}}},
        {{"b", "-s", "-ia", "--input=c"}, {{source_t::path, "b"}, {source_t::path, "a"}, {source_t::path, "c"}}},
        {{"x", "--files-from", "l1", "-", "--files-from=l2", "-0"},
         {{source_t::path, "x"}, {source_t::list, "l1"}, {source_t::standard_input, "-"}, {source_t::list, "l2"}}},
        {{"-i", "-"}, {{source_t::standard_input, "-"}}},
        {{"--files-from", "-", "y"}, {{source_t::list, "-"}, {source_t::path, "y"}}},
        {{"--files-from", "l"}, {{source_t::list, "l"}}},
        {{"--", "-b"}, {{source_t::path, "-b"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_command(c.args).inputs, c.expected) << c.args[0] << c.args.size();
    }
}

TEST(options, SummaryIsTheLastOfItsSwitches)
{
    // No switch gives nullopt, which differs from an explicit false, and with both given the later
    // one decides.
    const struct {
        std::vector<const char*> args;
        std::optional<bool> expected;
    } cases[] = {
        {{"f"}, std::nullopt},
        {{"f", "--summary"}, true},
        {{"f", "--no-summary"}, false},
        {{"--summary", "f", "--no-summary"}, false},
        {{"--no-summary", "--summary", "f"}, true},
        {{"f", "--su"}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_command(c.args).summary, c.expected) << c.args.size();
    }
}

struct error_case {
    std::vector<const char*> args;
    std::string message;
};

TEST(options, ParseErrorsCarryTheLibraryMessage)
{
    // All of these, the standard input rule included, must arrive as po::error; another type would
    // leave the loop and fail the test. The two rows with -b show that neither it nor -0 stands in
    // for an input.
    const error_case cases[] = {
        {{"-i", "f", "--cert"},
         "option '--cert' is ambiguous and matches '--certificates', and '--certificates-verbose'"},
        {{"-i", "f", "--anch", "x"}, "option '--anch' is ambiguous and matches '--anchor', and '--anchor-tsa'"},
        {{"-i", "f", "--bogus"}, "unrecognised option '--bogus'"},
        {{"-i"}, "the required argument for option '--input' is missing"},
        {{"-b"}, "the option '--input' is required but missing"},
        {{"-b", "-0"}, "the option '--input' is required but missing"},
        {{"-i", "-", "-"}, "standard input can be read only once: give - or --files-from - once"},
        {{"-", "--files-from", "-"}, "standard input can be read only once: give - or --files-from - once"},
        {{"--files-from=-", "--files-from", "-"},
         "standard input can be read only once: give - or --files-from - once"},
        {{"--files-from"}, "the required argument for option '--files-from' is missing"},
    };
    for (const auto& c : cases) {
        try {
            parse(c.args);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const po::error& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

// "--anchor" matches one option exactly and so wins over "--anchor-tsa";
// each option is repeatable, in the order given; the option given wins over
// its environment variable.
TEST(options, AnchorsFromOptionOrEnvironment)
{
    using files = std::vector<boost::filesystem::path>;
    // The variables' values are set directly in the struct, so the test changes nothing in its own
    // process environment.
    run::environment_t with_variable;
    with_variable.signer_anchor = boost::filesystem::path("from-env.pem");
    with_variable.tsa_anchor = boost::filesystem::path("from-env-tsa.pem");
    with_variable.anchor_directory = "/nonexistent/anchors";
    run::environment_t without_variable;
    without_variable.anchor_directory = with_variable.anchor_directory;
    const auto resolve = [](const std::vector<const char*>& args, const run::environment_t& environment) {
        return run::resolve_environment(console::trust_options(parse(args)), environment);
    };
    const auto both = resolve({"-i", "f", "--anchor", "a.pem", "--anchor-tsa", "t.pem"}, with_variable);
    EXPECT_EQ(both.signer_anchors, files{"a.pem"});
    EXPECT_EQ(both.tsa_anchors, files{"t.pem"});
    const auto none = resolve({"-i", "f"}, with_variable);
    EXPECT_EQ(none.signer_anchors, files{"from-env.pem"});
    EXPECT_EQ(none.tsa_anchors, files{"from-env-tsa.pem"});
    EXPECT_EQ(resolve({"-i", "f"}, without_variable).signer_anchors, files{});
    // The prefix fits just the tsa option; the signer list stays empty because this environment
    // names no signer file.
    const auto tsa_prefix = resolve({"-i", "f", "--anchor-t", "t.pem"}, without_variable);
    EXPECT_EQ(tsa_prefix.signer_anchors, files{});
    EXPECT_EQ(tsa_prefix.tsa_anchors, files{"t.pem"});
    // Files from the command line replace the variable's file instead of joining it, so
    // from-env.pem is absent, and b.pem before a.pem shows that the list is not sorted.
    const auto repeated =
        resolve({"-i", "f", "--anchor", "b.pem", "--anchor-tsa", "t.pem", "--anchor=a.pem", "--anchor-tsa", "u.der"},
                with_variable);
    EXPECT_EQ(repeated.signer_anchors, (files{"b.pem", "a.pem"}));
    EXPECT_EQ(repeated.tsa_anchors, (files{"t.pem", "u.der"}));
}

}  // namespace
