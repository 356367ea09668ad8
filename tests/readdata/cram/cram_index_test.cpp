// The .crai index: hand-made indexes for nesting, queries and the failures
// of damaged files, and samtools' own .crai of real CRAM files checked entry
// for entry against `zcat` and query by query against a plain scan.
#include <gtest/gtest.h>
#include <zlib.h>

#include <climits>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "readdata/cram/cram_index.h"
#include "cram_samtools.h"
#include "support/testsupport.h"

namespace plx {
namespace {

using testsupport::capture;
using testsupport::quote;
using testsupport::TempDir;

// Ends in a slash because file names are appended to it directly.
const std::string kIndexHtsData = "/usr/share/htslib-test/test/";

// One index entry as plain values, with start and end both inclusive. It holds no children, so two
// equal entries may still sit at different depths of the tree.
struct Entry {
    int refid, start, end;
    int64_t offset;
    int slice, len;
    // Compares all six fields, which lets whole vectors of entries be checked with a single
    // EXPECT_EQ.
    bool operator==(const Entry&) const = default;
};

// Googletest finds this by argument lookup and prints entries with it when a comparison fails, so
// it has to stay in the namespace of Entry.
std::ostream& operator<<(std::ostream& os, const Entry& e) {
    return os << e.refid << ":" << e.start << "-" << e.end << "@" << e.offset << "/" << e.slice << "/" << e.len;
}

// Copies the values and leaves out nslice and e. Tests of nesting therefore look at the nodes
// themselves.
Entry entryOf(const cram_index_node* n) {
    return {n->refid, n->start, n->end, n->offset, n->slice, n->len};
}

// An index loaded from a file, freed at the end of the scope.
struct Loaded {
    // Has to start as null: cram_index_load keeps an index that is already set and returns 0
    // without reading the file.
    cram_index_node* index = nullptr;
    int n = 0;
    int rc = -1;
    std::string messages;

    // Takes the path of the CRAM; the index is looked for at that path plus ".crai". The capture
    // begins and ends inside the constructor, because googletest allows one stderr capture at a
    // time and a test may build several of these in a row.
    explicit Loaded(const std::string& cramPath) {
        testing::internal::CaptureStderr();
        rc = cram_index_load(&index, &n, cramPath.c_str());
        messages = testing::internal::GetCapturedStderr();
    }
    // Also runs after a failed load, where index is still null.
    ~Loaded() { cram_index_free(index, n); }
    // A copy would hold the same nodes and free them a second time.
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;

    // Every entry of slot refid + 1, depth first: the order of the lines.
    std::vector<Entry> entries(int refid) const {
        std::vector<Entry> out;
        // Slot 0 belongs to refid -1, so reference 3 is in slot 4. A reference past the last slot
        // gives an empty list; refid must not be below -1, since the lower bound isn't checked.
        if (refid + 1 < n) collect(&index[refid + 1], out);
        return out;
    }
    // Adds the node's descendants but not the node itself, as a slot is just a holder without a
    // line of its own. A parent goes out before its children because its line came before theirs
    // in the file.
    static void collect(const cram_index_node* node, std::vector<Entry>& out) {
        for (int i = 0; i < node->nslice; i++) {
            out.push_back(entryOf(&node->e[i]));
            collect(&node->e[i], out);
        }
    }
};

// Returns void because the ASSERT macros need that. A failed assertion leaves this helper but not
// the calling test, which goes on and then fails at its load.
void writeGzip(const std::string& path, const std::string& text) {
    gzFile gz = gzopen(path.c_str(), "wb");
    ASSERT_NE(gz, nullptr);
    ASSERT_EQ(gzwrite(gz, text.data(), unsigned(text.size())), int(text.size()));
    // Closing writes the last compressed data and the trailer, so a write error may first show
    // here, and the file is incomplete until this has run.
    ASSERT_EQ(gzclose(gz), Z_OK);
}

// The .crai text of hand-made cases: an entry per line, refid start span
// offset slice len.
std::string craiText(const std::vector<std::vector<int64_t>>& rows) {
    std::string out;
    for (const auto& r : rows) {
        // Room for the widest line: five ints of 11 characters, a 64-bit offset of 20, five tabs,
        // a newline and the terminator make 82 bytes.
        char line[128];
        // The columns other than the offset are narrowed to int, so rows must keep them within its
        // range. Values that don't fit have to be tested with literal text, as the damaged index
        // cases do.
        EXPECT_GT(cram_index_format_line(line, sizeof line, int(r[0]), int(r[1]), int(r[2]), r[3], int(r[4]),
                                         int(r[5])),
                  0);
        out += line;
    }
    return out;
}

TEST(CramIndex, LoadsEntriesAndNestsContainedOnes) {
    TempDir tmp;
    const std::string cram = tmp.file("x.cram");
    // A line covers start to start + span - 1. The second is 120-140 inside 100-149, the third
    // 125-129 inside 120-140. The fourth, 145-149, lies outside 120-140, so nesting has to climb
    // back one level before it is attached.
    writeGzip(cram + ".crai", craiText({
                                  {0, 100, 50, 1234, 567, 890},
                                  {0, 120, 21, 1234, 1500, 10},  // inside the first
                                  {0, 125, 5, 1234, 1600, 10},   // inside the second
                                  {0, 145, 5, 1234, 1700, 10},   // inside the first only
                                  {0, 300, 100, 5000, 20, 30},
                                  {2, 1, 10, 6000, 20, 30},
                                  {-1, 0, 1, 7000, 20, 40},
                              }));
    Loaded l(cram);
    ASSERT_EQ(l.rc, 0) << l.messages;
    ASSERT_EQ(l.n, 4);  // slots -1, 0, 1, 2
    // A slot spans the whole int range, so every entry of its reference counts as contained in it.
    EXPECT_EQ(l.index[0].refid, -1);
    EXPECT_EQ(l.index[0].start, INT_MIN);
    EXPECT_EQ(l.index[0].end, INT_MAX);
    // References without lines still get a slot, which keeps the rule that reference r is found at
    // r + 1.
    EXPECT_EQ(l.index[2].nslice, 0);  // reference 1 has no lines

    // Slot 1 is reference 0. Its direct children are the entries at 100 and 300; the three
    // contained ones hang below the first.
    const cram_index_node& top = l.index[1];
    ASSERT_EQ(top.nslice, 2);
    EXPECT_EQ(entryOf(&top.e[0]), (Entry{0, 100, 149, 1234, 567, 890}));
    ASSERT_EQ(top.e[0].nslice, 2);
    EXPECT_EQ(top.e[0].e[0].start, 120);
    ASSERT_EQ(top.e[0].e[0].nslice, 1);
    EXPECT_EQ(top.e[0].e[0].e[0].start, 125);
    EXPECT_EQ(top.e[0].e[1].start, 145);
    EXPECT_EQ(top.e[1].start, 300);
    // The unmapped line has start 0 and span 1, which gives an inclusive end of 0.
    EXPECT_EQ(l.entries(-1), (std::vector<Entry>{{-1, 0, 0, 7000, 20, 40}}));
}

TEST(CramIndex, Queries) {
    TempDir tmp;
    const std::string cram = tmp.file("x.cram");
    // Reference 0: [100,149] holding [120,140] and [145,148], then gaps.
    writeGzip(cram + ".crai", craiText({
                                  {0, 100, 50, 10, 1, 1},
                                  {0, 120, 21, 20, 1, 1},
                                  {0, 145, 4, 30, 1, 1},
                                  {0, 200, 50, 40, 1, 1},
                                  {0, 400, 50, 50, 1, 1},
                                  {0, 500, 50, 60, 1, 1},
                                  {-1, 0, 1, 70, 1, 1},
                              }));
    Loaded l(cram);
    ASSERT_EQ(l.rc, 0) << l.messages;
    // Names the node found by its offset, which differs in each row above, and turns a null result
    // into -1. With from left null the search covers the top-level entries of the reference's
    // slot.
    auto at = [&](int refid, int pos, cram_index_node* from = nullptr) -> int64_t {
        const cram_index_node* n = cram_index_query(l.index, l.n, refid, pos, from);
        return n ? n->offset : -1;
    };
    struct Case {
        int refid, pos;
        int64_t offset;
    };
    // In a gap the entry before the position is the answer: 150 lies between 149 and 200 and gives
    // offset 10, 300 lies between 249 and 400 and gives 40. Position 449 is the last one covered
    // by 400-449, so 449 and 450 give the same entry for different reasons. For refid INT_MAX,
    // refid + 1 does not fit an int.
    for (const Case& c : std::vector<Case>{
             {0, 130, 10},    // nested entries are reached through the outer one
             {0, 1, 10},      // before the first
             {0, 100, 10},
             {0, 149, 10},
             {0, 150, 10},    // gap: the entry before
             {0, 300, 40},
             {0, 449, 50},
             {0, 450, 50},
             {0, 1 << 30, 60},  // past the last
             {-1, 0, 70},     // unmapped slot
             {-1, 12345, 70},
             {1, 5, -1},      // beyond the slots
             {-2, 5, -1},
             {INT_MAX, 5, -1},
         }) {
        EXPECT_EQ(at(c.refid, c.pos), c.offset) << c.refid << ":" << c.pos;
    }
    // From a node: only that node's own children are scanned.
    cram_index_node* outer = &l.index[1].e[0];
    ASSERT_EQ(outer->nslice, 2);
    // Position 130 gave offset 10 from the slot; starting at the outer entry gives the nested one.
    EXPECT_EQ(at(0, 130, outer), 20);
    EXPECT_EQ(at(0, 146, outer), 30);
    EXPECT_EQ(at(0, 1000, outer), 30);  // the last of its two, not beyond
    // An entry without children gives null; the search does not fall back to the node it started
    // from.
    EXPECT_EQ(at(0, 130, &outer->e[0]), -1);  // no children
    // Without slots even reference 0 is out of range, so a null index is answered with null.
    EXPECT_EQ(cram_index_query(nullptr, 0, 0, 1, nullptr), nullptr);
}

TEST(CramIndex, ResumedReferenceKeepsItsEarlierEntries) {
    TempDir tmp;
    const std::string cram = tmp.file("x.cram");
    writeGzip(cram + ".crai", craiText({
                                  {0, 100, 50, 10, 1, 1},
                                  {1, 100, 50, 20, 1, 1},
                                  {0, 300, 50, 30, 1, 1},
                                  {0, 120, 5, 40, 1, 1},  // inside [100,149] but a new run
                              }));
    Loaded l(cram);
    ASSERT_EQ(l.rc, 0) << l.messages;
    const std::vector<Entry> ref0 = l.entries(0);
    // This list is flattened, so three entries here would also fit a nested tree. The nslice check
    // below tells the two apart.
    ASSERT_EQ(ref0.size(), 3u);
    EXPECT_EQ(ref0[0].offset, 10);
    EXPECT_EQ(ref0[1].offset, 30);
    EXPECT_EQ(ref0[2].offset, 40);
    // Three direct children: 120-124 was not put under 100-149, because the line of reference 1
    // ended the run in which that entry could take children.
    EXPECT_EQ(l.index[1].nslice, 3);
    EXPECT_EQ(l.entries(1).size(), 1u);
}

TEST(CramIndex, AcceptsPlainTextAndBgzfAndSkipsOtherLines) {
    TempDir tmp;
    // Has a comment, an empty line, fields parted by blanks as well as by tabs, extra text after
    // the sixth field, and a last line with just three fields.
    const std::string text = "# comment\n0 100 50 1234 567 890\n\n1\t5\t10\t99\t1\t2 trailing\n-1 1 2\n";
    const std::string plain = tmp.file("plain.cram");
    testsupport::writeFile(plain + ".crai", text);
    const std::string multi = tmp.file("multi.cram");
    {
        // Two gzip members, as BGZF writes: the reader must take both.
        writeGzip(tmp.file("a.gz"), text.substr(0, 20));
        // The cut at byte 20 falls inside the offset: the comment line takes 10 bytes, then the
        // first member ends with "0 100 50 1" and this one begins with "234 567 890". A reader
        // that stopped at the first member, or parsed the members apart, would lose the entry.
        writeGzip(tmp.file("b.gz"), text.substr(20));
        testsupport::writeFile(multi + ".crai",
                               testsupport::readFile(tmp.file("a.gz")) + testsupport::readFile(tmp.file("b.gz")));
    }
    for (const std::string& cram : {plain, multi}) {
        Loaded l(cram);
        ASSERT_EQ(l.rc, 0) << cram << l.messages;
        EXPECT_EQ(l.entries(0), (std::vector<Entry>{{0, 100, 149, 1234, 567, 890}})) << cram;
        // Start 5 with span 10 ends at 5 + 10 - 1 = 14; the trailing word does not spoil the line.
        EXPECT_EQ(l.entries(1), (std::vector<Entry>{{1, 5, 14, 99, 1, 2}})) << cram;
        // The line for -1 has too few fields and is passed over without failing the load.
        EXPECT_EQ(l.entries(-1).size(), 0u);
    }
}

TEST(CramIndex, DamagedIndexesFail) {
    TempDir tmp;
    const std::string good = craiText({{0, 100, 50, 1234, 567, 890}, {0, 200, 50, 3000, 567, 890}});
    std::string gz;
    {
        writeGzip(tmp.file("good.gz"), good);
        gz = testsupport::readFile(tmp.file("good.gz"));
    }
    std::string flipped = gz;
    // Changes a byte in the middle of the file, which is in the compressed data, well past the
    // header and before the trailer.
    flipped[gz.size() / 2] ^= 0x55;
    std::string badCrc = gz;
    // A gzip file ends in a four-byte CRC and a four-byte length, so the sixth byte from the end
    // belongs to the CRC. The data still inflates and the checksum alone is wrong.
    badCrc[gz.size() - 6] ^= 1;
    struct Case {
        const char* what;
        std::string bytes;  // empty: no file at all
        // Tells the missing file from the empty one, since bytes is empty in both cases.
        bool exists;
        const char* message;
    };
    // Cutting 10 bytes removes the 8-byte trailer and the last 2 bytes of data, while 5 bytes are
    // half of the 10-byte gzip header. In "end out of range" the start still fits an int, but
    // 2147483000 + 1000 - 1 = 2147483999 is above 2147483647, so the sum has to be checked as well
    // as the fields.
    const std::vector<Case> cases = {
        {"missing", "", false, "No such file"},
        {"empty", "", true, "empty file"},
        {"cut gzip", gz.substr(0, gz.size() - 10), true, "Failed to read index file"},
        {"cut gzip header", gz.substr(0, 5), true, "Failed to read index file"},
        {"corrupt deflate data", flipped, true, "Failed to read index file"},
        {"bad checksum", badCrc, true, "Failed to read index file"},
        {"refid below -1", "-2 1 1 1 1 1\n", true, "Malformed index file, refid -2"},
        {"start out of range", "0 99999999999 1 1 1 1\n", true, "Malformed index file"},
        {"end out of range", "0 2147483000 1000 1 1 1\n", true, "Malformed index file"},
        {"negative offset", "0 1 1 -5 1 1\n", true, "Malformed index file"},
        {"negative slice size", "0 1 1 5 1 -1\n", true, "Malformed index file"},
        {"huge refid", "2000000000 1 1 1 1 1\n", true, "Malformed index file"},
    };
    for (const Case& c : cases) {
        const std::string cram = tmp.file(std::string(c.what) + ".cram");
        if (c.exists) testsupport::writeFile(cram + ".crai", c.bytes);
        Loaded l(cram);
        EXPECT_EQ(l.rc, -1) << c.what;
        // A failed load must leave no partly built index behind, even when good lines came before
        // the damage.
        EXPECT_EQ(l.index, nullptr) << c.what;
        EXPECT_NE(l.messages.find(c.message), std::string::npos) << c.what << ": " << l.messages;
    }
}

TEST(CramIndex, LoadingTwiceKeepsTheFirstIndex) {
    TempDir tmp;
    const std::string cram = tmp.file("x.cram");
    writeGzip(cram + ".crai", craiText({{0, 1, 10, 5, 1, 1}}));
    Loaded l(cram);
    ASSERT_EQ(l.rc, 0);
    cram_index_node* before = l.index;
    // With the file gone a second read would fail, so the 0 below shows that the call returned the
    // index it was given.
    std::filesystem::remove(cram + ".crai");
    EXPECT_EQ(cram_index_load(&l.index, &l.n, cram.c_str()), 0);
    // The pointer must be unchanged: replacing it would lose the first tree, which the destructor
    // of Loaded frees through this same field.
    EXPECT_EQ(l.index, before);
}

TEST(CramIndex, ShellCharactersInThePathRunNothing) {
    TempDir tmp;
    // A command run from the path would create the marker in the working
    // directory: make that the temporary one.
    const std::filesystem::path cwd = std::filesystem::current_path();
    // Changes the directory of the whole process, so it has to be put back at the end of the test.
    std::filesystem::current_path(tmp.path);
    for (const std::string name : {"a;touch ran;b.cram", "$(touch ran).cram", "`touch ran`.cram", "x.cram;touch ran"}) {
        const std::string cram = tmp.file(name);
        // The index is created under the literal name, shell characters included, so the load
        // succeeds just when the path reaches the file functions unchanged.
        writeGzip(cram + ".crai", craiText({{0, 1, 10, 5, 1, 1}}));
        Loaded l(cram);
        EXPECT_EQ(l.rc, 0) << name << l.messages;
        EXPECT_EQ(l.entries(0).size(), 1u) << name;
        EXPECT_FALSE(std::filesystem::exists(tmp.file("ran"))) << name;
    }
    // The loop uses EXPECT and not ASSERT, so a failed check still gets here. The temporary
    // directory is also no longer the current one when it is removed.
    std::filesystem::current_path(cwd);
}

TEST(CramIndex, CompareAllowsOneOffsetShift) {
    TempDir tmp;
    const std::vector<std::vector<int64_t>> rows = {
        {0, 100, 50, 1000, 10, 20}, {0, 200, 50, 2000, 10, 20}, {1, 5, 50, 3000, 10, 20}};
    auto shifted = rows;
    // Every offset moves by the same 77 bytes, as when the same containers follow a header of
    // another length.
    for (auto& r : shifted) r[3] += 77;
    auto changed = shifted;
    // Two differences, in the second and third rows. The expected text below has just the first,
    // because the comparison stops there.
    changed[1][1] = 201;
    changed[2][5] = 21;
    auto first = shifted;
    first[0][2] = 60;  // the first pair counts too, not only for the shift
    writeGzip(tmp.file("a.cram.crai"), craiText(rows));
    writeGzip(tmp.file("b.cram.crai"), craiText(shifted));
    writeGzip(tmp.file("c.cram.crai"), craiText(changed));
    writeGzip(tmp.file("d.cram.crai"), craiText(first));
    // Leaves out the second row, so reference 0 has one entry instead of two while the number of
    // slots stays 3.
    writeGzip(tmp.file("e.cram.crai"), craiText({rows[0], rows[2]}));
    Loaded a(tmp.file("a.cram")), b(tmp.file("b.cram")), c(tmp.file("c.cram")), d(tmp.file("d.cram")),
        e(tmp.file("e.cram"));
    // Passes the slot count of x for both indexes, so y needs at least as many slots. The five
    // files here have lines for references 0 and 1, hence three slots.
    auto compare = [&](const Loaded& x, const Loaded& y, std::string* printed) {
        char* buf = nullptr;
        size_t size = 0;
        FILE* out = open_memstream(&buf, &size);
        const int rc = cram_api_index_compare(x.index, y.index, x.n, out);
        // The memory stream sets buf and size when it is flushed or closed, so they may be read
        // only after this. The buffer then belongs to the caller, who frees it.
        fclose(out);
        *printed = std::string(buf, size);
        free(buf);
        return rc;
    };
    std::string printed;
    EXPECT_EQ(compare(a, b, &printed), 0);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(compare(a, c, &printed), -1);
    // index[1][1] is the second entry of reference 0. Offsets are printed as stored: 2077 is 2000
    // plus the accepted shift of 77, and the line is reported for its start, 201 against 200.
    EXPECT_EQ(printed, "< index[1][1] 0\t200\t249\t2000\t10\t20\n> index[1][1] 0\t201\t250\t2077\t10\t20\n");
    EXPECT_EQ(compare(a, d, &printed), -1);
    EXPECT_EQ(printed, "< index[1][0] 0\t100\t149\t1000\t10\t20\n> index[1][0] 0\t100\t159\t1077\t10\t20\n");
    EXPECT_EQ(compare(a, e, &printed), -1);
    // The numbers of children are compared before the children, so no entry is printed although
    // the second entry of reference 0 has no partner.
    EXPECT_EQ(printed, "< index[1] slice size 2\n> index[1] slice size 1\n");
}

TEST(CramIndex, WritesLinesInTheCraiFormat) {
    char small[8];
    // The line would be six digits, five tabs and a newline, 12 characters plus the terminator. A
    // buffer of 8 gives -1 rather than a cut line.
    EXPECT_EQ(cram_index_format_line(small, sizeof small, 0, 1, 1, 1, 1, 1), -1);
    TempDir tmp;
    FILE* fp = fopen(tmp.file("x.cram.crai").c_str(), "w");
    ASSERT_NE(fp, nullptr);
    // An offset of 2^40 needs 64 bits, so this fails if the value passes through an int on its way
    // out or back. The cast comes before the shift because 1 << 40 overflows an int.
    EXPECT_EQ(cram_index_write_line(fp, -1, 0, 1, int64_t(1) << 40, 195, 591), 0);
    EXPECT_EQ(cram_index_write_line(fp, 3, 2, 101, 690, 387, 818), 0);
    // The lines may still sit in the stream's buffer until it is closed, and the file is read
    // right after.
    fclose(fp);
    EXPECT_EQ(testsupport::readFile(tmp.file("x.cram.crai")), "-1\t0\t1\t1099511627776\t195\t591\n3\t2\t101\t690\t387\t818\n");
    Loaded l(tmp.file("x.cram"));
    ASSERT_EQ(l.rc, 0);
    // The third column is a span, not an end: 2 and 101 are read back as 2 to 102.
    EXPECT_EQ(l.entries(3), (std::vector<Entry>{{3, 2, 102, 690, 387, 818}}));
    EXPECT_EQ(l.entries(-1), (std::vector<Entry>{{-1, 0, 0, int64_t(1) << 40, 195, 591}}));
}

// A plain reading of the query rule over one reference's lines: the entries
// not inside an earlier one, scanned in order.
const Entry* scanQuery(const std::vector<Entry>& lines, int pos) {
    // Points into lines, as does the result, so the caller's vector must outlive what is returned.
    std::vector<const Entry*> top;
    for (size_t i = 0; i < lines.size(); i++) {
        bool inside = false;
        for (size_t j = 0; j < i && !inside; j++) {
            // Both ends are inclusive, so an entry with the same range as an earlier one counts as
            // inside it. Testing against nested entries too does no harm, as whatever holds them
            // also holds what they contain.
            inside = lines[j].start <= lines[i].start && lines[i].end <= lines[j].end;
        }
        if (!inside) top.push_back(&lines[i]);
    }
    if (top.empty()) return nullptr;
    for (size_t i = 0; i < top.size(); i++) {
        if (top[i]->start <= pos && pos <= top[i]->end) return top[i];
        // Relies on starts in ascending order. With 100-149 and 200-249, position 150 stops at the
        // second and returns the first; position 50 stops at the first, which has none before it
        // and is returned itself.
        if (top[i]->start > pos) return top[i == 0 ? 0 : i - 1];
    }
    return top.back();
}

TEST(CramIndex, SamtoolsIndexesOfRealFiles) {
    REQUIRE_SAMTOOLS();
    REQUIRE_PATH(kIndexHtsData + "ce.fa", R_OK);
    TempDir tmp;
    std::filesystem::create_directory(tmp.file("noref"));
    const std::string env = cramtest::offlineSamtoolsEnv(tmp);
    std::vector<std::string> files;
    for (const char* f : {"auxf#values_java.cram", "ce#5b_java.cram", "range.cram", "xx#large_aux_java.cram"}) {
        // Works on a copy because `samtools index` writes the .crai next to the CRAM.
        const std::string copy = tmp.file(std::string("pkg_") + f);
        std::filesystem::copy_file(kIndexHtsData + f, copy);
        files.push_back(copy);
    }
    struct Made {
        const char* sam;
        const char* fa;
        std::vector<std::string> opts;
    };
    // Few records per slice make many index lines out of small inputs. With multi_seq_per_slice=1
    // a slice may hold several references and then has a line for each, with the same offset.
    const std::vector<Made> made = {
        {"ce#1000.sam", "ce.fa", {"seqs_per_slice=10"}},
        {"ce#1000.sam", "ce.fa", {"seqs_per_slice=7", "slices_per_container=4"}},
        {"ce#unmap2.sam", "ce.fa", {"seqs_per_slice=2"}},
        {"xx#pair.sam", "xx.fa", {"multi_seq_per_slice=1"}},
        {"c1#noseq.sam", "c1.fa", {}},
        {"ce#5b.sam", "ce.fa", {"multi_seq_per_slice=1", "seqs_per_slice=3"}},
    };
    for (size_t i = 0; i < made.size(); i++) {
        const std::string out = tmp.file("made" + std::to_string(i) + ".cram");
        std::string cmd = env + "samtools view -C -T " + quote(kIndexHtsData + made[i].fa) + " -o " + quote(out) +
                          " --output-fmt-option version=3.0";
        for (const std::string& o : made[i].opts) cmd += " --output-fmt-option " + o;
        cmd += " " + quote(kIndexHtsData + made[i].sam) + " 2>/dev/null";
        ASSERT_EQ(testsupport::run(cmd), 0) << cmd;
        files.push_back(out);
    }
    // The fixed seed makes each run ask for the same positions, so a failure can be repeated.
    std::mt19937 rng(26);
    int queries = 0;
    for (const std::string& cram : files) {
        SCOPED_TRACE(cram);
        ASSERT_EQ(testsupport::run(env + "samtools index " + quote(cram) + " 2>/dev/null"), 0);
        // The map is ordered, which the slot count check below uses to find the highest reference.
        std::map<int, std::vector<Entry>> lines;  // by reference, in file order
        for (const std::string& line : testsupport::lines(testsupport::checkedCapture("zcat " + quote(cram + ".crai")))) {
            const auto cols = testsupport::splitTabs(line);
            ASSERT_EQ(cols.size(), 6u) << line;
            const int start = std::stoi(cols[1]);
            lines[std::stoi(cols[0])].push_back(
                {std::stoi(cols[0]), start, start + std::stoi(cols[2]) - 1, std::stoll(cols[3]), std::stoi(cols[4]),
                 std::stoi(cols[5])});
        }
        ASSERT_FALSE(lines.empty());
        Loaded l(cram);
        ASSERT_EQ(l.rc, 0) << l.messages;
        EXPECT_EQ(l.messages, "");
        // One slot for -1 and one for each reference from 0 to the highest: a highest reference of
        // 2 makes 4 slots.
        ASSERT_EQ(l.n, lines.rbegin()->first + 2);
        for (int refid = -1; refid + 1 < l.n; refid++) {
            // Asks with count first, because operator[] would add an empty list for a reference
            // without lines, and the random queries below pick from the keys of this map.
            const std::vector<Entry> want = lines.count(refid) ? lines[refid] : std::vector<Entry>{};
            EXPECT_EQ(l.entries(refid), want) << "reference " << refid;
        }
        // Random positions on the references that have lines, and around them.
        std::vector<int> refs;
        for (const auto& [refid, v] : lines) refs.push_back(refid);
        for (int q = 0; q < 200; q++) {
            const int refid = refs[rng() % refs.size()];
            const std::vector<Entry>& v = lines[refid];
            // Goes from 50 before the first line's start to 50 after the last line's end, so lines
            // at 100-149 alone give positions 50 to 199. The + 1 in the next statement lets hi
            // itself be drawn.
            const int lo = v.front().start - 50, hi = v.back().end + 50;
            const int pos = lo + int(rng() % uint32_t(hi - lo + 1));
            const cram_index_node* got = cram_index_query(l.index, l.n, refid, pos, nullptr);
            const Entry* want = scanQuery(v, pos);
            // Compared as plain truth values first, so that neither pointer is read when just one
            // of them is null.
            ASSERT_EQ(got != nullptr, want != nullptr) << refid << ":" << pos;
            if (got) {
                EXPECT_EQ(entryOf(got), *want) << refid << ":" << pos;
            }
            queries++;
        }
        // Position 0 of the unmapped slot must lead to its first entry, which is where reading the
        // unplaced records starts.
        if (lines.count(-1)) {
            const cram_index_node* got = cram_index_query(l.index, l.n, -1, 0, nullptr);
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(entryOf(got), lines[-1].front());
        }
    }
    // Shows that the loop did its 200 queries for every file.
    EXPECT_EQ(queries, 200 * int(files.size()));
}

}  // namespace
}  // namespace plx
