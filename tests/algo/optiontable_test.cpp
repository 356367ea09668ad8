/*
 * Checks how a table of option rows becomes help text and a getopt-style scanner, how parsed
 * values reach bound fields, and how read filters are built from a name with parameters. Small
 * helpers flatten each outcome into strings, so one comparison covers a whole parse or help page.
 * The scanner reports through the process-wide optarg and optind, which have to be read before
 * another parse runs. Tests that silence it through opterr turn it back on, and the driver usage
 * test takes its entries out of the shared algo registry again.
 */
#include "algo/optiontable.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo.h"
#include "readdata/reads/readfilter.h"

namespace plx {

namespace {

// Prints into a growing memory stream, so the exact bytes can be compared without a temporary
// file.
std::string usageOf(const OptionTable& table, const char* header) {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    table.printUsage(out, header);
    // Closing flushes the stream and settles text and size, so neither may be read earlier; the
    // buffer is malloc'ed and belongs to the caller, hence the free below.
    std::fclose(out);
    std::string s(text, size);
    std::free(text);
    return s;
}

std::string blanks(int n) {
    return std::string(size_t(n), ' ');
}

// Owns the argument texts of one parse.
struct Args {
    std::vector<std::string> text;
    // Points into the strings of text, so a copied Args would still refer to the strings of the
    // one it was copied from. The scanner may reorder these pointers, which leaves text in its
    // given order.
    std::vector<char*> argv;
    explicit Args(std::vector<std::string> args) : text(std::move(args)) {
        for (std::string& a : text) argv.push_back(a.data());
        // argv ends in a null pointer as in main; argc() leaves it out because it counts text.
        argv.push_back(nullptr);
    }
    int argc() const { return int(text.size()); }
};

// (result, row name or "", optarg or "") of every parse result up to -1.
std::vector<std::string> scan(OptionTable& table, Args& args) {
    std::vector<std::string> got;
    int index = -1;
    // A return of 0 means a row without a short letter, and only then is index used to find the
    // name; other returns are the letter itself or '?'.
    for (int c; (c = table.parse(args.argc(), args.argv.data(), &index)) != -1;) {
        std::string item =
            c == 0 ? std::string("0:") + table.rows[size_t(index)].name : std::string(1, char(c));
        if (optarg) item += "=" + std::string(optarg);
        got.push_back(item);
    }
    // By the time parse returns -1 the positional arguments have been moved to the end, and optind
    // is the first of them. The "+" keeps them apart from options in the result.
    for (int k = optind; k < args.argc(); ++k) got.push_back("+" + std::string(args.argv[k]));
    return got;
}

}  // namespace

// Help texts start in column 24; labels of 24 or more characters put it on
// the next line; every line of a multi-line text is indented to the column.
TEST(OptionTableTest, UsageLineLayout) {
    // The null name ends the table, so the two rows from there on are not taken and 8 remain. A
    // null help text hides a row from the usage, while an empty one still prints its label. A
    // label without a letter is 6 blanks, two dashes and the name: interval_padding gives 6 + 2 +
    // 16 = 24 and wraps, interval_paddin gives 23 and leaves room for one blank.
    const OptionSpec rows[] = {
        {"reference", 1, 'r', "Reference file (FASTA)"},
        {"interval_padding", 1, 0, "Amount to pad all intervals"},  // label width 24
        {"interval_paddin", 1, 0, "width 23"},
        {"passthru", 0, 0, nullptr},
        {"two", 0, 0, "first\nsecond"},
        {"trailing", 0, 0, "ends\n"},
        {"empty", 0, 0, ""},
        {"x", 2, 'x', "three\nlines\nhere"},
        {nullptr, 0, 0, "never read"},
        {"after_end", 0, 0, "not a row"},
    };
    OptionTable table;
    table.addOptions(rows);
    ASSERT_EQ(table.rows.size(), 8u);
    const std::string expected =
        "\nOptions:\n"
        "  -r, --reference" +
        blanks(7) +
        "Reference file (FASTA)\n"
        "      --interval_padding\n" +
        blanks(24) +
        "Amount to pad all intervals\n"
        "      --interval_paddin width 23\n"
        "      --two" +
        blanks(13) + "first\n" + blanks(24) +
        "second\n"
        "      --trailing" +
        blanks(8) + "ends\n" + blanks(24) +
        "\n"
        "      --empty" +
        blanks(11) +
        "\n"
        "  -x, --x" +
        blanks(15) + "three\n" + blanks(24) + "lines\n" + blanks(24) + "here\n";
    EXPECT_EQ(usageOf(table, "\nOptions:"), expected);
    // A null header drops the header together with its newline: "\nOptions:\n" is 10 characters.
    EXPECT_EQ(usageOf(table, nullptr), expected.substr(10));
}

// Short letters with their argument kinds, rows without a letter as 0 and
// their name, '?' for unknown options and missing arguments, positional
// arguments moved behind the options.
TEST(OptionTableTest, ParseRowsAndErrors) {
    // The second field is the argument kind as in getopt_long: 0 none, 1 required, 2 optional.
    const OptionSpec rows[] = {
        {"input", 1, 'i', "in"},     {"help", 0, 'h', "help"}, {"level", 2, 'l', nullptr},
        {"temp_dir", 1, 0, nullptr}, {"skip", 0, 0, nullptr},  {nullptr, 0, 0, nullptr},
    };
    OptionTable table;
    table.addOptions(rows);
    // An optional argument counts only when attached: "-hl3" is h followed by l with 3, whereas
    // "-l" before "pos2" yields a bare l and leaves pos2 positional.
    Args args({"prog", "-i", "a.bam", "pos1", "--input=b.bam", "-hl3", "--temp_dir", "/t", "--skip",
               "-l", "pos2", "--level=9"});
    EXPECT_EQ(scan(table, args),
              (std::vector<std::string>{"i=a.bam", "i=b.bam", "h", "l=3", "0:temp_dir=/t", "0:skip",
                                        "l", "l=9", "+pos1", "+pos2"}));

    opterr = 0;  // keep the scanner's own diagnostics out of the test log
    OptionTable again;
    again.addOptions(rows);
    // A required argument takes the next word even when it looks like an option, so "-q" becomes
    // the value of --input and is not reported as unknown. The final --temp_dir has no word left
    // and gives '?'.
    Args bad({"prog", "--nope", "--input", "-q", "--temp_dir"});
    EXPECT_EQ(scan(again, bad), (std::vector<std::string>{"?", "i=-q", "?"}));
    opterr = 1;
}

// Rows added after a parse rebuild the scanner, which starts again at the
// first argument, also after a parse that stopped inside a cluster of
// short options.
TEST(OptionTableTest, AddOptionAndReparse) {
    opterr = 0;
    OptionTable table;
    table.addOption({"alpha", 0, 'a', "a"});
    // z is unknown and shares its word with a, so this single call leaves the scanner in the
    // middle of "-za". A scanner that resumed from there would misread the next argument list.
    Args first({"prog", "-za", "-a"});
    int index = 0;
    EXPECT_EQ(table.parse(first.argc(), first.argv.data(), &index), '?');  // stops before 'a'

    table.addOption({"beta", 1, 'b', "b"});
    Args second({"prog", "-b", "v", "--alpha", "x"});
    EXPECT_EQ(scan(table, second), (std::vector<std::string>{"b=v", "a", "+x"}));

    // The scan above ran to its end with optind at 4, the index of "x". Without a restart the same
    // arguments would yield no options the second time, and here no row was added to cause one.
    table.invalidate();
    EXPECT_EQ(scan(table, second), (std::vector<std::string>{"b=v", "a", "+x"}));
    opterr = 1;
}

TEST(OptionTableTest, FromLongOptionRecords) {
    // The val member becomes the short letter and a null name ends the records. These records
    // carry no help text, so the rows parse normally but the usage stays empty.
    const struct option records[] = {
        {"input", required_argument, nullptr, 'i'},
        {"flag", no_argument, nullptr, 0},
        {nullptr, 0, nullptr, 0},
    };
    OptionTable table(records);
    ASSERT_EQ(table.rows.size(), 2u);
    EXPECT_EQ(table.rows[0].shortName, 'i');
    EXPECT_EQ(table.rows[1].help, nullptr);
    EXPECT_EQ(usageOf(table, nullptr), "");
    Args args({"prog", "-ix", "--flag"});
    EXPECT_EQ(scan(table, args), (std::vector<std::string>{"i=x", "0:flag"}));
}

namespace {

// The least an Algo needs to be given to a builder; the usage test looks only at registered names
// and never runs one.
class TestAlgo : public Algo {
  public:
    TestAlgo(AlgoContext* context, int, char** argv) : Algo(context, argv[0]) {}
    void processResult(const Shard*, std::unique_ptr<Result>) override {}
    std::unique_ptr<Engine> createEngine(AlgoContext*) override { return nullptr; }
};

}  // namespace

// The driver usage: its lines, then the listed algos in byte-wise order.
TEST(OptionTableTest, DriverUsageListsListedAlgos) {
    TemplateAlgoBuilder<TestAlgo> lower("aaTestLower", "Test");
    // Registered under "__INTERNAL__", which has to keep the name out of the printed list.
    TemplateAlgoBuilder<TestAlgo> hidden("TestHiddenAlgo", "__INTERNAL__");
    const OptionSpec rows[] = {{"reference", 1, 'r', "Reference file (FASTA)"},
                               {"passthru", 0, 0, nullptr},
                               {nullptr, 0, 0, nullptr}};
    OptionTable table;
    table.addOptions(rows);
    testing::internal::CaptureStderr();
    printDriverUsage("drv", table);
    const std::string text = testing::internal::GetCapturedStderr();
    // The registry outlives this test, so both names go before the first ASSERT, which could
    // return early and leave them to later tests.
    algoRegistry().erase("aaTestLower");
    algoRegistry().erase("TestHiddenAlgo");

    std::string expected =
        "Usage: drv [options] --algo <algo_name> [algo_options]\n"
        "\nOptions:\n"
        "  -r, --reference" +
        blanks(7) +
        "Reference file (FASTA)\n"
        "\nFor algo specific help information, type\n"
        "    drv --help --algo <algo_name>\n"
        "\nAvailable algos:\n";
    // Has to be fatal: if the text were shorter than expected, the substr below would throw.
    ASSERT_EQ(text.substr(0, expected.size()), expected);
    // What remains is the list alone, one algo per line. The last check takes 14 characters: 2
    // blanks, the 11 of aaTestLower and the newline.
    const std::string list = text.substr(expected.size());
    EXPECT_NE(list.find("  ReadWriter\n"), std::string::npos);
    EXPECT_EQ(list.find("TestHiddenAlgo"), std::string::npos);
    // Upper case sorts before lower case.
    EXPECT_EQ(list.substr(list.size() - 14), "  aaTestLower\n");
}

// The parameters after the first comma go to the named filter's builder.
TEST(CreateReadFilterTest, NameAndParameters) {
    auto withParams = createReadFilter("MapQualFilter,min_map_qual=20");
    // The cast result is borrowed; withParams owns the filter and has to outlive it.
    auto* mapq = dynamic_cast<MapQualFilter*>(withParams.get());
    ASSERT_NE(mapq, nullptr);
    EXPECT_EQ(mapq->min_map_qual, 20);

    // Without a comma the builder gets no parameters and the threshold stays at its default of 10.
    auto plain = createReadFilter("MapQualFilter");
    ASSERT_NE(dynamic_cast<MapQualFilter*>(plain.get()), nullptr);
    EXPECT_EQ(static_cast<MapQualFilter*>(plain.get())->min_map_qual, 10);

    auto clip = createReadFilter("OverclippingFilter,min_align_len=12,count_both_ends=false");
    auto* over = dynamic_cast<OverclippingFilter*>(clip.get());
    ASSERT_NE(over, nullptr);
    EXPECT_EQ(over->min_align_len, 12);
    EXPECT_FALSE(over->count_both_ends);

    testing::internal::CaptureStderr();
    // A bad parameter of a known filter gives a null pointer, unlike an unknown name, which
    // throws. Callers have to handle both.
    EXPECT_EQ(createReadFilter("MapQualFilter,no_such_option=1"), nullptr);
    testing::internal::GetCapturedStderr();
}

// The message quotes only the part before the first comma, and names are matched case-sensitively.
TEST(CreateReadFilter, UnknownNameThrowsItsText) {
    // The driver prints the text and exits 1 (checked end to end there).
    const std::pair<const char*, const char*> cases[] = {
        {"NoSuchFilter,a=1", "Unknown ReadFilter name NoSuchFilter"},
        // Offered as a class, not registered.
        {"FlagFilter,drop=DUP", "Unknown ReadFilter name FlagFilter"},
        {"mapqualfilter", "Unknown ReadFilter name mapqualfilter"},
    };
    for (const auto& [spec, text] : cases) {
        try {
            createReadFilter(spec);
            ADD_FAILURE() << spec << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), text);
        }
    }
}

TEST(IntegerOption, WholeBaseTenNumbersInRange) {
    EXPECT_EQ(integerOption("A", "n", "42", 0, 100), 42);
    EXPECT_EQ(integerOption("A", "n", "-7", -10, 10), -7);
    // Both limits are inclusive: 9 passes with an upper limit of 9, and below 10 and -1 fall just
    // outside 0 to 9.
    EXPECT_EQ(integerOption("A", "n", "+9", 0, 9), 9);
    EXPECT_EQ(integerOption("A", "n", "-2147483648", INT32_MIN, INT32_MAX), INT32_MIN);
    // The whole text has to be one number, so blanks on either side, a lone sign and trailing
    // letters are refused, as is a value too large for 64 bits.
    const char* refused[] = {"", "x", "12x", " 5", "5 ", "0x10", "1e3", "-", "10", "-1", "99999999999999999999"};
    for (const char* value : refused) {
        try {
            integerOption("A", "level", value, 0, 9);
            ADD_FAILURE() << "'" << value << "' was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "Error: A: invalid value " + std::string(value) +
                                                 " for option --level (an integer from 0 to 9)\n");
        }
    }
}

namespace {

// The bound fields of one parse.
struct Bound {
    int32_t number = -1;
    int32_t bounded = -1;
    int32_t whole = -1;
    int32_t mode = -1;
    int32_t bits = 1;
    double real = -1;
    bool flag = false;
    std::string path;
    std::vector<std::string> list;
};

// Parses argv through one row of each kind; the fields as text, or the error.
std::string bindAndParse(std::vector<std::string> argv, const char* unknownText = nullptr) {
    static const OptionSpec rows[] = {
        {"number", 1, 0, nullptr},  {"bounded", 1, 0, nullptr}, {"whole", 1, 0, nullptr},
        {"mode", 1, 'm', nullptr},  {"bits", 0, 0, nullptr},    {"real", 1, 0, nullptr},
        {"flag", 0, 'f', nullptr},  {"path", 1, 0, nullptr},    {"list", 1, 'l', nullptr},
        {"unbound", 1, 0, nullptr}, {nullptr, 0, 0, nullptr},
    };
    static const char* const modes[] = {"one", "two"};
    OptionTable table;
    table.addOptions(rows);
    Bound b;
    OptionBindings bindings("Algo");
    // Each binding names a row by its long name and refers to a field of b, which is filled only
    // while parse runs, so b has to live until then.
    bindings.number("number", b.number)
        .bounded("bounded", b.bounded, 0, 255)
        .integer("whole", b.whole, 0, 9)
        .choice("mode", b.mode, modes, ": unknown mode ")
        .setBits("bits", b.bits, 6)
        .real("real", b.real)
        .flag("flag", b.flag)
        .text("path", b.path)
        .list("list", b.list);
    if (unknownText) bindings.whenUnknown(unknownText);
    // The scanner starts at index 1, so the program name slot must be filled or the first option
    // would be skipped.
    argv.insert(argv.begin(), "prog");
    Args args(argv);
    opterr = 0;
    try {
        table.parse(args.argc(), args.argv.data(), bindings);
    } catch (const std::invalid_argument& e) {
        // opterr is global, so it is restored on the error path as well as after a good parse.
        opterr = 1;
        return e.what();
    }
    opterr = 1;
    std::string text = std::to_string(b.number) + " " + std::to_string(b.bounded) + " " +
                       std::to_string(b.whole) + " " + std::to_string(b.mode) + " " +
                       std::to_string(b.bits) + " " + std::to_string(b.real) + " " +
                       (b.flag ? "flag" : "-") + " [" + b.path + "]";
    for (const std::string& item : b.list) text += " " + item;
    for (int k = optind; k < args.argc(); ++k) text += " +" + std::string(args.argv[size_t(k)]);
    return text;
}

}  // namespace

// Each kind of bound row, short letters bound through their long names,
// unbound rows accepted, and every refusal with its text.
TEST(OptionBindingsTest, RowsBindTheirFields) {
    // number is lenient: 4294967297 is 2^32 + 1 and keeps its low 32 bits, 1, and "7x" reads as 7.
    // bounded checks before narrowing, or 4294967296 would slip through as 0. mode stores the
    // index of the matching word regardless of case, so TWO gives 1. A repeated --path keeps the
    // last value, while list collects each one. A missing argument reads as an unknown option,
    // since the scanner returns '?' for both.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, "-1 -1 -1 -1 1 -1.000000 - []"},
        {{"--number", "4294967297", "--bounded", "255",       "--whole", "+9", "--mode", "TWO",
          "--bits",   "--real",     "0.5",       "-f",        "--path",  "a",  "--path", "b",
          "-l",       "x",          "--list=y",  "--unbound", "z",       "out"},
         "1 255 9 1 7 0.500000 flag [b] x y +out"},
        {{"-m", "one", "--number", "7x"}, "7 -1 -1 0 1 -1.000000 - []"},
        {{"--bounded", "256"}, "Algo: invalid bounded 256"},
        {{"--bounded", "-1"}, "Algo: invalid bounded -1"},
        {{"--bounded", "4294967296"}, "Algo: invalid bounded 4294967296"},
        {{"--whole", "10"},
         "Error: Algo: invalid value 10 for option --whole (an integer from 0 to 9)\n"},
        {{"--mode", "three"}, "Algo: unknown mode three"},
        {{"--nope"}, "Algo: unknown option"},
        {{"--path"}, "Algo: unknown option"},
        {{"-q"}, "Algo: unknown option"},
    };
    for (const auto& [argv, expected] : cases) EXPECT_EQ(bindAndParse(argv), expected) << argv.size();
    // The replacement text follows the algo name directly and the scanner's '?' is appended, not
    // the option as typed. Any blank before it has to come from the text itself, as the second
    // case shows.
    EXPECT_EQ(bindAndParse({"--nope"}, ": invalid option "), "Algo: invalid option ?");
    EXPECT_EQ(bindAndParse({"-q"}, ": invalid option"), "Algo: invalid option?");
}

}  // namespace plx
