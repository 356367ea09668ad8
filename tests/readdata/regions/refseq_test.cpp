// RefSeq gene table: which lines enter it, the genes an interval's exons
// touch, and the load failures with their messages.
#include "readdata/regions/refseq.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/testsupport.h"

namespace plx {

namespace {

using testsupport::TempDir;

// One table line: bin, name, contig, strand, tx, cds, exonCount, exon starts
// and ends, score, gene, the two cds states, frames.
std::string row(const std::string& name, const std::string& contig, const std::string& tx,
                const std::string& cds, const std::string& count, const std::string& starts,
                const std::string& ends, const std::string& gene, const std::string& stats,
                const std::string& frames) {
    // The fixed parts are bin 585, the plus strand and score 0. The tx, cds and stats arguments
    // each carry their own tab and so fill two columns, which brings the line to exactly 16: four
    // up to the strand, two tx, two cds, the count, starts, ends, score, gene, two states and the
    // frames.
    return "585\t" + name + "\t" + contig + "\t+\t" + tx + "\t" + cds + "\t" + count + "\t" + starts +
           "\t" + ends + "\t0\t" + gene + "\t" + stats + "\t" + frames + "\n";
}

// Three rows must leave no trace, each for a different reason: nrZ has an empty cds (11000 to
// 11000) and unknown states, nrB has a cds of 0 to 50 but a start state of "none", and nrU has a
// good start state but an end state of "unk".
const std::string kTable =
    "#bin\tname\tchrom\tstrand\ttxStart\ttxEnd\tcdsStart\tcdsEnd\texonCount\n" +
    // Non-coding first: its gene takes no id.
    row("nrZ", "chr3", "10000\t11000", "11000\t11000", "1", "10000", "11000", "geneZ", "unk\tunk", "-1") +
    row("tA1", "chr3", "1000\t5000", "1100\t4900", "3", "1000,2000,4800", "1200,2200,5000", "geneA",
        "cmpl\tcmpl", "0,1,2") +
    // Trailing commas, as UCSC writes the lists.
    row("tA2", "chr3", "1500\t6000", "1600\t5900", "3", "1500,2100,5800,", "1700,2300,6000,", "geneA",
        "incmpl\tcmpl", "0,2,1,") +
    "# a comment between transcripts\n" +
    // Numbers with blanks and signs.
    row("tB1", "chr3", " +8000\t9000", "8100\t8900", "2", "8000, 8700", "8300,9000", "geneB",
        "cmpl\tincmpl", "0,0") +
    row("nrB", "chr1", "0\t50", "0\t50", "1", "0", "50", "geneB", "none\tcmpl", "0") +
    row("nrU", "chr3", "20000\t21000", "20100\t20900", "1", "20000", "21000", "geneU", "cmpl\tunk", "0") +
    // Columns beyond 16 are ignored.
    "0\ttC1\tchr1\t-\t100\t500\t150\t450\t1\t100\t500\t0\tgeneC\tcmpl\tcmpl\t0\textra\tmore\n";

// Runs one lookup and returns the gene names in the order the table gave them. It also checks on
// each call that the returned flag is true exactly when genes were found.
std::vector<std::string> genesOf(const RefSeq& table, const char* contig, int beg, int end,
                                 bool perTranscript) {
    // The null entry is a trap: a lookup that appended without clearing would leave it in place,
    // and the loop below would dereference it.
    std::vector<RefSeqGene*> genes = {nullptr};  // cleared by the lookup
    const bool found = table.lookup(contig, beg, end, genes, perTranscript);
    std::vector<std::string> names;
    for (const RefSeqGene* g : genes) names.push_back(g->name);
    EXPECT_EQ(found, !names.empty());
    return names;
}

TEST(RefSeqTest, KeepsCodingTranscriptsWithKnownEnds) {
    TempDir dir;
    testsupport::writeFile(dir.file("genes.txt"), kTable);
    RefSeq table;
    ASSERT_TRUE(table.load(dir.file("genes.txt").c_str()));

    // The kept transcripts are tA1, tA2, tB1 and tC1, with 3 + 3 + 2 + 1 = 9 exons.
    EXPECT_EQ(table.transcriptCount(), 4);
    EXPECT_EQ(table.exonCount(), 9);
    // An assertion, since the loop below indexes three entries. Ids follow the first kept
    // transcript of each gene, so geneA is 0 although geneZ stands before it in the table.
    ASSERT_EQ(table.genesById().size(), 3u);
    const char* names[] = {"geneA", "geneB", "geneC"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(table.genesById()[i]->id, i);
        EXPECT_EQ(table.genesById()[i]->name, names[i]);
    }
    const RefSeqGene& a = *table.genesById()[0];
    ASSERT_EQ(a.transcripts.size(), 2u);
    const Transcript& tA2 = *a.transcripts[1];
    EXPECT_EQ(tA2.name, "tA2");
    EXPECT_EQ(*tA2.contig, "chr3");
    // Compares addresses: the transcript must point back to the very gene object that lists it,
    // not to an equal copy.
    EXPECT_EQ(tA2.gene, &a);
    // Three values from "1500,2100,5800,": the trailing comma must not add a fourth, empty
    // element.
    EXPECT_EQ(tA2.exonStarts, (std::vector<int32_t>{1500, 2100, 5800}));
    EXPECT_EQ(tA2.exonEnds, (std::vector<int32_t>{1700, 2300, 6000}));
    EXPECT_EQ(tA2.exonFrames, (std::vector<int32_t>{0, 2, 1}));
    // tA2 is "incmpl" at its cds start and "cmpl" at its end, so these two lines pin the codes 2
    // and 3 to those words.
    EXPECT_EQ(tA2.cdsStartStat, 2);
    EXPECT_EQ(tA2.cdsEndStat, 3);
    const Transcript& tB1 = *table.genesById()[1]->transcripts.at(0);
    // Written as " +8000" in the table, so both the blank and the sign have to be accepted.
    EXPECT_EQ(tB1.txStart, 8000);
    EXPECT_EQ(tB1.exonStarts, (std::vector<int32_t>{8000, 8700}));
    EXPECT_EQ(table.genesById()[1]->transcripts.size(), 1u);  // not the non-coding nrB
}

TEST(RefSeqTest, LooksUpGenesWhoseExonsOverlapHalfOpenIntervals) {
    TempDir dir;
    testsupport::writeFile(dir.file("genes.txt"), kTable);
    RefSeq table;
    ASSERT_TRUE(table.load(dir.file("genes.txt").c_str()));

    using Names = std::vector<std::string>;
    // One interval and its three expected answers: genes listed once each, genes repeated for
    // every matching transcript, and the transcripts themselves.
    struct Case {
        const char* what;
        const char* contig;
        int beg, end;
        Names once, perTranscript, transcripts;
    };
    // The chr3 exons behind these numbers are 1000-1200, 2000-2200 and 4800-5000 for tA1,
    // 1500-1700, 2100-2300 and 5800-6000 for tA2, and 8000-8300 and 8700-9000 for tB1. So
    // 2400-4700 falls between 2300 and 4800, where neither geneA transcript has an exon, while
    // 2100-2150 lies in the second exon of both.
    const Case cases[] = {
        {"in the introns of both transcripts", "chr3", 2400, 4700, {}, {}, {}},
        {"ends at an exon start", "chr3", 900, 1000, {}, {}, {}},
        {"starts at an exon end", "chr3", 5000, 5100, {}, {}, {}},
        {"last base of an exon", "chr3", 4999, 5000, {"geneA"}, {"geneA"}, {"tA1"}},
        {"exons of two transcripts", "chr3", 2100, 2150, {"geneA"}, {"geneA", "geneA"}, {"tA1", "tA2"}},
        {"two genes", "chr3", 4000, 8500, {"geneA", "geneB"}, {"geneA", "geneA", "geneB"},
         {"tA1", "tA2", "tB1"}},
        {"whole contig", "chr3", 0, 1 << 30, {"geneA", "geneB"}, {"geneA", "geneA", "geneB"},
         {"tA1", "tA2", "tB1"}},
        {"non-coding transcript", "chr3", 10000, 11000, {}, {}, {}},
        {"unknown status", "chr3", 20000, 21000, {}, {}, {}},
        {"other contig", "chr1", 400, 401, {"geneC"}, {"geneC"}, {"tC1"}},
        {"dropped transcript's span", "chr1", 0, 50, {}, {}, {}},
        {"unknown contig", "chrX", 0, 100000, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(genesOf(table, c.contig, c.beg, c.end, false), c.once);
        EXPECT_EQ(genesOf(table, c.contig, c.beg, c.end, true), c.perTranscript);
        std::vector<Transcript*> found;
        EXPECT_EQ(table.findTranscripts(c.contig, c.beg, c.end, found), !c.transcripts.empty());
        Names names;
        for (const Transcript* t : found) {
            names.push_back(t->name);
            // Ties the table's search to the transcript's own test, so the two cannot disagree on
            // where an exon ends.
            EXPECT_TRUE(t->overlapsExon(c.beg, c.end));
        }
        EXPECT_EQ(names, c.transcripts);
    }
    // The transcript test on its own, span overlapping but intron only.
    const Transcript& tA1 = *table.genesById()[0]->transcripts[0];
    // The first intron of tA1 is exactly 1200-2000. Moving either end out by one base reaches base
    // 1199 of the first exon or base 2000 of the second.
    EXPECT_FALSE(tA1.overlapsExon(1200, 2000));
    EXPECT_TRUE(tA1.overlapsExon(1199, 2000));
    EXPECT_TRUE(tA1.overlapsExon(1200, 2001));
}

TEST(RefSeqTest, LookupFindsTranscriptsInFileOrderAmongManyOnAContig) {
    // Transcripts written out of start order, some nested in long ones: the
    // lookup must find the same ones as a test of every transcript.
    std::string text;
    for (int i = 0; i < 60; ++i) {
        // Starts jump about and wrap: i = 6 gives 47514 and i = 7 gives 5433, so file order
        // differs from start order.
        const int start = (i * 7919) % 50000;
        // Every fifth transcript spans 20000 bases and the others 300 to 600, so short ones can
        // lie inside long ones.
        const int span = i % 5 == 0 ? 20000 : 300 + (i % 7) * 50;
        const std::string s = std::to_string(start), e = std::to_string(start + span);
        // The second exon begins halfway. Even the shortest span, 300, keeps an intron of 50 bases
        // between start + 100 and start + 150.
        const std::string mid = std::to_string(start + span / 2);
        text += row("t" + std::to_string(i), "chr2", s + "\t" + e, s + "\t" + e, "2",
                    s + "," + mid, std::to_string(start + 100) + "," + e, "g" + std::to_string(i % 13),
                    "cmpl\tcmpl", "0,0");
    }
    TempDir dir;
    testsupport::writeFile(dir.file("many.txt"), text);
    RefSeq table;
    ASSERT_TRUE(table.load(dir.file("many.txt").c_str()));
    std::vector<Transcript*> all, found;
    ASSERT_TRUE(table.findTranscripts("chr2", 0, 1 << 30, all));
    ASSERT_EQ(all.size(), 60u);
    // Fixes file order for the baseline; the expected lists below are filtered from it and inherit
    // that order.
    for (int i = 0; i < 60; ++i) ASSERT_EQ(all[i]->name, "t" + std::to_string(i));
    // No transcript reaches 70000, so the last starting points also probe beyond all of them.
    for (int beg = 0; beg < 72000; beg += 997) {
        for (int len : {1, 150, 4000}) {
            std::vector<Transcript*> expected;
            for (Transcript* t : all) {
                if (t->overlapsExon(beg, beg + len)) expected.push_back(t);
            }
            // The same vector serves each query, so results left over from the one before would
            // fail the comparison, also where nothing is expected.
            table.findTranscripts("chr2", beg, beg + len, found);
            ASSERT_EQ(found, expected) << beg << "+" << len;
        }
    }
}

TEST(RefSeqTest, FailsTheLoadOnABadLineWithItsMessage) {
    const std::string good =
        row("tA1", "chr3", "1000\t5000", "1100\t4900", "1", "1000", "5000", "geneA", "cmpl\tcmpl", "0");
    const std::string badStatus =
        row("tX", "chr3", "1000\t5000", "1100\t4900", "1", "1000", "5000", "geneX", "cmpl\tcomplete", "0");
    // Stops after the two cds states: the frames column is the missing sixteenth.
    const std::string fifteen = "585\ttY\tchr3\t+\t1\t9\t2\t8\t1\t1\t9\t0\tgeneY\tcmpl\tcmpl\n";
    struct Case {
        const char* what;
        std::string text;
        std::string message;
    };
    // The texts that begin with the good line test a failure after a kept transcript; the others
    // fail on their first line. With a count of -1 the lists are empty, so the mismatch must be
    // reported without using the count as a size.
    const Case cases[] = {
        {"15 columns", good + fifteen,
         "expecting at least 16 columns"},
        {"an empty line", good + "\n" + good, "expecting at least 16 columns"},
        {"a status word of its own", good + badStatus,
         "Unknown cds stat descr at line \"" + badStatus.substr(0, badStatus.size() - 1) + "\""},
        {"too few exon starts",
         row("tZ", "chr3", "1\t900", "2\t800", "3", "1,500", "200,600,900", "g", "cmpl\tcmpl", "0,0,0"),
         "does not match exonCount"},
        {"a negative exon count",
         row("tZ", "chr3", "1\t900", "2\t800", "-1", "", "", "g", "cmpl\tcmpl", ""),
         "does not match exonCount"},
        // A non-coding line is checked before it is dropped.
        {"frames of a non-coding line",
         row("tZ", "chr3", "1\t900", "900\t900", "2", "1,500", "200,900", "g", "none\tnone", "0"),
         "does not match exonCount"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("bad.txt");
        testsupport::writeFile(path, c.text);
        RefSeq table;
        ::testing::internal::CaptureStderr();
        // Only the load runs under the capture, so the text checked below is its own stderr
        // output.
        const bool loaded = table.load(path.c_str());
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(loaded);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_NE(err.find(path), std::string::npos) << err;
        // What came before the bad line stays, and answers lookups.
        std::vector<Transcript*> found;
        // Searching backwards from position 0 can match only there, so the right side asks whether
        // the text starts with the good line. That line's exon, 1000-5000, holds base 1000; in the
        // other cases nothing was loaded and the lookup must find nothing.
        EXPECT_EQ(table.findTranscripts("chr3", 1000, 1001, found), c.text.rfind(good, 0) == 0);
    }

    RefSeq table;
    // A name in the temporary directory that no case writes, so opening it fails and the message
    // must carry the system's reason after the path.
    const std::string missing = dir.file("missing.txt");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(table.load(missing.c_str()));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to open RefSeq file " + missing + ", No such file"), std::string::npos)
        << err;
}

}  // namespace

}  // namespace plx
