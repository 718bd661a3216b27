/*
 * Runs the analyzer as a child process in a scratch directory and compares its standard output,
 * standard error, exit status and output files with exact expected text. Tests put their inputs in
 * place with write() and write_text(), start the program through the fixture's run(), and build
 * the expectation from the banner, the verdict lines, the report entries and the warning about a
 * missing root. Directory order is up to the file system, so tests with several names in one
 * folder ask listing_order() or count results instead of fixing an order. Runs within one test
 * share the directory, so output left by one case is there for the next unless the test removes or
 * rewrites it.
 */
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "core/analysis/analysis.hpp"
#include "core/crypto/openssl/x509_store.hpp"
#include "run/environment.hpp"
#include "tests/support/files.hpp"
#include "tests/support/pe/pe_builder.hpp"
#include "tests/support/pki/pki.hpp"
#include "tests/support/process/child.hpp"

namespace {

namespace fs = boost::filesystem;
namespace process = test_support::process;
using test_support::pe::format_t;
using test_support::pe::pe_builder_t;

// Compared byte for byte as the start of standard output in ordinary runs, so a change of version
// or wording in the program has to be made here too.
const std::string banner = "\nCorvane Sealcheck Console 1.1.2\nhttps://www.corvane.example/sealcheck\n\n";

// The complete help text, including the spaces that the option formatter leaves at the end of
// wrapped lines. Adding, renaming or rewording an option changes it. The program prints one more
// line feed after it, which the tests add themselves.
const std::string listing = "\n"
                            "Options:\n"
                            "  -h [ --help ]                  Help message.\n"
                            "  -i [ --input ] arg             Input file or directory; repeatable, and paths\n"
                            "                                 may follow the options without -i; - reads one\n"
                            "                                 file from standard input.\n"
                            "  -r [ --report ] arg            XML report file path; - for standard output.\n"
                            "  -c [ --certificates ]          Print basic information about SPV and User \n"
                            "                                 certificates.\n"
                            "  -v [ --certificates-verbose ]  Print all information about SPV and User \n"
                            "                                 certificates.\n"
                            "  -b [ --basic ]                 Print basic validation information.\n"
                            "  -p [ --packer-info ]           Print packer info.\n"
                            "  -t [ --timestamp ]             Print timestamp (with -b, which shows it \n"
                            "                                 already; alone it adds nothing).\n"
                            "  -m [ --minimal ]               Minimal output to console.\n"
                            "  -s [ --silent ]                Don't print anything in console for each file \n"
                            "                                 (the banner, warnings and errors still show).\n"
                            "  --anchor arg                   Trust this file's certificates (PEM or DER) as\n"
                            "                                 the taggant signers' roots. Repeatable.\n"
                            "  --anchor-tsa arg               Trust this file's certificates (PEM or DER) as\n"
                            "                                 the time-stamping roots. Repeatable.\n"
                            "  --version                      Print the version and exit.\n"
                            "  --json arg                     JSON Lines file path, one object per file; - \n"
                            "                                 for standard output.\n"
                            "  --exit-code                    Exit status by verdict: 0 all VALID, 2 any \n"
                            "                                 INVALID, 3 otherwise; 1 an error, as without \n"
                            "                                 it.\n"
                            "  -j [ --jobs ] arg              Files analysed at once (default: the number of\n"
                            "                                 processors). The output does not depend on it.\n"
                            "  --keep-going                   Skip a file or directory that cannot be read, \n"
                            "                                 with a warning, instead of stopping; a skip \n"
                            "                                 makes the exit status 1 (an INVALID file's 2 \n"
                            "                                 still wins under --exit-code).\n"
                            "  --revoked arg                  Revocation list: a CRL (PEM or DER) or a list \n"
                            "                                 of SHA-256 thumbprints; repeatable.\n"
                            "  --files-from arg               Analyse the paths listed in this file, one per\n"
                            "                                 line (- for standard input); repeatable.\n"
                            "  -0 [ --null ]                  With --files-from: the paths end with a NUL \n"
                            "                                 byte, not a line feed.\n"
                            "  --summary                      Print the counts of verdicts, skips and errors\n"
                            "                                 on standard error at the end (the default when\n"
                            "                                 it is a terminal and standard output holds no \n"
                            "                                 --json - or -r -).\n"
                            "  --no-summary                   Print no summary.\n"
                            "  --sha256                       Add each file's SHA-256 to the JSON lines (a \n"
                            "                                 taggant's full-file hash gives it from its own\n"
                            "                                 read; any other file is read once more).\n";

// Starts each report. One without entries goes on with "<entries/>", any other with "<entries>",
// the entries and "\n</entries>".
const std::string declaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// Printed on standard error before every run when the build has no signers'
// root and none is given; it names the system anchor folder in force.
std::string no_root_warning(const boost::filesystem::path& anchor_folder = run::environment_t::read().anchor_directory)
{
    // With a built-in root the expected warning is empty, so the same comparisons hold for both
    // kinds of build.
    if (core::crypto::openssl::has_builtin_signer_root())
        return "";
    return "Warning: no taggant root certificate is built in; taggant signatures cannot verify. "
           "Give one with --anchor FILE or TAGGANT_ANCHOR, put one in "
           + (anchor_folder / "signers").string()
           + ", or build with -DTAGGANT_IEEE_ROOT_CA=FILE (see taggant(1), ANCHORS).\n";
}

struct result_t {
    std::string out;
    std::string err;
    int exit_code = -1;
    bool timed_out = false;
};

using test_support::read_file;

// The path must already be in its console form. Nothing is escaped here, so the escapes a test
// expects stay visible in that test.
std::string line(const std::string& quoted_path, const std::string& verdict)
{
    return "\"" + quoted_path + "\" " + verdict + "\n";
}

// Begins with a line feed and ends without one, so entries can be joined directly and
// "\n</entries>" closes the list. The path must already be escaped for XML.
std::string report_entry(const std::string& escaped_path, bool valid_pe)
{
    return "\n    <entry>\n        <path>" + escaped_path + "</path>\n        <validPE>" + (valid_pe ? "True" : "False")
           + "</validPE>\n    </entry>";
}

// gtest makes a new fixture object for each test, so each test starts with an empty directory of
// its own.
class e2e_test : public ::testing::Test {
protected:
    // Runs the analyzer in the test directory with the anchor variables
    // cleared, then `env` added. Kills it after `timeout`.
    result_t run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                 std::chrono::seconds timeout = std::chrono::seconds(60), std::optional<uid_t> as_user = std::nullopt,
                 const fs::path& standard_input = {})
    {
        process::command_t command;
        command.argv = {TAGGANT_EXE};
        command.argv.insert(command.argv.end(), args.begin(), args.end());
        // The child starts from the test's own environment without the removed names. The entries
        // of env are appended afterwards, so a case can set an anchor variable again.
        command.environment = process::environment_without({"TAGGANT_ANCHOR"});
        for (const auto& [name, value] : env)
            command.environment->push_back(name + "=" + value);
        // Running inside the scratch directory lets the tests use short relative paths, which then
        // appear unchanged in messages and reports.
        command.directory = dir_;
        command.as_user = as_user;
        command.timeout = timeout;
        // An empty argument has to stay empty, because joined to dir_ it would name the directory
        // itself. Otherwise the name is taken relative to the test directory.
        command.standard_input = standard_input.empty() ? fs::path() : dir_ / standard_input;
        const auto r = process::run(command);
        // ADD_FAILURE lets the function go on to return a result; FAIL cannot be used in a
        // function that returns a value.
        if (r.not_started)
            ADD_FAILURE() << "fork failed";
        return {r.out, r.err, r.exit_code, r.timed_out};
    }

    void write(const fs::path& relative, const test_support::pe::bytes_t& bytes)
    {
        // Creates missing parent folders. For a name without a folder the parent is the test
        // directory, which is already there.
        fs::create_directories((dir_ / relative).parent_path());
        test_support::pki::write_file(dir_ / relative, bytes);
    }
    // The default content is plain text, so such a file gets the verdict [Invalid PE].
    void write_text(const fs::path& relative, const std::string& text = "text\n")
    {
        fs::create_directories((dir_ / relative).parent_path());
        test_support::pki::write_file(dir_ / relative, text);
    }

    // The names in one directory in the order the system lists them.
    std::vector<std::string> listing_order(const fs::path& relative) const
    {
        std::vector<std::string> names;
        for (fs::directory_iterator it(dir_ / relative), end; it != end; ++it)
            names.push_back(it->path().filename().string());
        return names;
    }

    // Must stay before dir_: members are initialised in the order of declaration, and dir_ takes
    // its path from this one.
    const test_support::temp_directory_t scratch_{"taggant-e2e"};
    const fs::path dir_ = scratch_.path();
};

TEST_F(e2e_test, NoArgumentsListsTheOptionsOnStandardError)
{
    const auto r = run({});
    EXPECT_EQ(r.out, banner);
    // The warning about a missing root is absent, since the run ends while the options are still
    // being checked.
    EXPECT_EQ(r.err, "Error: the option '--input' is required but missing\n" + listing + "\n");
    EXPECT_EQ(r.exit_code, 1);
}

TEST_F(e2e_test, HelpWinsOverOtherOptionsButNotOverParseErrors)
{
    write_text("f.txt");
    // The list covers the long name, an abbreviation, the short form, and help placed before and
    // after other arguments. The f.txt input would get a verdict line if analysis went on.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                                 {"--help", "-i", "f.txt", "-b", "-r", "r.xml"},
                                                 {"--he"},
                                                 {"-h"},
                                                 {"f.txt", "-h", "-r", "r.xml"}}) {
        const auto r = run(args);
        EXPECT_EQ(r.out, banner + listing + "\n") << args.size();
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_code, 0);
    }
    // Two of the runs above asked for this report, so its absence shows that help ends the run
    // before an output is created.
    EXPECT_FALSE(fs::exists(dir_ / "r.xml"));

    const auto r = run({"--help", "--bogus"});
    // The unknown option is reported even though --help came first, and the option listing is not
    // printed.
    EXPECT_EQ(r.out, banner);
    EXPECT_EQ(r.err, "Error: unrecognised option '--bogus'\n");
    EXPECT_EQ(r.exit_code, 1);
}

TEST_F(e2e_test, OptionErrors)
{
    write_text("f.txt");
    // The first two cases abbreviate a long option to a prefix that fits two names. The last two
    // name standard input twice, once as two "-" inputs and once as a list together with an input.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-i", "f.txt", "--cert"},
         "option '--cert' is ambiguous and matches '--certificates', and '--certificates-verbose'"},
        {{"-i", "f.txt", "--a", "x"}, "option '--a' is ambiguous and matches '--anchor', and '--anchor-tsa'"},
        {{"-i"}, "the required argument for option '--input' is missing"},
        {{"-i", "-", "f.txt", "-"}, "standard input can be read only once: give - or --files-from - once"},
        {{"--files-from", "-", "-"}, "standard input can be read only once: give - or --files-from - once"},
    };
    for (const auto& c : cases) {
        const auto r = run(c.args);
        EXPECT_EQ(r.out, banner) << c.message;
        // The expected text has no root warning in front, so these errors are found before that
        // warning is printed.
        EXPECT_EQ(r.err, "Error: " + c.message + "\n");
        EXPECT_EQ(r.exit_code, 1);
    }
}

// Flags and stray arguments over one text file and two PE images without a
// taggant: every flag combination prints just the verdict line.
TEST_F(e2e_test, VerdictLinesUnderAnyFlags)
{
    write_text("t.txt");
    write("pe32.exe", pe_builder_t(format_t::pe32).build().bytes);
    write("pe64.dll", pe_builder_t(format_t::pe32plus).build().bytes);
    // The rows also vary the spelling: "--input=" with a value, "-i" with its value attached, and
    // a report option with an empty path. The abbreviations must keep their older meaning: "--r"
    // and "--re" still take a report path, and "--s" still silences the verdict lines.
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"-i", "t.txt"}, line("t.txt", "[Invalid PE]")},
        {{"-i", "pe32.exe", "-b", "-p", "-v"}, line("pe32.exe", "[No Taggant]")},
        {{"--input=pe64.dll", "-t"}, line("pe64.dll", "[No Taggant]")},
        {{"-ipe64.dll", "-r", ""}, line("pe64.dll", "[No Taggant]")},
        {{"-i", "pe32.exe", "-s", "-b", "-c"}, ""},
        // "--r" and "--re" abbreviated "--report" before "--revoked" existed,
        // "--s" "--silent" before "--sha256".
        {{"-i", "pe32.exe", "--r", "r1.xml"}, line("pe32.exe", "[No Taggant]")},
        {{"-i", "pe32.exe", "--re=r2.xml"}, line("pe32.exe", "[No Taggant]")},
        {{"-i", "pe32.exe", "--s", "-b"}, ""},
    };
    for (const auto& c : cases) {
        const auto r = run(c.args);
        EXPECT_EQ(r.out, banner + c.out) << c.args[0];
        EXPECT_EQ(r.err, no_root_warning());
        // The status is 0 even for [Invalid PE], because verdicts affect it only under
        // --exit-code.
        EXPECT_EQ(r.exit_code, 0);
    }
    // Both files show that the abbreviated options were taken as --report and not as --revoked.
    EXPECT_TRUE(fs::exists(dir_ / "r1.xml"));
    EXPECT_TRUE(fs::exists(dir_ / "r2.xml"));
    // "-r" with an empty path wrote no report: only the three inputs and the
    // two reports remain.
    EXPECT_EQ(listing_order("").size(), 5u);
}

TEST_F(e2e_test, MissingInputWithReport)
{
    const auto r = run({"-i", "missing", "-r", "r.xml"});
    EXPECT_EQ(r.out, banner);
    // The warning comes first and the error after it; later tests rely on the same order on
    // standard error.
    EXPECT_EQ(r.err, no_root_warning() + "Error: bad open: No such file or directory: \"missing\"\n");
    EXPECT_EQ(r.exit_code, 1);
    // The report was opened before the input failed and is still completed, as an empty list.
    EXPECT_EQ(read_file(dir_ / "r.xml"), declaration + "<entries/>");
}

TEST_F(e2e_test, EmptyDirectoryWithReport)
{
    fs::create_directory(dir_ / "empty");
    // A folder without files is no error: the status is 0 and the report is an empty list.
    const auto r = run({"-i", "empty", "-r", "r.xml"});
    EXPECT_EQ(r.out, banner);
    EXPECT_EQ(r.err, no_root_warning());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(read_file(dir_ / "r.xml"), declaration + "<entries/>");
}

TEST_F(e2e_test, ReportDirectoryMissingStopsBeforeAnalysis)
{
    write_text("f.txt");
    const auto r = run({"-i", "f.txt", "-r", "nodir/r.xml"});
    EXPECT_EQ(r.out, banner);
    // The report file is opened before the input is read, so f.txt gets no verdict line. The
    // missing folder is not created either.
    EXPECT_EQ(r.err, no_root_warning() + "Error: Failed to create report file nodir/r.xml\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_FALSE(fs::exists(dir_ / "nodir"));
}

// Files of a directory in listing order before any subdirectory; the
// subdirectories then depth first, the last one found first.
TEST_F(e2e_test, WalkOrder)
{
    write_text("tree/a");
    write("tree/b", pe_builder_t().build().bytes);
    write_text("tree/x/x1");
    write_text("tree/x/z/z1");
    write_text("tree/x/x2");
    write_text("tree/y/y1");

    std::vector<std::string> expected;
    // Repeats the expected walk on the real directory. Files are recorded as they are met;
    // subdirectories are kept back and entered in reverse. If "tree" lists x before y, then y/y1
    // comes first, followed by the files of x and then x/z/z1. The lambda calls itself through the
    // named std::function, which it captures by reference.
    const std::function<void(const std::string&)> walk = [&](const std::string& directory) {
        std::vector<std::string> subdirectories;
        for (const auto& name : listing_order(directory)) {
            if (fs::is_directory(dir_ / directory / name))
                subdirectories.push_back(directory + "/" + name);
            else
                expected.push_back(directory + "/" + name);
        }
        std::for_each(subdirectories.rbegin(), subdirectories.rend(), walk);
    };
    walk("tree");
    // Checks the model itself: six files were written, so a faulty walk here cannot quietly shrink
    // the expectation.
    ASSERT_EQ(expected.size(), 6u);

    std::string out = banner;
    std::string report = declaration + "<entries>";
    for (const auto& path : expected) {
        const bool pe = path == "tree/b";
        out += line(path, pe ? "[No Taggant]" : "[Invalid PE]");
        report += report_entry(path, pe);
    }
    report += "\n</entries>";

    const auto r = run({"-i", "tree", "-r", "r.xml"});
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, no_root_warning());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(read_file(dir_ / "r.xml"), report);

    // Silence affects the console only: the report must equal that of the first run, and -v adds
    // nothing for these files.
    const auto silent = run({"-i", "tree", "-r", "silent.xml", "-s", "-v"});
    EXPECT_EQ(silent.out, banner);
    EXPECT_EQ(silent.exit_code, 0);
    EXPECT_EQ(read_file(dir_ / "silent.xml"), report);
}

// "&" is doubled on the console and an entity in the report; a control
// character is escaped in both, never passed to the terminal. A backslash is
// escaped too, so that a name spelling out "\x1b" differs from one holding
// the byte.
TEST_F(e2e_test, HostileFileNames)
{
    write_text("names/a&b.txt");
    write("names/c\x1b[1mtl\"q\".exe", pe_builder_t().build().bytes);
    write_text("names/caf\xc3\xa9\xc2\x9b");
    write_text("names/d\\x1b[1m");

    std::string out = banner;
    std::string report = declaration + "<entries>";
    // The branches tell the four names apart by their first and last characters. Two names start
    // with "c", but only the one ending in "e" is the executable; the other ends in the byte 9B
    // and falls to the last branch.
    for (const auto& name : listing_order("names")) {
        if (name == "a&b.txt") {
            out += line("names/a&&b.txt", "[Invalid PE]");
            report += report_entry("names/a&amp;b.txt", false);
        } else if (name.front() == 'c' && name.back() == 'e') {
            // A double quote would end the quoted path on the console, so it is written as \x22
            // there, while the report uses its XML entity.
            out += line("names/c\\x1b[1mtl\\x22q\\x22.exe", "[No Taggant]");
            report += report_entry("names/c\\x1b[1mtl&quot;q&quot;.exe", true);
        } else if (name.front() == 'd') {
            out += line("names/d\\x5cx1b[1m", "[Invalid PE]");
            report += report_entry("names/d\\x5cx1b[1m", false);
        } else {
            // The bytes C3 A9 are a printable letter and stay on the console, but C2 9B encodes a
            // control character and is escaped. The report escapes all four bytes of this name.
            out += line("names/caf\xc3\xa9\\xc2\\x9b", "[Invalid PE]");
            report += report_entry("names/caf\\xc3\\xa9\\xc2\\x9b", false);
        }
    }
    report += "\n</entries>";

    const auto r = run({"-i", "names", "-r", "r.xml"});
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, no_root_warning());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(read_file(dir_ / "r.xml"), report);
}

// An error that quotes a hostile name met in the tree is escaped like the
// console lines, line feed and lone C1 byte included (here: a dangling link,
// which cannot be opened).
TEST_F(e2e_test, ErrorMessagesAreConsoleSafe)
{
    fs::create_directories(dir_ / "bad");
    // The name holds an escape sequence, a bell, a line feed and the single byte 9B. The target
    // does not exist, so opening the link fails and the message has to quote the name.
    fs::create_symlink("nowhere", dir_ / "bad/d\x1b[2J\x07\n\x9b");
    const auto r = run({"-i", "bad"});
    EXPECT_EQ(r.out, banner);
    // The whole error stays on one line, because the line feed in the name is written as \x0a.
    EXPECT_EQ(r.err,
              no_root_warning() + "Error: bad open: No such file or directory: \"bad/d\\x1b[2J\\x07\\x0a\\x9b\"\n");
    EXPECT_EQ(r.exit_code, 1);
}

// Links are followed, but no directory is entered twice: a link back to an
// ancestor and a link to the directory itself end instead of looping.
TEST_F(e2e_test, SymlinkCycleEnds)
{
    write_text("loop/f");
    write_text("loop/sub/g");
    // The links cover a relative path to the parent, a folder pointing at itself and an absolute
    // path. All three lead back to "loop", so following any of them again would list f or g twice.
    fs::create_directory_symlink("..", dir_ / "loop/sub/up");
    fs::create_directory_symlink(".", dir_ / "loop/self");
    fs::create_directory_symlink(dir_ / "loop", dir_ / "loop/sub/absolute");

    const auto r = run({"-i", "loop", "-r", "r.xml"}, {}, std::chrono::seconds(30));
    // Checked first: a loop without end would show up as a timeout, and the comparisons after it
    // would only add noise.
    ASSERT_FALSE(r.timed_out);
    // The order is certain without asking the file system, as each folder holds one regular file
    // and files come before subdirectories.
    EXPECT_EQ(r.out, banner + line("loop/f", "[Invalid PE]") + line("loop/sub/g", "[Invalid PE]"));
    EXPECT_EQ(r.err, no_root_warning());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(read_file(dir_ / "r.xml"), declaration + "<entries>" + report_entry("loop/f", false)
                                             + report_entry("loop/sub/g", false) + "\n</entries>");
}

// A FIFO has no file size: the run ends at once with the size query's error
// instead of blocking on the open, and the report stays well-formed.
TEST_F(e2e_test, FifoEndsPromptlyWithTheSizeError)
{
    fs::create_directories(dir_ / "pipes");
    // Asserted, because without the FIFO the folder would be empty and the run would succeed for
    // another reason.
    ASSERT_EQ(::mkfifo((dir_ / "pipes/fifo").c_str(), 0600), 0);

    const auto r = run({"-i", "pipes", "-r", "r.xml"}, {}, std::chrono::seconds(30));
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, banner);
    EXPECT_EQ(r.err, no_root_warning()
                         + "Error: boost::filesystem::file_size: Operation not permitted: "
                           "\"pipes/fifo\"\n");
    EXPECT_EQ(r.exit_code, 1);
    // No entry was written for the FIFO, so the report is closed as an empty list.
    EXPECT_EQ(read_file(dir_ / "r.xml"), declaration + "<entries/>");
}

// Files processed before a failure keep their lines and entries, and the
// report is ended well-formed.
TEST_F(e2e_test, FailureAfterSomeFilesKeepsTheirOutput)
{
    write_text("mixed/sub/ok.txt");
    write_text("mixed/sub/zz/later.txt");
    ASSERT_EQ(::mkfifo((dir_ / "mixed/sub/zz/fifo").c_str(), 0600), 0);

    std::string out = banner + line("mixed/sub/ok.txt", "[Invalid PE]");
    std::string report = declaration + "<entries>" + report_entry("mixed/sub/ok.txt", false);
    // later.txt is analysed only if the system lists it before the FIFO. The expectation therefore
    // takes the names up to the FIFO and stops there, which fits either order.
    for (const auto& name : listing_order("mixed/sub/zz")) {
        if (name == "fifo")
            break;
        out += line("mixed/sub/zz/" + name, "[Invalid PE]");
        report += report_entry("mixed/sub/zz/" + name, false);
    }

    const auto r = run({"-i", "mixed", "-r", "r.xml"}, {}, std::chrono::seconds(30));
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, no_root_warning()
                         + "Error: boost::filesystem::file_size: Operation not permitted: "
                           "\"mixed/sub/zz/fifo\"\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(read_file(dir_ / "r.xml"), report + "\n</entries>");
}

// A generated tree of a few thousand mixed files with link cycles is scanned
// to the end, every file once, and the report is well-formed XML.
TEST_F(e2e_test, LargeMixedTreeWithCycles)
{
    const auto pe32 = pe_builder_t(format_t::pe32).build().bytes;
    const auto pe64 = pe_builder_t(format_t::pe32plus).overlay({1, 2, 3}).build().bytes;
    std::map<std::string, std::string> expected;  // path -> verdict
    // Forty folders of sixty files make 2400 files, spread over eight top folders with five
    // subfolders each. The number after "e" is unique in the whole tree, and the check below
    // depends on that.
    for (int d = 0; d < 40; ++d) {
        const std::string directory = "big/d" + std::to_string(d % 8) + "/e" + std::to_string(d);
        for (int f = 0; f < 60; ++f) {
            const std::string path = directory + "/f" + std::to_string(f) + (f % 11 == 0 ? "&x" : "");
            // When f is divisible by both 5 and 7, as 35 is, the first branch wins and a PE32 file
            // is written. The verdict would be the same for the other image.
            if (f % 5 == 0) {
                write(path, pe32);
                expected[path] = "[No Taggant]";
            } else if (f % 7 == 0) {
                write(path, pe64);
                expected[path] = "[No Taggant]";
            } else {
                write_text(path, "file " + path + "\n");
                expected[path] = "[Invalid PE]";
            }
        }
    }
    fs::create_directory_symlink("../..", dir_ / "big/d0/e0/up");
    // This target is also reached directly, so the files of d1 can be met under two paths and must
    // still be counted once.
    fs::create_directory_symlink(dir_ / "big/d1", dir_ / "big/d2/e2/to-d1");
    fs::create_directory_symlink("../../d3", dir_ / "big/d3/e3/to-d3");

    const auto r = run({"-i", "big", "-r", "r.xml"}, {}, std::chrono::seconds(120));
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, no_root_warning());
    // A prefix test, asserted because the substr call below relies on the banner being there.
    ASSERT_EQ(r.out.rfind(banner, 0), 0u);

    // Each file exactly once, under whichever path the walk reached it first.
    std::map<std::string, int> seen;
    std::istringstream lines(r.out.substr(banner.size()));
    std::string text;
    std::size_t count = 0;
    while (std::getline(lines, text)) {
        ++count;
        // The last quote followed by " [" ends the path, so such characters inside a path would
        // not mislead the split.
        const auto close = text.rfind("\" [");
        ASSERT_NE(close, std::string::npos) << text;
        std::string path = text.substr(1, close - 1);
        // Undoes the doubling on the console. One "&" of each pair is removed and the search moves
        // past the other, so "f0&&x" becomes "f0&x".
        for (std::size_t at = 0; (at = path.find("&&", at)) != std::string::npos; ++at)
            path.erase(at, 1);
        // Keeps the last two components, such as "/e5/f10". The part before them depends on
        // whether a link or the real folder was entered first. The leading slash stops "/e5/f10"
        // from matching a path that ends in "/e15/f10".
        const auto name = path.substr(path.rfind('/', path.rfind('/') - 1));
        ++seen[name];
        const auto it = std::find_if(expected.begin(), expected.end(), [&](const auto& e) {
            return e.first.size() >= name.size()
                   && e.first.compare(e.first.size() - name.size(), name.size(), name) == 0;
        });
        ASSERT_NE(it, expected.end()) << text;
        // Skips the closing quote and the space, so the text compared starts at the "[" of the
        // verdict.
        EXPECT_EQ(text.substr(close + 2), it->second) << text;
    }
    // The right total, together with the check that no name was seen twice, means that no file is
    // missing.
    EXPECT_EQ(count, expected.size());
    for (const auto& [name, times] : seen)
        EXPECT_EQ(times, 1) << name;

    const std::string report = read_file(dir_ / "r.xml");
    std::size_t entries = 0;
    for (std::size_t at = 0; (at = report.find("<entry>", at)) != std::string::npos; ++at)
        ++entries;
    EXPECT_EQ(entries, expected.size());
    // The XML check runs only where xmllint is installed; elsewhere the count of entries is the
    // last check.
    if (std::system("command -v xmllint >/dev/null 2>&1") == 0) {
        const std::string command = "xmllint --noout '" + (dir_ / "r.xml").string() + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
}

// The run stops at a directory it cannot list, after the files before it;
// the report is ended well-formed. Root lists every directory, so as root
// the analyzer runs as an unprivileged user.
TEST_F(e2e_test, UnreadableSubdirectoryStopsTheRun)
{
    write_text("locked/f");
    write_text("locked/inner/g");
    fs::permissions(dir_, fs::all_all);  // the report is written by whoever runs
    fs::permissions(dir_ / "locked/inner", fs::no_perms);
    // Set only when the tests run as root. Otherwise the analyzer runs as the current user, who is
    // refused as well.
    std::optional<uid_t> user;
    if (::geteuid() == 0)
        user = 65534;  // nobody
    const auto r = run({"-i", "locked", "-r", "r.xml"}, {}, std::chrono::seconds(60), user);
    // Restored right after the run, before any check can leave the test, so that the scratch
    // directory can be removed again.
    fs::permissions(dir_ / "locked/inner", fs::owner_all);
    // Status 127 with no output, not even the banner, is taken as a program that could not be
    // started under that user, and the test is skipped.
    if (user && r.exit_code == 127 && r.out.empty())
        GTEST_SKIP() << "the unprivileged user cannot run " << TAGGANT_EXE;
    EXPECT_EQ(r.out, banner + line("locked/f", "[Invalid PE]"));
    EXPECT_EQ(r.err, no_root_warning() + "Error: Failed to open locked/inner (Permission denied)\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(read_file(dir_ / "r.xml"), declaration + "<entries>" + report_entry("locked/f", false) + "\n</entries>");
}

// Anchors: the option wins over its variable; a bad file is an error before
// any file is analysed; a given signers' anchor silences the warning.
TEST_F(e2e_test, TrustAnchors)
{
    const auto& pki = test_support::pki::taggant_pki_t::instance();
    pki.write_anchors(dir_ / "anchors");
    write_text("not-a-cert.pem", "hello\n");
    write_text("f.txt");
    const std::string root = (dir_ / "anchors/root.pem").string();
    const std::string tsa = (dir_ / "anchors/tsa-root.pem").string();
    const std::string ok = banner + line("f.txt", "[Invalid PE]");
    // System folders: one holding the root, one holding a link with an
    // anchor's name to something else.
    fs::create_directories(dir_ / "system/signers");
    fs::copy_file(dir_ / "anchors/root.pem", dir_ / "system/signers/root.pem");
    fs::create_directories(dir_ / "forged/signers");
    // The link itself is in place, but its target is plain text, so reading this folder has to
    // fail when the folder is used.
    fs::create_symlink(dir_ / "not-a-cert.pem", dir_ / "forged/signers/not-a-cert.pem");
    const std::string system = (dir_ / "system").string();
    const std::string forged = (dir_ / "forged").string();
    const std::string missing = (dir_ / "missing").string();

    // The "wins" rows pair a good option with a source that fails when read, so success shows that
    // the other source was not consulted. "bad_option" is the reverse: a good variable does not
    // stand in for a broken option. A time-stamping root alone leaves the signers' warning in
    // place, and an empty variable counts as none.
    const struct {
        const char* label;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        bool succeeds;
        // Compared only for rows that succeed; rows that fail are checked by pattern below.
        std::string err;
    } cases[] = {
        {"option", {"--anchor", root, "--anchor-tsa", tsa}, {}, true, ""},
        {"variables", {}, {{"TAGGANT_ANCHOR", root}, {"TAGGANT_ANCHOR_TSA", tsa}}, true, ""},
        {"option_wins", {"--anchor", root}, {{"TAGGANT_ANCHOR", "not-a-cert.pem"}}, true, ""},
        {"tsa_only", {"--anchor-tsa", tsa}, {}, true, no_root_warning()},
        {"empty_variable", {}, {{"TAGGANT_ANCHOR", ""}}, true, no_root_warning()},
        {"bad_option", {"--anchor", "not-a-cert.pem"}, {{"TAGGANT_ANCHOR", root}}, false, ""},
        {"bad_variable", {}, {{"TAGGANT_ANCHOR_TSA", "missing.pem"}}, false, ""},
        {"folder", {}, {{"TAGGANT_ANCHOR_DIR", system}}, true, ""},
        {"missing_folder", {}, {{"TAGGANT_ANCHOR_DIR", missing}}, true, no_root_warning(missing)},
        {"option_wins_over_folder", {"--anchor", root}, {{"TAGGANT_ANCHOR_DIR", forged}}, true, ""},
        {"bad_folder_file", {}, {{"TAGGANT_ANCHOR_DIR", forged}}, false, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"-i", "f.txt", "-r", "r.xml"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Removes the report of the previous case, so that finding no file at the end speaks for
        // this run alone.
        fs::remove(dir_ / "r.xml");
        const auto r = run(args, c.env);
        if (c.succeeds) {
            EXPECT_EQ(r.out, ok) << c.label;
            EXPECT_EQ(r.err, c.err) << c.label;
            EXPECT_EQ(r.exit_code, 0) << c.label;
        } else {
            EXPECT_EQ(r.out, banner) << c.label;
            EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << c.label << ": " << r.err;
            // The label is compared as a std::string, since two const char pointers would be
            // compared by address. The message has to name the file that was at fault.
            EXPECT_NE(r.err.find(c.label == std::string("bad_variable") ? "missing.pem" : "not-a-cert.pem"),
                      std::string::npos)
                << c.label << ": " << r.err;
            // Exactly one line feed means the error stands alone, without the root warning before
            // it.
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.label << ": " << r.err;
            EXPECT_EQ(r.exit_code, 1) << c.label;
            // The report was never opened: nothing was analysed.
            EXPECT_FALSE(fs::exists(dir_ / "r.xml")) << c.label;
        }
    }
}

// Inputs from -i, bare paths and lists, in the order given, as one run: one
// console report, one XML report and one exit status; a failure at one input
// ends the run there, or is skipped with --keep-going.
TEST_F(e2e_test, SeveralInputsInCommandLineOrder)
{
    write_text("a.txt");
    write("b.exe", pe_builder_t(format_t::pe32).build().bytes);
    write_text("d/x.txt");
    // A name that starts with a dash would be read as options, so one case puts it after "--".
    write_text("-dash.txt");
    const std::string a = line("a.txt", "[Invalid PE]");
    const std::string b = line("b.exe", "[No Taggant]");
    const std::string x = line("d/x.txt", "[Invalid PE]");
    const struct {
        const char* label;
        std::vector<std::string> args;
        std::string out;
        std::string err;
        int exit_code;
        // The number of entries expected in the XML report. Files named twice are analysed and
        // counted twice, so the "repeated -i" row has three.
        std::size_t entries;
    } cases[] = {
        {"bare and -i", {"b.exe", "-i", "a.txt", "d"}, b + a + x, "", 0, 3},
        {"repeated -i", {"-i", "a.txt", "-i", "b.exe", "-i", "a.txt"}, a + b + a, "", 0, 3},
        {"after --", {"a.txt", "--", "-dash.txt"}, a + line("-dash.txt", "[Invalid PE]"), "", 0, 2},
        {"missing in the middle",
         {"a.txt", "missing", "b.exe"},
         a,
         "Error: bad open: No such file or directory: \"missing\"\n",
         1,
         1},
        {"missing skipped",
         {"a.txt", "missing", "b.exe", "--keep-going"},
         a + b,
         "Warning: skipped \"missing\": bad open: No such file or directory: \"missing\"\n",
         1,
         2},
        {"exit code over all", {"a.txt", "b.exe", "--exit-code"}, a + b, "", 3, 2},
    };
    for (const auto& c : cases) {
        // The same expectation is used for one job and for four, so verdict lines must come out in
        // input order whichever file finishes first.
        for (const char* jobs : {"1", "4"}) {
            std::vector<std::string> args = c.args;
            // Inserted at the front, because anything appended in the "after --" case would be
            // taken as a file name.
            args.insert(args.begin(), {"-j", jobs, "-r", "r.xml"});
            const auto r = run(args);
            EXPECT_EQ(r.out, banner + c.out) << c.label;
            EXPECT_EQ(r.err, no_root_warning() + c.err) << c.label;
            // A skipped input still gives status 1, although the run went on. In the last row
            // neither file is VALID and none is INVALID, which gives 3.
            EXPECT_EQ(r.exit_code, c.exit_code) << c.label;
            const std::string report = read_file(dir_ / "r.xml");
            std::size_t entries = 0;
            for (std::size_t at = report.find("<entry>"); at != std::string::npos; at = report.find("<entry>", at + 1))
                ++entries;
            EXPECT_EQ(entries, c.entries) << c.label;
        }
    }
}

// "-" is one file read from standard input and shown as "-", in its place
// among the other inputs; an empty standard input is an empty file.
TEST_F(e2e_test, StandardInputIsOneFile)
{
    write_text("a.txt");
    write("b.exe", pe_builder_t(format_t::pe32).build().bytes);
    write_text("empty", "");
    const struct {
        const char* label;
        std::vector<std::string> args;
        // The file connected to standard input, not the name shown: the console line, the report
        // and the JSON line all have "-" as the path.
        std::string input;
        std::string out;
    } cases[] = {
        {"alone", {"-"}, "b.exe", line("-", "[No Taggant]")},
        {"as -i", {"-i", "-", "--exit-code"}, "b.exe", line("-", "[No Taggant]")},
        {"among others",
         {"a.txt", "-", "a.txt"},
         "b.exe",
         line("a.txt", "[Invalid PE]") + line("-", "[No Taggant]") + line("a.txt", "[Invalid PE]")},
        {"empty", {"-"}, "empty", line("-", "[Invalid PE]")},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        // Both outputs are requested for each case, so the name "-" is checked in the two formats
        // as well as on the console.
        args.insert(args.end(), {"-r", "r.xml", "--json", "j.jsonl"});
        const auto r = run(args, {}, std::chrono::seconds(60), std::nullopt, c.input);
        EXPECT_EQ(r.out, banner + c.out) << c.label;
        EXPECT_EQ(r.err, no_root_warning()) << c.label;
        EXPECT_NE(read_file(dir_ / "r.xml").find("<path>-</path>"), std::string::npos) << c.label;
        EXPECT_NE(read_file(dir_ / "j.jsonl").find("\"path\":\"-\""), std::string::npos) << c.label;
    }
    // An output that is the file standard input reads is refused before
    // anything is written.
    write_text("r.xml", "old");
    const auto r = run({"-", "-r", "r.xml"}, {}, std::chrono::seconds(60), std::nullopt, "r.xml");
    EXPECT_EQ(r.out, banner);
    // The content "old" is not a report either, so this message also shows that the comparison
    // with standard input comes before the check of what the file holds.
    EXPECT_EQ(r.err, no_root_warning() + "Error: Report file r.xml is the same file as standard input\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(read_file(dir_ / "r.xml"), "old");
}

// Lists: one path per line (only the line feed splits) or per NUL with -0,
// read from a file or standard input; a listed directory is walked.
TEST_F(e2e_test, FilesFromLists)
{
    write_text("a.txt");
    write("b.exe", pe_builder_t(format_t::pe32).build().bytes);
    write_text("d/x.txt");
    // A line feed inside a file name is the reason for the NUL form: in a list of lines this name
    // would be split in two.
    write_text("n\nl.txt");
    const std::string a = line("a.txt", "[Invalid PE]");
    const std::string b = line("b.exe", "[No Taggant]");
    const std::string x = line("d/x.txt", "[Invalid PE]");
    const std::string missing = "No such file or directory";
    // Blank lines are passed over, and a last line without a line feed still counts. Lists holding
    // NUL bytes are built with an explicit length, since a plain literal would stop at the first
    // one: 7 + 1 + 5 + 1 bytes give 14. The name limit is 1 MiB, or 1048576 bytes, so one byte
    // more is refused. With --keep-going only that line is lost, and b.exe after it is still
    // analysed.
    const struct {
        const char* label;
        std::string list;
        std::vector<std::string> args;
        std::string out;
        std::string err;
        int exit_code;
    } cases[] = {
        {"lines", "a.txt\n\nd\nb.exe", {"--files-from", "list"}, a + x + b, "", 0},
        {"in its place", "b.exe\n", {"a.txt", "--files-from", "list", "a.txt"}, a + b + a, "", 0},
        {"from standard input", "b.exe\na.txt\n", {"--files-from", "-"}, b + a, "", 0},
        {"nul",
         std::string("n\nl.txt\0a.txt\0", 14),
         {"--files-from=list", "-0"},
         line("n\\x0al.txt", "[Invalid PE]") + a,
         "",
         0},
        {"carriage return kept",
         "a.txt\r\n",
         {"--files-from", "list"},
         "",
         "Error: bad open: " + missing + ": \"a.txt\\x0d\"\n",
         1},
        {"missing listed",
         "a.txt\nnone\nb.exe\n",
         {"--files-from", "list"},
         a,
         "Error: bad open: " + missing + ": \"none\"\n",
         1},
        {"missing listed skipped",
         "a.txt\nnone\nb.exe\n",
         {"--files-from", "list", "--keep-going"},
         a + b,
         "Warning: skipped \"none\": bad open: " + missing + ": \"none\"\n",
         1},
        {"empty list", "", {"--files-from", "list", "--exit-code"}, "", "", 3},
        {"nul in lines",
         std::string("./a.txt\0./b.exe\0", 16),
         {"--files-from", "list", "--exit-code"},
         "",
         "Error: File list list holds a NUL byte: for names that end with a NUL (find -print0), give -0 (--null)\n",
         1},
        {"name too long",
         "a.txt\n" + std::string((1 << 20) + 1, 'x') + "\nb.exe\n",
         {"--files-from", "list"},
         a,
         "Error: Failed to read file list list (File name too long: line 2 is longer than 1 MiB)\n",
         1},
        {"name too long skipped",
         "a.txt\n" + std::string((1 << 20) + 1, 'x') + "\nb.exe\n",
         {"--files-from", "list", "--keep-going"},
         a + b,
         "Warning: skipped \"list\": Failed to read file list list (File name too long: line 2 is longer than 1 "
         "MiB)\n",
         1},
        {"missing list",
         "",
         {"a.txt", "--files-from", "nolist"},
         "",
         "Error: Failed to open file list nolist (" + missing + ")\n",
         1},
    };
    for (const auto& c : cases) {
        // Written anew for each case, since the content differs. The "missing list" case ignores
        // it and names a file that does not exist.
        write_text("list", c.list);
        fs::remove(dir_ / "r.xml");
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-r", "r.xml"});
        // The list is connected to standard input in all cases, but only the case with
        // "--files-from -" reads it from there.
        const auto r = run(args, {}, std::chrono::seconds(60), std::nullopt, "list");
        EXPECT_EQ(r.out, banner + c.out) << c.label;
        EXPECT_EQ(r.err, no_root_warning() + c.err) << c.label;
        EXPECT_EQ(r.exit_code, c.exit_code) << c.label;
        // A list that cannot be opened stops the run before any output.
        EXPECT_EQ(fs::exists(dir_ / "r.xml"), c.label != std::string("missing list")) << c.label;
    }
}

// A listed path that names an output, or the file it replaces, is left out
// as the walk leaves it out of a folder: the run goes on, its outputs are
// put in place, and the exit status is that of the other files.
TEST_F(e2e_test, ListedOutputsAreLeftOut)
{
    write("b.exe", pe_builder_t(format_t::pe32).build().bytes);
    // The three names are an existing report, an existing JSON file spelled differently from its
    // option, and a report that does not exist yet. Comparing the texts of the paths would miss
    // the second.
    for (const char* listed : {"r.xml", "./j.jsonl", "new.xml"}) {
        // Both files get content of the right kind, since an output may replace only such a file.
        write_text("r.xml", declaration + "<entries/>");
        write_text("j.jsonl", "{}\n");
        fs::remove(dir_ / "new.xml");
        write_text("list", std::string("b.exe\n") + listed + "\nb.exe\n");
        const std::string report = listed == std::string("new.xml") ? "new.xml" : "r.xml";
        const auto r = run({"--files-from", "list", "-r", report, "--json", "j.jsonl", "--exit-code"});
        EXPECT_EQ(r.out, banner + line("b.exe", "[No Taggant]") + line("b.exe", "[No Taggant]")) << listed;
        EXPECT_EQ(r.err, no_root_warning()) << listed;
        EXPECT_EQ(r.exit_code, 3) << listed;
        const std::string lines = read_file(dir_ / "j.jsonl");
        // b.exe stands before and after the output's name in the list, so two lines show that the
        // run went on past the entry it left out.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << listed;
        EXPECT_EQ(lines.find(listed), std::string::npos) << listed;
        EXPECT_NE(read_file(dir_ / report).find("<path>b.exe</path>"), std::string::npos) << listed;
        EXPECT_EQ(read_file(dir_ / report).find(listed), std::string::npos) << listed;
    }
    // The list itself is an input too, and a path given directly that names
    // an output is still refused before anything is written.
    auto r = run({"--files-from", "list", "-r", "list"});
    EXPECT_EQ(r.err, no_root_warning() + "Error: Report file list is the same file as the file list list\n");
    EXPECT_EQ(r.exit_code, 1);
    // Unlike a listed path, an input given on the command line is not left out: the whole run is
    // refused.
    r = run({"b.exe", "--json", "b.exe"});
    EXPECT_EQ(r.err, no_root_warning() + "Error: JSON file b.exe is the same file as the input b.exe\n");
    EXPECT_EQ(r.exit_code, 1);
}

// An existing regular file is replaced only by what it already holds, so
// that "-r setup.exe other.exe" cannot turn a program into a report. Empty
// files and files that are not regular (written in place) are fine.
TEST_F(e2e_test, AnOutputReplacesOnlyItsOwnKind)
{
    write("b.exe", pe_builder_t(format_t::pe32).build().bytes);
    write("setup.exe", pe_builder_t(format_t::pe32).build().bytes);
    const struct {
        const char* label;
        std::string option;
        // An empty string stands for a copy of setup.exe, and "<empty>" for a file of no bytes.
        // The loop below translates both.
        std::string before;
        std::string error;  // empty: replaced
    } cases[] = {
        {"program as report", "-r", "", "Error: Report file \"out\" exists and is not a report\n"},
        {"text as report", "-r", "text\n", "Error: Report file \"out\" exists and is not a report\n"},
        {"JSON as report", "-r", "{\"path\":\"b.exe\"}\n", "Error: Report file \"out\" exists and is not a report\n"},
        {"program as JSON", "--json", "", "Error: JSON file \"out\" exists and is not JSON Lines\n"},
        {"report as JSON", "--json", declaration, "Error: JSON file \"out\" exists and is not JSON Lines\n"},
        {"empty report", "-r", "<empty>", ""},
        {"earlier report", "-r", declaration + "<entries>\n</entries>", ""},
        {"bare root", "-r", "<entries/>", ""},
        {"report with a byte order mark", "-r", "\xEF\xBB\xBF" + declaration + "<entries/>", ""},
        {"empty JSON", "--json", "<empty>", ""},
        {"earlier JSON lines", "--json", "{\"path\":\"a\"}\n", ""},
    };
    for (const auto& c : cases) {
        if (c.before.empty())
            fs::copy_file(dir_ / "setup.exe", dir_ / "out", fs::copy_options::overwrite_existing);
        else
            write_text("out", c.before == "<empty>" ? "" : c.before);
        // Read back from the disk, because for the copied program the table holds no content to
        // compare with.
        const std::string before = read_file(dir_ / "out");
        const auto r = run({c.option, "out", "b.exe"});
        if (c.error.empty()) {
            EXPECT_EQ(r.exit_code, 0) << c.label << ": " << r.err;
            // The name of the analysed file appears in the output only if the old content was
            // replaced.
            EXPECT_NE(read_file(dir_ / "out").find("b.exe"), std::string::npos) << c.label;
        } else {
            EXPECT_EQ(r.out, banner) << c.label;
            EXPECT_EQ(r.err, no_root_warning() + c.error) << c.label;
            EXPECT_EQ(r.exit_code, 1) << c.label;
            EXPECT_EQ(read_file(dir_ / "out"), before) << c.label;
        }
        // b.exe, setup.exe and "out" are the three names allowed, whether the output was replaced
        // or refused.
        EXPECT_EQ(listing_order("").size(), 3u) << c.label << ": a temporary file was left";
    }
    // Not a regular file: written in place as before.
    const auto r = run({"-r", "/dev/null", "b.exe"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

// "-r -" is standard output, as "--json -" is: it then holds the report and
// nothing else; both at once are refused. With either, standard output holds
// the format alone even after a usage error: banner and help go to standard
// error.
TEST_F(e2e_test, AFormatOnStandardOutputIsAllItHolds)
{
    write("b.exe", pe_builder_t(format_t::pe32).build().bytes);
    write_text("d/x.txt");
    const std::string entry = declaration + "<entries>" + report_entry("b.exe", true) + "\n</entries>";
    // Three spellings of the same request: a separate value, a value attached to the short option,
    // and the long option with "=".
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-r", "-", "b.exe"}, {"-r-", "b.exe", "-b", "-c"}, {"--report=-", "b.exe"}}) {
        const auto r = run(args);
        // The XML declaration has to be at offset 0, so not even a line feed may come before it.
        EXPECT_EQ(r.out.find(declaration), 0u) << args[0];
        EXPECT_EQ(r.out.find("Corvane"), std::string::npos) << args[0];
        EXPECT_EQ(r.out.find("[No Taggant]"), std::string::npos) << args[0];
        EXPECT_NE(r.out.find("<path>b.exe</path>"), std::string::npos) << args[0];
        EXPECT_EQ(r.err, no_root_warning()) << args[0];
        EXPECT_EQ(r.exit_code, 0) << args[0];
    }
    // The "-" must not have been taken as an ordinary file name.
    EXPECT_FALSE(fs::exists(dir_ / "-"));
    // Byte for byte the report a file gets.
    const auto to_file = run({"-r", "r.xml", "b.exe", "d"});
    EXPECT_EQ(to_file.exit_code, 0);
    EXPECT_EQ(run({"-r", "-", "b.exe", "d"}).out, read_file(dir_ / "r.xml"));
    const struct {
        std::vector<std::string> args;
        std::string err;
        int exit_code;
    } cases[] = {
        {{"--json", "-", "--bogus", "b.exe"}, banner + "Error: unrecognised option '--bogus'\n", 1},
        {{"-r", "-", "--bogus", "b.exe"}, banner + "Error: unrecognised option '--bogus'\n", 1},
        {{"--json=-", "-h"}, banner + listing + "\n", 0},
        {{"-r", "-", "--json", "-", "b.exe"},
         banner + "Error: standard output can hold only one format: give --json - or -r -, not both\n",
         1},
        {{"--json", "-"}, "Error: the option '--input' is required but missing\n" + listing + "\n", 1},
    };
    for (const auto& c : cases) {
        std::string label;
        // The arguments are joined for the message because several cases start with the same
        // option, and the first one alone would not tell them apart.
        for (const auto& arg : c.args)
            label += arg + " ";
        const auto r = run(c.args);
        // Standard output stays empty even when the run ends early, so a program reading the
        // format never meets other text.
        EXPECT_EQ(r.out, "") << label;
        EXPECT_EQ(r.err, c.err) << label;
        EXPECT_EQ(r.exit_code, c.exit_code) << label;
    }
}

// The summary goes to standard error alone, forced on or off; it is off by
// default when standard error is not a terminal. Standard output is the same
// with it or without it.
TEST_F(e2e_test, SummaryLineOnStandardError)
{
    write_text("a.txt");
    write_text("d/x.txt");
    write("b.exe", pe_builder_t(format_t::pe32).build().bytes);
    const std::string out = banner + line("a.txt", "[Invalid PE]") + line("b.exe", "[No Taggant]");
    // The totals for a.txt and b.exe, which each case analyses first. The part about skips and
    // errors varies and is appended per case.
    const std::string counts = "Summary: 2 files: 0 Taggant VALID, 0 Taggant INVALID, 1 No Taggant, 1 Invalid PE; ";
    const struct {
        const char* label;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"default off", {}, ""},
        {"forced", {"--summary"}, counts + "0 skipped, 0 errors\n"},
        {"forced off", {"--no-summary"}, ""},
        {"last wins", {"--summary", "--no-summary"}, ""},
        {"skipped",
         {"--summary", "--keep-going", "none"},
         "Warning: skipped \"none\": bad open: No such file or directory: \"none\"\n" + counts
             + "1 skipped, 0 errors\n"},
        {"after an error",
         {"--summary", "none"},
         "Error: bad open: No such file or directory: \"none\"\n" + counts + "0 skipped, 1 errors\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"a.txt", "b.exe"};
        // The extra arguments follow the two good files, so even the case that stops at "none" has
        // both verdict lines out by then.
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run(args);
        EXPECT_EQ(r.out, out) << c.label;
        // The summary is the last line on standard error, after the warning or the error that it
        // counts.
        EXPECT_EQ(r.err, no_root_warning() + c.err) << c.label;
    }
    // A single file is announced as "1 file", without the plural. With --json - the summary must
    // stay out of the stream, which the last check confirms.
    const auto one = run({"d", "--summary", "--json", "-"});
    EXPECT_EQ(one.err, no_root_warning()
                           + "Summary: 1 file: 0 Taggant VALID, 0 Taggant INVALID, 0 No Taggant, 1 Invalid PE; 0 "
                             "skipped, 0 errors\n");
    EXPECT_EQ(one.out.find("Summary"), std::string::npos);
}

}  // namespace
