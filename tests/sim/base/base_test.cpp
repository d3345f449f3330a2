// The base layer: numbers of the command line, whole-or-nothing output
// files.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/gnuplot.h"
#include "base/input_file.h"
#include "base/output_file.h"
#include "base/usage.h"

namespace {

using namespace ostrel_sim;
namespace fs = std::filesystem;

TEST(CommandLineNumber, TakesOneSignAndSaysWhyItRefuses)
{
    EXPECT_EQ(parse_number("+2", "x"), 2.0);
    EXPECT_EQ(parse_number("-2.5e-3", "x"), -2.5e-3);
    EXPECT_EQ(parse_number("4.9e-324", "x"), 4.9e-324);
    EXPECT_TRUE(std::isinf(parse_number("+inf", "x")));
    EXPECT_TRUE(std::isnan(parse_number("nan", "x")));
    const std::pair<const char *, const char *> refused[] = {
        {"+-2", "x: '+-2' is not a number"},  {"++2", "x: '++2' is not a number"},
        {"", "x: '' is not a number"},        {"1.5x", "x: '1.5x' is not a number"},
        {"1e-999", "x: '1e-999' underflows"}, {"-1e-999", "x: '-1e-999' underflows"},
        {"1e999", "x: '1e999' overflows"},
    };
    for (const auto &[text, message] : refused) {
        SCOPED_TRACE(text);
        try {
            parse_number(text, "x");
            ADD_FAILURE() << "accepted";
        } catch (const usage_error &e) {
            EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << e.what();
        }
    }
}

// Whole numbers are digits only, within their range; every refusal in the
// same words.
TEST(CommandLineNumber, WholeNumbersAreDigitsWithinTheirRange)
{
    EXPECT_EQ(parse_whole("7", "x", 1), 7u);
    EXPECT_EQ(parse_whole("+007", "x", 1), 7u);
    EXPECT_EQ(parse_whole("9223372036854775807", "x", 0), whole_max);
    EXPECT_EQ(parse_whole("9007199254740993", "x", 0), 9007199254740993u); // above 2^53
    EXPECT_EQ(parse_whole("1024", "x", 1, 1024), 1024u);
    const std::pair<const char *, const char *> refused[] = {
        {"0", "x must be a whole number >= 1, got '0'"},
        {"-1", "x must be a whole number >= 1, got '-1'"},
        {"0x10", "x must be a whole number >= 1, got '0x10'"},
        {"1e3", "x must be a whole number >= 1, got '1e3'"},
        {"2.0", "x must be a whole number >= 1, got '2.0'"},
        {"", "x must be a whole number >= 1, got ''"},
        {"+", "x must be a whole number >= 1, got '+'"},
        {" 2", "x must be a whole number >= 1, got ' 2'"},
        {"9223372036854775808", "x must be a whole number >= 1, got '9223372036854775808'"},
        {"18446744073709551617", "x must be a whole number >= 1, got '18446744073709551617'"},
    };
    for (const auto &[text, message] : refused) {
        SCOPED_TRACE(text);
        try {
            parse_whole(text, "x", 1);
            ADD_FAILURE() << "accepted";
        } catch (const usage_error &e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
    EXPECT_THROW(parse_whole("1025", "x", 1, 1024), usage_error);
    try {
        parse_whole("1025", "--workers", 1, 1024);
    } catch (const usage_error &e) {
        EXPECT_EQ(std::string(e.what()),
                  "--workers must be a whole number from 1 to 1024, got '1025'");
    }
    EXPECT_THROW(parse_path("", "--out", "folder"), usage_error);
    EXPECT_EQ(parse_path("a", "--out", "folder"), "a");
}

// What a message echoes stays one line of plain text: control characters,
// DEL, C1 controls and bytes that are not UTF-8 are escaped, UTF-8 kept.
TEST(EchoedText, ControlCharactersAndBrokenUtf8AreEscaped)
{
    EXPECT_EQ(printable("kp_vel"), "kp_vel");
    EXPECT_EQ(printable("a\nb\tc\rd"), "a\\nb\\tc\\rd");
    EXPECT_EQ(printable(std::string("a\0b", 3)), "a\\0b");
    EXPECT_EQ(printable("\x1b[31mred"), "\\x1b[31mred");
    EXPECT_EQ(printable("\x7f"), "\\x7f");
    EXPECT_EQ(printable("J_kgm\xc2\xb2 \xc3\xa9t\xc3\xa9"), "J_kgm\xc2\xb2 \xc3\xa9t\xc3\xa9");
    EXPECT_EQ(printable("\xc2\x9b"
                        "2J"),
              "\\xc2\\x9b"
              "2J");                                         // C1 CSI
    EXPECT_EQ(printable("\xff\xc3"), "\\xff\\xc3");          // not UTF-8, cut short
    EXPECT_EQ(printable("\xed\xa0\x80"), "\\xed\\xa0\\x80"); // a surrogate
    EXPECT_EQ(printable("\xe2\x82\xac"), "\xe2\x82\xac");    // the euro sign
}

// A user's input file is read only when it is a regular file of a sensible
// size: a folder, a FIFO (without waiting for a writer), a device and an
// empty or oversized file are refused, each saying why.
TEST(InputFile, OnlyARegularFileOfItsSizeIsRead)
{
    const fs::path dir = fs::path(OSTREL_SIM_TEST_DIR) / "input-file";
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto write = [&dir](const char *name, const std::string &text) {
        std::ofstream(dir / name, std::ios::binary) << text;
        return (dir / name).string();
    };
    EXPECT_EQ(read_input_file(write("ok.toml", "0123456789"), "scenario file", 10), "0123456789");
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::pair<std::string, std::string> refused[] = {
        {dir.string(), dir.string() + ": is a folder, not a scenario file"},
        {fifo, fifo + ": is a FIFO, not a scenario file"},
        {"/dev/zero", "/dev/zero: is a character device, not a scenario file"},
        {"/dev/null", "/dev/null: is a character device, not a scenario file"},
        {write("empty.toml", ""),
         (dir / "empty.toml").string() + ": is empty, not a scenario file"},
        {write("large.toml", "01234567890"),
         (dir / "large.toml").string() + ": is 11 bytes; a scenario file is at most 10 bytes"},
        {(dir / "missing.toml").string(),
         (dir / "missing.toml").string() +
             ": cannot read the scenario file: No such file or directory"},
    };
    for (const auto &[path, message] : refused) {
        SCOPED_TRACE(path);
        try {
            read_input_file(path, "scenario file", 10);
            ADD_FAILURE() << "accepted";
        } catch (const usage_error &e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

// The user's words reach a gnuplot script only inside a single-quoted
// string that nothing in them can end: no quote, no line break (a new
// command), no backquote (command substitution), no @ (a macro), no
// backslash, no NUL and no byte above 127 survives, and plain words stay.
TEST(GnuplotQuoting, NothingOfTheTextCanEndTheString)
{
    const std::string hostile[] = {
        "a' . system('touch /tmp/x') . 'b",
        "line one\nsystem(\"touch x\")",
        "cr\rset output 'x'",
        "back`touch x`quote",
        "macro @x",
        "it\\'s escaped\\",
        std::string("nul\0' . system('x') . '", 24),
        "caf\xc3\xa9 ' \xe2\x80\x99",
        "\"double\" quotes; and a semicolon",
    };
    for (const std::string &text : hostile) {
        SCOPED_TRACE(text);
        const std::string q = gnuplot_quoted(text);
        ASSERT_GE(q.size(), 2u);
        EXPECT_EQ(q.front(), '\'');
        EXPECT_EQ(q.back(), '\'');
        const std::string inner = q.substr(1, q.size() - 2);
        for (const char ch : inner) {
            const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                               (ch >= '0' && ch <= '9') ||
                               std::string(" .,:-/%()_=+<>").find(ch) != std::string::npos;
            EXPECT_TRUE(plain) << "'" << ch << "' ("
                               << static_cast<int>(static_cast<unsigned char>(ch))
                               << ") got through";
        }
    }
    EXPECT_EQ(gnuplot_quoted("ostrel-sim velocity: speed step to 20 rad/s, load (0.05 N.m) <10 %>"),
              "'ostrel-sim velocity: speed step to 20 rad/s, load (0.05 N.m) <10 %>'");
    EXPECT_EQ(gnuplot_quoted("a' . system('x') . 'b"), "'a . system(x) . b'");
}

TEST(OutputFile, AppearsWholeOnCommitAndNotAtAllOtherwise)
{
    const fs::path dir = fs::path(OSTREL_SIM_TEST_DIR) / "output-file";
    fs::remove_all(dir);
    fs::create_directories(dir);
    write_output(dir.string(), "a.txt", "old");
    {
        output_file f(dir.string(), "a.txt");
        std::fputs("new, unfinished", f.get());
        std::fflush(f.get());
        EXPECT_EQ(fs::file_size(dir / "a.txt"), 3u); // the old file stays until the commit
    }
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto &e : fs::directory_iterator(dir)) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u); // the abandoned temporary file is gone
    {
        output_file f(dir.string(), "a.txt");
        std::fputs("new", f.get());
        f.commit();
    }
    std::ifstream in(dir / "a.txt");
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "new");
    EXPECT_THROW(output_file((dir / "no-such-folder").string(), "a.txt"), output_error);
}
// The temporary file of an open output is what a fatal signal's handler
// removes; an output folder removes the stale partials of its names only,
// and only while no other process holds the folder.
TEST(OutputFile, PartialsGoOnASignalAndWithTheNextRunInTheFolder)
{
    const fs::path dir = fs::path(OSTREL_SIM_TEST_DIR) / "partials";
    fs::remove_all(dir);
    fs::create_directories(dir);
    {
        output_file f(dir.string(), "run.csv");
        ASSERT_TRUE(fs::exists(f.temp_path()));
        remove_partial_outputs();
        EXPECT_FALSE(fs::exists(f.temp_path()));
    }
    auto plant = [&dir](const char *name) { std::ofstream(dir / name) << "left"; };
    plant(".run.csv.Ab12Cd");
    plant(".run.csv.Ab12C"); // not mkstemp's six characters
    plant(".other.csv.Ab12Cd");
    {
        // Another process writes there now (a lock on the folder): its
        // partials are its own.
        const int held = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
        const output_folder busy(dir.string(), {"run.csv"});
        EXPECT_TRUE(fs::exists(dir / ".run.csv.Ab12Cd"));
        ::close(held);
    }
    {
        const output_folder folder(dir.string(), {"run.csv", "plot.png"});
        EXPECT_FALSE(fs::exists(dir / ".run.csv.Ab12Cd"));
        EXPECT_TRUE(fs::exists(dir / ".run.csv.Ab12C"));
        EXPECT_TRUE(fs::exists(dir / ".other.csv.Ab12Cd"));
    }
    const fs::path file = dir / "a-file";
    std::ofstream(file) << "x";
    EXPECT_THROW(output_folder((file / "sub").string(), {}), output_error);
}

// What a call writes to this process's stderr.
template <typename F> std::string stderr_of(F call)
{
    std::fflush(stderr);
    const int saved = ::dup(2);
    FILE *capture = std::tmpfile();
    ::dup2(::fileno(capture), 2);
    call();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::rewind(capture);
    std::string text;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, capture)) > 0;) {
        text.append(buf, n);
    }
    std::fclose(capture);
    return text;
}

TEST(Gnuplot, ItsMessagesStayOffTheTerminalAndAFailureGivesTheLast)
{
    const fs::path dir = fs::path(OSTREL_SIM_TEST_DIR) / "gnuplot";
    fs::remove_all(dir);
    fs::create_directories(dir);
    // A constant signal: gnuplot warns of an empty y range.
    std::ofstream(dir / "run.csv") << "0,1\n1,1\n2,1\n";
    std::ofstream(dir / "plot.gp") << "set terminal pngcairo size 200,100\nset output png\n"
                                      "set datafile separator ','\n"
                                      "plot csv using 1:2 with lines notitle\n";
    std::string note = "unset";
    EXPECT_EQ(stderr_of([&] { note = run_gnuplot(dir.string(), "plot.gp", "run.csv", "p.png"); }),
              "");
    EXPECT_EQ(note, "");
    EXPECT_TRUE(png_complete((dir / "p.png").string()));

    std::ofstream(dir / "bad.gp") << "set output png\nplot csv using 1:2 wiht lines\n";
    EXPECT_EQ(stderr_of([&] { note = run_gnuplot(dir.string(), "bad.gp", "run.csv", "q.png"); }),
              "");
    EXPECT_EQ(note.rfind("no plot: gnuplot failed on plot.gp: ", 0), 0u) << note;
    EXPECT_NE(note.find("\"bad.gp\" line 2"), std::string::npos) << note;
}

} // namespace
