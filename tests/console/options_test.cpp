#include <cstdlib>
#include <vector>

#include <boost/program_options/parsers.hpp>
#include <gtest/gtest.h>

#include "console/options.hpp"

namespace {

namespace po = boost::program_options;

po::variables_map parse(std::vector<const char*> args)
{
    args.insert(args.begin(), "taggant");
    po::variables_map options;
    po::store(po::parse_command_line(static_cast<int>(args.size()), args.data(), console::make_options_description()),
              options);
    po::notify(options);
    return options;
}

struct flags_case {
    std::vector<const char*> args;
    std::uint32_t expected;
};

TEST(options, SwitchesGiveTheOutputFlags)
{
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
    };
    for (const auto& c : cases) {
        EXPECT_EQ(console::output_flags(parse(c.args)), c.expected) << c.args[0] << c.args.size();
    }
}

TEST(options, InputReportAndStrayArgument)
{
    const auto options = parse({"-if.exe", "stray", "-r", ""});
    EXPECT_EQ(options["input"].as<std::string>(), "f.exe");
    EXPECT_EQ(options["report"].as<std::string>(), "");
}

struct error_case {
    std::vector<const char*> args;
    std::string message;
};

TEST(options, ParseErrorsCarryTheLibraryMessage)
{
    const error_case cases[] = {
        {{"-i", "f", "--cert"},
         "option '--cert' is ambiguous and matches '--certificates', and '--certificates-verbose'"},
        {{"-i", "f", "--anch", "x"}, "option '--anch' is ambiguous and matches '--anchor', and '--anchor-tsa'"},
        {{"-i", "f", "--bogus"}, "unrecognised option '--bogus'"},
        {{"-i"}, "the required argument for option '--input' is missing"},
        {{"-b"}, "the option '--input' is required but missing"},
        {{"-i", "f", "-i", "g"}, "option '--input' cannot be specified more than once"},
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
// the option given wins over its environment variable.
TEST(options, AnchorsFromOptionOrEnvironment)
{
    ::setenv("CONSOLE_TEST_ANCHOR", "from-env.pem", 1);
    ::setenv("CONSOLE_TEST_EMPTY", "", 1);
    ::unsetenv("CONSOLE_TEST_UNSET");
    const auto both = parse({"-i", "f", "--anchor", "a.pem", "--anchor-tsa", "t.pem"});
    EXPECT_EQ(console::anchor_file(both, "anchor", "CONSOLE_TEST_ANCHOR"), "a.pem");
    EXPECT_EQ(console::anchor_file(both, "anchor-tsa", "CONSOLE_TEST_ANCHOR"), "t.pem");
    const auto none = parse({"-i", "f"});
    EXPECT_EQ(console::anchor_file(none, "anchor", "CONSOLE_TEST_ANCHOR"), "from-env.pem");
    EXPECT_EQ(console::anchor_file(none, "anchor", "CONSOLE_TEST_EMPTY"), std::nullopt);
    EXPECT_EQ(console::anchor_file(none, "anchor", "CONSOLE_TEST_UNSET"), std::nullopt);
    const auto tsa_prefix = parse({"-i", "f", "--anchor-t", "t.pem"});
    EXPECT_EQ(console::anchor_file(tsa_prefix, "anchor", "CONSOLE_TEST_UNSET"), std::nullopt);
    EXPECT_EQ(console::anchor_file(tsa_prefix, "anchor-tsa", "CONSOLE_TEST_UNSET"), "t.pem");
}

}  // namespace
