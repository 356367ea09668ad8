// The VCF, gVCF and split-by-sample writers on small shards written by hand:
// shard appends, whole-file merges, failed writes, an output read back
// before the run's commit, the joining of reference blocks at shard edges,
// part files, and the routing of sample columns.
#include "readdata/vcf/vcfwriter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/cleanup.h"
#include "base/tempfile.h"
#include "readdata/vcf/partialfiles.h"
#include "readdata/vcf/vcfcache.h"
#include "support/commit.h"
#include "support/testsupport.h"

namespace plx {

using testsupport::checkedCapture;
using testsupport::errorOf;
using testsupport::lines;
using testsupport::quote;
using testsupport::readFile;
using testsupport::splitTabs;
using testsupport::TempDir;

namespace {

// Requires at least one character before the ending.
bool endsWithGz(const std::string& path) {
    return path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
}

std::string textOf(const std::string& path) {
    return endsWithGz(path) ? checkedCapture("zcat " + quote(path)) : readFile(path);
}

// Drops every line that starts with #, which covers the header, comments inside a shard and the
// edge-block lines of part files.
std::vector<std::string> vcfwriterDataLines(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& line : lines(text)) {
        if (!line.empty() && line[0] != '#') out.push_back(line);
    }
    return out;
}

// The iterator also returns hidden names, so staged files would be seen, and it has no defined
// order, hence the sort.
std::vector<std::string> dirEntries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

const std::vector<Contig> kVcfwriterContigs = {
    {"chr1", 0, 100000}, {"chr2", 0, 100000}, {"chr3", 0, 100000}};

// The parts of a distributed run appended as a merge appends them.
void appendParts(VCFWriter& writer, const std::vector<std::string>& parts) {
    PartialVcfFiles files("gvcf", parts, writer,
                          [](const PartialVcfFiles::Header&) { return std::vector<PartialRange>{}; });
    files.appendTo(writer, "", false);
}

// RECID is defined here because the split writer puts it into its records. The default of a single
// sample fits the one genotype column that record() prints.
VCFHeader smallHeader(const std::vector<std::string>& samples = {"S1"}) {
    VCFHeader header;
    for (const Contig& c : kVcfwriterContigs) {
        header.addDefinition("contig", c.name.c_str(), "length", std::to_string(c.length).c_str(),
                             static_cast<const char*>(nullptr));
    }
    header.addInfo("DP", "1", "Integer", "\"Depth\"");
    header.addInfo("END", "1", "Integer", "\"End position\"");
    header.addInfo("RECID", "1", "Integer", "\"ID to link records split by sample\"");
    header.addFormat("GT", "1", "String", "\"Genotype\"");
    header.addFormat("DP", "1", "Integer", "\"Read depth\"");
    // Parts carry the command line of the algo that wrote them.
    header.addDefinition("PlenarixCommandLine.gvcf", "gvcf", "CommandLine", "\"gvcf\"",
                         static_cast<const char*>(nullptr));
    for (const std::string& s : samples) header.addSample(s.c_str());
    return header;
}

// [start, end) of a data line: POS and REF, or END from INFO.
std::pair<uint32_t, uint32_t> recordSpan(const std::string& line) {
    // Works on lines with or without their newline.
    const std::vector<std::string> cols = splitTabs(line.substr(0, line.find('\n')));
    const uint32_t start = uint32_t(std::stoul(cols[1])) - 1;
    uint32_t end = start + uint32_t(cols[3].size());
    if (cols.size() > 7) {
        const std::string& info = cols[7];
        // Accepts END as the first key or after a semicolon, so a longer key that merely ends in
        // END does not match. In DP=5;END=70000 the match is at 4 and the number begins at 4 + 5 =
        // 9; at the very start only four characters are skipped.
        const size_t at = info.compare(0, 4, "END=") == 0 ? 0 : info.find(";END=");
        if (at != std::string::npos) end = uint32_t(std::stoul(info.substr(at + (at ? 5 : 4))));
    }
    return {start, end};
}

// Prints text lines as records ('#' lines unindexed) and checks the stream.
void printLines(VCFWriter& writer, const std::vector<std::string>& texts) {
    // Collects the outcome of all the writes and reports it once at the end. The assertion there
    // returns from this function only, so the caller goes on.
    bool written = true;
    for (const std::string& text : texts) {
        if (text[0] == '#') {
            written &= writer.writeLine(text.data(), text.size());
            continue;
        }
        const auto [start, end] = recordSpan(text);
        written &= writer.writeLine(text.data(), text.size(), start, end);
    }
    ASSERT_TRUE(written) << writer.errorText();
}

// One shard through a clone of main into a temporary file, appended to main
// and removed, as a worker and the merger do.
void appendShard(VCFWriter& main, const std::string& tempDir, const std::string& contig,
                 const std::vector<std::string>& texts, VCFWriter::Result* result = nullptr) {
    // Used when the caller has no interest in the result. gVCF tests pass their own, with the edge
    // blocks already filled in, and endContig receives that same object.
    VCFWriter::Result plain;
    if (!result) result = &plain;
    std::unique_ptr<VCFWriter> clone = main.clone();
    const std::string temp =
        makeTempFile(tempDir, endsWithGz(main.outputPath()) ? "s.vcf.gz" : "s.vcf",
                     endsWithGz(main.outputPath()) ? 7 : 4);
    // Removes the shard file on every way out, also when addTempFile throws, as the tests of
    // refused shards need. It holds a reference to temp, which is declared earlier and so outlives
    // it.
    struct Unlink {
        const std::string& path;
        ~Unlink() { ::unlink(path.c_str()); }
    } unlink{temp};
    clone->open(temp.c_str());
    clone->beginContig(contig.c_str());
    printLines(*clone, texts);
    // The result must be complete and the file closed before main appends the shard: addTempFile
    // opens it again by its name.
    clone->endContig(result);
    clone->close();
    main.addTempFile(result, temp.c_str());
}

// A one-sample SNP line with a 1-based POS and its newline; tests that compare against split lines
// cut the newline off.
std::string record(const std::string& contig, uint32_t pos, const std::string& info = "DP=3") {
    return contig + "\t" + std::to_string(pos) + "\t.\tA\tC\t50\tPASS\t" + info + "\tGT\t0/1\n";
}

// The records of path that overlap [start, end), found through the saved
// index and read as a region reader does.
std::vector<std::string> indexedLines(const std::string& path, const char* contig, uint32_t start,
                                      uint32_t end) {
    std::vector<std::string> out;
    std::unique_ptr<GenomeIndex> index = createGenomeIndex(path.c_str(), GenomeIndex::Param{});
    EXPECT_TRUE(index->load(path.c_str()));
    GenomeIndex::ContigIndex* ci = index->getContigIndex(contig);
    std::vector<BamIndexChunk> chunks;
    if (!ci || !ci->query(start, end, chunks)) return out;
    std::unique_ptr<IOHandle> file = openIOHandle(path.c_str(), "r");
    char line[4096];
    for (const BamIndexChunk& chunk : chunks) {
        // The offsets come from the index and are used only through seek, so the same loop serves
        // plain and BGZF files. The position is read back before each line to stop at the chunk's
        // end.
        EXPECT_GE(file->seek(chunk.begin, SEEK_SET), 0);
        while (file->seek(0, SEEK_CUR) < int64_t(chunk.end)) {
            // The line arrives with its newline, which recordSpan ignores and the push below
            // removes. Lines read this way have to fit into the buffer.
            const ssize_t got = file->read_until(line, sizeof line - 1, '\n');
            if (got <= 0) break;
            const std::string text(line, size_t(got));
            const auto [s, e] = recordSpan(text);
            // Records are sorted by start, so no later one in this chunk can overlap. The check of
            // the end then drops records that finish before the region.
            if (s >= end) break;
            if (e > start) out.push_back(text.substr(0, text.size() - 1));
        }
    }
    index->releaseContigIndex(ci);
    return out;
}

}  // namespace

// ---- VCFWriter ----

TEST(VCFWriterTest, ShardsAppendInGenomeOrderAndEmptyContigsFollowKeepAll) {
    TempDir dir;
    for (const char* name : {"out.vcf", "out.vcf.gz"}) {
        for (const bool keepAll : {false, true}) {
            SCOPED_TRACE(std::string(name) + (keepAll ? " keepAll" : ""));
            const std::string path = dir.file(name);
            {
                VCFWriter writer("test");
                writer.setParam({"vcf", keepAll, false, false});
                writer.open(path.c_str());
                writer.setContigs(kVcfwriterContigs);
                writer.writeHeader(smallHeader());
                // The shards include one without records between two filled ones of chr1, and a
                // contig whose only shard is empty; neither may leave a trace in the text.
                appendShard(writer, dir.path, "chr1", {record("chr1", 10), record("chr1", 20)});
                appendShard(writer, dir.path, "chr1", {});
                appendShard(writer, dir.path, "chr1", {record("chr1", 30)});
                appendShard(writer, dir.path, "chr2", {});
                appendShard(writer, dir.path, "chr3", {record("chr3", 5)});
                writer.close();
            }
            testsupport::commitOutputs();
            EXPECT_EQ(vcfwriterDataLines(textOf(path)),
                      (std::vector<std::string>{
                          record("chr1", 10).substr(0, record("chr1", 10).size() - 1),
                          record("chr1", 20).substr(0, record("chr1", 20).size() - 1),
                          record("chr1", 30).substr(0, record("chr1", 30).size() - 1),
                          record("chr3", 5).substr(0, record("chr3", 5).size() - 1)}));
            // The range is 0-based and half-open: POS 30 is [29, 30) and the only one of the three
            // inside [25, 35).
            EXPECT_EQ(indexedLines(path, "chr1", 25, 35).size(), 1u);
            EXPECT_EQ(indexedLines(path, "chr1", 0, 1000).size(), 3u);
            EXPECT_EQ(indexedLines(path, "chr3", 0, 10).size(), 1u);

            std::unique_ptr<GenomeIndex> index = createGenomeIndex(path.c_str(), {});
            ASSERT_TRUE(index->load(path.c_str()));
            auto chr2 = index->indices.find("chr2");
            // An empty contig has an entry in the index only with keepAll. The lookup may also
            // find a name with a null entry, which counts as absent.
            EXPECT_EQ(chr2 != index->indices.end() && chr2->second, keepAll);
            if (endsWithGz(path)) {
                EXPECT_EQ(checkedCapture("tabix " + quote(path) + " chr1:25-35 | cut -f2"), "30\n");
            }
            EXPECT_EQ(dirEntries(dir.path),
                      (std::vector<std::string>{
                          name, std::string(name) + (endsWithGz(path) ? ".tbi" : ".idx")}));
            // Clears the directory for the next round, whose listing must hold that round's two
            // files only.
            std::filesystem::remove(path);
            std::filesystem::remove(path + (endsWithGz(path) ? ".tbi" : ".idx"));
        }
    }
}

TEST(VCFWriterTest, MergeCopiesTheHeaderOnceWithLongLinesWholeAndSkipsEmptyFiles) {
    TempDir dir;
    // A header line far longer than any read piece, and one just over 1023.
    VCFHeader header = smallHeader();
    header.metaLines.push_back("note=" + std::string(9000, 'x'));
    // Being filled with #, this line is a trap for a reader that takes it in pieces: its tail
    // would look like a header line of its own.
    header.metaLines.push_back("other=" + std::string(1020, '#'));
    // Writes one complete indexed file. All the texts have to be of one contig, which is taken
    // from the first column of the first line; without texts the file holds just the header.
    auto writeFile = [&](const std::string& path, const std::vector<std::string>& texts) {
        VCFWriter writer("test");
        writer.open(path.c_str());
        writer.setContigs(kVcfwriterContigs);
        writer.writeHeader(header);
        if (!texts.empty()) {
            writer.beginContig(splitTabs(texts[0])[0].c_str());
            printLines(writer, texts);
            writer.endContig();
        }
        writer.close();
        testsupport::commitOutputs();
    };
    const std::string a = dir.file("a.vcf.gz"), b = dir.file("b.vcf.gz"), c = dir.file("c.vcf.gz");
    writeFile(a, {record("chr1", 100), record("chr1", 200)});
    writeFile(b, {record("chr2", 50), record("chr2", 60)});
    writeFile(c, {});

    const std::string out = dir.file("out.vcf.gz");
    VCFWriter writer("test");
    writer.open(out.c_str());
    // The file without records comes first, so the header has to be taken from it, and it comes
    // again later, when it must add nothing.
    writer.merge(c.c_str());
    writer.merge(a.c_str());
    writer.merge(c.c_str());
    writer.merge(b.c_str());
    writer.close();
    testsupport::commitOutputs();

    const std::string text = textOf(out);
    // The expected text is all of a followed by the two data lines of b. The header can be taken
    // from a because all three files were written with the same one.
    EXPECT_EQ(text, textOf(a) + vcfwriterDataLines(textOf(b))[0] + "\n" + vcfwriterDataLines(textOf(b))[1] + "\n");
    EXPECT_EQ(checkedCapture("bcftools view -H " + quote(out) + " | wc -l"), "4\n");
    // The region leaves out the record at 50, so the answer shows that the offsets for chr2 were
    // moved to their place in the merged file.
    EXPECT_EQ(checkedCapture("tabix " + quote(out) + " chr2:55-70 | cut -f2"), "60\n");
    EXPECT_EQ(checkedCapture("tabix " + quote(out) + " chr1:150-250 | cut -f2"), "200\n");
}

TEST(VCFWriterTest, FailedWritesAreErrorsAndLeaveNothingUnderTheFinalName) {
    TempDir dir;
    const std::string path = dir.file("out.vcf");

    // No directory to write into.
    {
        VCFWriter writer("test");
        // The failure shows at open already, with the writer's name, the path and the system's
        // reason in the message.
        EXPECT_EQ(errorOf([&] { writer.open(dir.file("missing/out.vcf").c_str()); }),
                  "Error: test: Failed to open output file " + dir.file("missing/out.vcf") +
                      ": No such file or directory\n");
    }
    // The directory vanishes (and comes back empty) while the file is
    // written: the run's commit fails on the lost part and leaves nothing
    // under the final names; the failed run then removes its parts.
    {
        const std::string sub = dir.file("sub");
        std::filesystem::create_directory(sub);
        VCFWriter writer("test");
        writer.open((sub + "/out.vcf.gz").c_str());
        writer.writeHeader(smallHeader());
        // The staged file goes with its directory while the writer still has it open. On the
        // platform used here an open file stays writable without a name, so the close below
        // reports nothing and the loss appears at the commit.
        std::filesystem::remove_all(sub);
        std::filesystem::create_directory(sub);
        writer.close();
        std::string part, final;
        // This is the program's own commit, which returns an errno value and names the staged file
        // and the final name it failed on. The helper from testsupport is used where the commit is
        // expected to succeed.
        EXPECT_EQ(commitOutputs(&part, &final), ENOENT);
        EXPECT_EQ(part, writer.writtenPath());
        EXPECT_EQ(final, sub + "/out.vcf.gz");
        EXPECT_FALSE(std::filesystem::exists(sub + "/out.vcf.gz"));
        EXPECT_FALSE(std::filesystem::exists(sub + "/out.vcf.gz.tbi"));
        // Asked for both the output and its index, whether or not the file is still there; the
        // listing afterwards must be empty.
        for (const std::string& left : {part, part + ".tbi"}) EXPECT_TRUE(removeCreated(left));
        EXPECT_TRUE(dirEntries(sub).empty());
        std::filesystem::remove_all(sub);
    }
    // A device that takes no byte: the buffered text fails at close.
    if (::access("/dev/full", W_OK) == 0) {
        VCFWriter writer("test");
        writer.open("/dev/full");
        writer.writeHeader(smallHeader());
        EXPECT_EQ(errorOf([&] { writer.close(); }),
                  "Error: test: Failed to close output file /dev/full, No space left on device\n");
    }
    // A clone whose shard file cannot take its records.
    if (::access("/dev/full", W_OK) == 0) {
        VCFWriter writer("test");
        writer.open(path.c_str());
        std::unique_ptr<VCFWriter> clone = writer.clone();
        clone->open("/dev/full");
        clone->beginContig("chr1");
        // One short record stays in the buffer, so the write succeeds and the error appears at
        // close.
        printLines(*clone, {record("chr1", 5)});
        EXPECT_NE(errorOf([&] { clone->close(); }).find("No space left on device"),
                  std::string::npos);
    }
    // A record writer learns of the failure from the write that meets it.
    if (::access("/dev/full", W_OK) == 0) {
        VCFWriter writer("test");
        writer.open(path.c_str());
        std::unique_ptr<VCFWriter> clone = writer.clone();
        clone->open("/dev/full");
        clone->beginContig("chr1");
        const std::string text = record("chr1", 5);
        // The line is 33 bytes long, so the limit stands for about 3.3 MB, enough to force many
        // buffers out. Stopping below the limit means that a write returned false, and errorText
        // then has to give the reason without a close.
        int written = 0;
        while (written < 100000 && clone->writeLine(text.data(), text.size(), 4, 5)) ++written;
        EXPECT_LT(written, 100000);
        EXPECT_STREQ(clone->errorText(), "No space left on device");
    }
    // A writer given up before its close keeps the old output intact.
    testsupport::writeFile(path, "old\n");
    {
        // The writer goes out of scope without a close. The old file must keep its contents, and
        // the listing below shows that no staged file stays behind either.
        VCFWriter writer("test");
        writer.open(path.c_str());
        writer.writeHeader(smallHeader());
        writer.beginContig("chr1");
        printLines(writer, {record("chr1", 7)});
    }
    EXPECT_EQ(readFile(path), "old\n");
    EXPECT_EQ(dirEntries(dir.path), std::vector<std::string>{"out.vcf"});

    // A plain shard cannot be block-copied into a BGZF output: opened as
    // the output's kind it is unreadable, given as it is it is refused.
    {
        VCFWriter writer("test");
        writer.open(dir.file("z.vcf.gz").c_str());
        VCFWriter plain("test");
        plain.open(dir.file("shard.vcf").c_str());
        plain.beginContig("chr1");
        printLines(plain, {record("chr1", 5)});
        VCFWriter::Result r;
        plain.endContig(&r);
        plain.close();
        // The commit names the closed shard and its index. The output z.vcf.gz, whose writer is
        // still open, does not get its name, as the listing after this block shows.
        testsupport::commitOutputs();
        // Two ways in, two refusals: addTempFile opens the file itself and fails on reading its
        // header, while add is given a handle already opened as plain text and rejects its format.
        EXPECT_EQ(errorOf([&] { writer.addTempFile(&r, dir.file("shard.vcf").c_str()); }),
                  "Error: test: Failed to read from temp file, corrupted or invalid header\n");
        std::unique_ptr<IOHandle> shard = openIOHandle(dir.file("shard.vcf").c_str(), "r");
        EXPECT_EQ(errorOf([&] { writer.add(&r, shard.get()); }),
                  "Error: test: Incompatible temp file format\n");
    }
    EXPECT_EQ(dirEntries(dir.path),
              (std::vector<std::string>{"out.vcf", "shard.vcf", "shard.vcf.idx"}));
}

// Until the run's commit an output and its index are staged under hidden
// names and nothing is under the final ones; a reader within the run opens
// writtenPath() and finds the index beside it. The commit names both.
TEST(VCFWriterTest, StagedOutputReadsBackThroughItsWrittenPathBeforeTheCommit) {
    TempDir dir;
    for (const char* name : {"out.vcf", "out.vcf.gz"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        const std::string index = path + (endsWithGz(path) ? ".tbi" : ".idx");
        VCFWriter writer("test");
        writer.open(path.c_str());
        writer.setContigs(kVcfwriterContigs);
        writer.writeHeader(smallHeader());
        // chr2 is left out, so the index also has to cope with a contig that is known but never
        // begun.
        for (const char* contig : {"chr1", "chr3"}) {
            writer.beginContig(contig);
            printLines(writer, {record(contig, 10), record(contig, 20000), record(contig, 40000)});
            writer.endContig();
        }
        writer.close();
        const std::string written = writer.writtenPath();
        // If both names were the same, the checks that nothing exists under path would say nothing
        // about staging.
        EXPECT_NE(written, path);
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_FALSE(std::filesystem::exists(index));
        {
            // The inner scope ends the cache's life before the commit renames the file it has
            // open.
            VCFCache cache(written.c_str());
            cache.setContig("chr3");
            cache.fetch(15000, 30000);
            std::vector<const VCFRecordView*> found;
            cache.getOverlapping(15000, 30000, found);
            ASSERT_EQ(found.size(), 1u);
            // The cache counts from 0, so the record printed with POS 20000 is found at 19999. Its
            // neighbours at 10 and 40000 lie outside the range.
            EXPECT_EQ(found[0]->pos, 19999u);
        }
        testsupport::commitOutputs();
        EXPECT_EQ(dirEntries(dir.path),
                  (std::vector<std::string>{name, index.substr(dir.path.size() + 1)}));
        EXPECT_EQ(indexedLines(path, "chr3", 15000, 30000).size(), 1u);
        std::filesystem::remove(path);
        std::filesystem::remove(index);
    }
}

// ---- GVCFWriter ----

namespace {

// A block of band [low, low + 10) with GQ low + 5 at every position.
GQBlock block(uint32_t start, uint32_t end, int low) {
    GQBlock b;
    b.reset(start);
    // An empty block has a start only; its band and the lists per position stay as reset leaves
    // them.
    if (start >= end) return b;
    b.bandLow = low;
    b.bandHigh = low + 10;
    b.end = end;
    // For low 20 every position has GQ 25 and the values are 0, 25 and 50. The lists below need
    // one entry per position, so their length is end - start.
    b.minPL = {0, low + 5, 2 * low + 10};
    b.gq.assign(end - start, low + 5);
    b.dp.assign(end - start, 10);
    b.bases.assign(end - start, 'A');
    return b;
}

// Builds the result that a shard's engine would hand over. Callers pass get() of the temporary
// straight on, which is valid because the object lives until the whole call expression is
// finished.
std::unique_ptr<GVCFWriter::Result> edges(const GQBlock& first, const GQBlock& last) {
    auto r = std::make_unique<GVCFWriter::Result>();
    r->first = first;
    r->last = last;
    return r;
}

// "POS-END" of each data line (END "." for variants).
std::vector<std::string> spans(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& line : vcfwriterDataLines(text)) {
        const std::vector<std::string> cols = splitTabs(line);
        // Takes everything behind END= to the end of INFO, so END has to be the last key in the
        // lines checked this way.
        const size_t at = cols[7].find("END=");
        out.push_back(cols[1] + "-" + (at == std::string::npos ? "." : cols[7].substr(at + 4)));
    }
    return out;
}

// One hand-written shard: the block touching its start, the lines printed between, and the block
// open at its end. An empty block at either edge means that no position is handed over there.
struct GvcfShard {
    GQBlock first;
    std::vector<std::string> records;
    GQBlock last;
};

}  // namespace

TEST(GVCFWriterTest, ShardEdgesJoinCutAndDropWhatIsAlreadyCovered) {
    struct Case {
        const char* what;
        std::vector<GvcfShard> shards;
        std::vector<std::string> expected;
    };
    // All blocks are 0-based and half-open, while the expected spans are 1-based. In the first
    // case the pending [41, 100) and the next shard's [100, 150) share a band and become [41,
    // 150), printed as 42-150. In the case with the cut, the variant at POS 51 starts at 50, so of
    // the pending [0, 100) only 1-50 remains. In the case with repeats, records 3 and 5 start
    // before the pending block at 5 and are dropped.
    const std::vector<Case> cases = {
        {"a border inside one band gives one block",
         {{block(0, 40, 20), {record("chr1", 41)}, block(41, 100, 20)},
          {block(100, 150, 20), {record("chr1", 151)}, block(151, 151, 0)}},
         {"1-40", "41-.", "42-150", "151-."}},
        {"bands differing at the border stay two blocks",
         {{block(0, 0, 0), {}, block(0, 100, 20)}, {block(100, 150, 30), {}, block(150, 150, 0)}},
         {"1-100", "101-150"}},
        {"a variant inside the pending block cuts it",
         {{block(0, 0, 0), {}, block(0, 100, 20)},
          {block(50, 50, 0), {record("chr1", 51)}, block(51, 120, 20)}},
         {"1-50", "51-.", "52-120"}},
        {"records before the pending block repeat the last shard and are dropped",
         {{block(0, 0, 0), {record("chr1", 5)}, block(5, 100, 20)},
          {block(100, 100, 0),
           {record("chr1", 3), record("chr1", 5), record("chr1", 130)},
           block(130, 140, 30)}},
         {"5-.", "6-100", "130-.", "131-140"}},
        {"an empty shard leaves the pending block as it is",
         {{block(0, 0, 0), {}, block(0, 100, 20)},
          {block(0, 0, 0), {}, block(0, 0, 0)},
          {block(100, 130, 20), {}, block(130, 130, 0)}},
         {"1-130"}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("out.g.vcf");
        {
            GVCFWriter writer("gvcf");
            writer.open(path.c_str());
            writer.setContigs(kVcfwriterContigs);
            writer.writeHeader(smallHeader());
            // The shards are appended one by one, so a block handed over as last stays pending in
            // the writer until the next shard or the close settles it.
            for (const GvcfShard& shard : c.shards) {
                appendShard(writer, dir.path, "chr1", shard.records,
                            edges(shard.first, shard.last).get());
            }
            writer.close();
        }
        testsupport::commitOutputs();
        EXPECT_EQ(spans(readFile(path)), c.expected);
        // Every record printed is indexed, and nothing dropped is.
        std::unique_ptr<GenomeIndex> index = createGenomeIndex(path.c_str(), {});
        ASSERT_TRUE(index->load(path.c_str()));
        // The index counts the joined blocks as well as the variants. A dropped record that was
        // still counted, or a cut block counted twice, would change the total.
        EXPECT_EQ(index->total, int(c.expected.size()));
        EXPECT_EQ(indexedLines(path, "chr1", 0, 1000).size(), c.expected.size());
    }
}

TEST(GVCFWriterTest, PartsHaveLeadingAndTrailingBlockLinesAndMergeBack) {
    TempDir dir;
    const std::string part = dir.file("part.g.vcf.gz");
    {
        GVCFWriter writer("gvcf");
        writer.setParam({"vcf", true, false, false});
        writer.open(part.c_str());
        writer.setContigs(kVcfwriterContigs);
        writer.writeHeader(smallHeader());
        // chr1 starts with a variant: its leading block covers nothing.
        appendShard(writer, dir.path, "chr1", {record("chr1", 1)},
                    edges(block(0, 0, 0), block(1, 60, 20)).get());
        // This shard has blocks at both edges, 30 positions before the variant and 49 after it.
        appendShard(writer, dir.path, "chr2", {record("chr2", 31)},
                    edges(block(0, 30, 20), block(31, 80, 40)).get());
        writer.close();
    }
    testsupport::commitOutputs();
    std::vector<std::string> body;
    for (const std::string& line : lines(textOf(part))) {
        if (line.compare(0, 2, "##") != 0 && line.compare(0, 6, "#CHROM") != 0) {
            // Shortens each line to its first two columns; a line beginning with # also gets its
            // fifth and sixth columns, here the contig and the 1-based start of the block.
            body.push_back(line.substr(0, line.find('\t', line.find('\t') + 1)) + " " +
                           (line[0] == '#' ? splitTabs(line)[4] + ":" + splitTabs(line)[5] : ""));
        }
    }
    // The second column of an edge line is the number of positions in the block: 0 for the empty
    // start of chr1, 30 for the start of chr2, and 80 - 31 = 49 for its end. The last block of
    // chr1 is an ordinary record at 2, since the contig is finished inside the part. Only the
    // block at the end of the part stays open.
    EXPECT_EQ(body,
              (std::vector<std::string>{"#FGQB\t0 chr1:1", "chr1\t1 ", "chr1\t2 ",
                                        "#FGQB\t30 chr2:1", "chr2\t31 ", "#FGQB\t49 chr2:32"}));

    // Merged into a plain output the edge blocks become records again.
    const std::string merged = dir.file("merged.g.vcf.gz");
    {
        GVCFWriter writer("gvcf");
        writer.open(merged.c_str());
        appendParts(writer, {part});
        writer.close();
    }
    testsupport::commitOutputs();
    // Each edge block has turned into a record with an END: [0, 30) is 1-30 and [31, 80) is 32-80.
    // The empty one at the start of chr1 gives no record.
    EXPECT_EQ(spans(textOf(merged)),
              (std::vector<std::string>{"1-.", "2-60", "1-30", "31-.", "32-80"}));
    EXPECT_EQ(textOf(merged).find("#FGQB"), std::string::npos);

    // A part without records still gives an empty output its header.
    const std::string empty = dir.file("empty.g.vcf.gz"), out = dir.file("out.g.vcf.gz");
    {
        GVCFWriter writer("gvcf");
        writer.setParam({"vcf", true, false, false});
        writer.open(empty.c_str());
        writer.writeHeader(smallHeader());
        writer.close();
    }
    testsupport::commitOutputs();
    {
        GVCFWriter writer("gvcf");
        writer.open(out.c_str());
        appendParts(writer, {empty});
        writer.close();
    }
    testsupport::commitOutputs();
    // The whole texts are equal, so the header got through the merge although no record came with
    // it.
    EXPECT_EQ(textOf(out), textOf(empty));
    EXPECT_TRUE(vcfwriterDataLines(textOf(out)).empty());
}

// A distributed run cut into parts anywhere merges into the bytes of the
// single run, also when a part holds only reference blocks and no record.
TEST(GVCFWriterTest, PartsWithoutRecordsKeepTheirBlocksWhenMerged) {
    struct ContigShard {
        std::string contig;
        GvcfShard shard;
    };
    // Stands for an edge without any position; where it is the first block, the whole shard is
    // covered by its last one.
    const GQBlock none = block(0, 0, 0);
    // What the engines of one run hand on: chr1 [0, 300), chr2 [0, 200)
    // without any variant, chr3 [0, 100); the shards are 50 or 100 long.
    const std::vector<ContigShard> run = {
        {"chr1", {block(0, 20, 20), {record("chr1", 21)}, block(21, 50, 20)}},
        {"chr1", {block(50, 70, 20), {}, block(70, 100, 30)}},
        {"chr1", {block(100, 100, 0), {}, block(100, 150, 30)}},
        {"chr1", {block(150, 160, 30), {record("chr1", 161)}, block(161, 200, 40)}},
        {"chr1", {block(200, 200, 0), {}, block(200, 250, 40)}},
        {"chr1", {block(250, 300, 40), {}, block(300, 300, 0)}},
        {"chr2", {none, {}, block(0, 100, 20)}},
        {"chr2", {block(100, 200, 20), {}, block(200, 200, 0)}},
        {"chr3", {block(0, 10, 10), {record("chr3", 11)}, block(11, 50, 10)}},
        {"chr3", {block(50, 100, 10), {}, block(100, 100, 0)}},
    };
    // Writes the shards from up to but not including to into one file. With keepAll it makes a
    // part; without it, over all shards, the reference.
    auto writeRun = [&](const std::string& path, size_t from, size_t to, bool keepAll,
                        const std::string& tempDir) {
        GVCFWriter writer("gvcf");
        writer.setParam({"vcf", keepAll, false, false});
        writer.open(path.c_str());
        writer.setContigs(kVcfwriterContigs);
        writer.writeHeader(smallHeader());
        for (size_t s = from; s < to; ++s) {
            appendShard(writer, tempDir, run[s].contig, run[s].shard.records,
                        edges(run[s].shard.first, run[s].shard.last).get());
        }
        writer.close();
        testsupport::commitOutputs();
    };
    // The first shard of each part; the cases cut a part of blocks only out
    // of the middle of a contig (with and without a leading line), a part
    // that ends a contig, one that is a whole contig, one across a contig
    // edge, and every shard alone.
    const std::vector<std::vector<size_t>> cuts = {
        {0, 2, 3}, {0, 1, 2}, {0, 4, 6, 8}, {0, 6, 7}, {0, 5, 7}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
    };
    TempDir dir;
    for (const char* suffix : {".g.vcf", ".g.vcf.gz"}) {
        const std::string single = dir.file(std::string("single") + suffix);
        writeRun(single, 0, run.size(), false, dir.path);
        const std::string expected = textOf(single);
        // Checks the reference itself before anything is compared with it. For example, 71-160 is
        // joined from [70, 100), [100, 150) and [150, 160), three shards of one band, and ends
        // before the variant at 161.
        EXPECT_EQ(spans(expected),
                  (std::vector<std::string>{"1-20", "21-.", "22-70", "71-160", "161-.", "162-300",
                                            "1-200", "1-10", "11-.", "12-100"}));
        for (const std::vector<size_t>& starts : cuts) {
            std::string trace = suffix;
            for (size_t s : starts) trace += " " + std::to_string(s);
            SCOPED_TRACE(trace);
            const std::string merged = dir.file(std::string("merged") + suffix);
            std::vector<std::string> parts;
            for (size_t p = 0; p < starts.size(); ++p) {
                parts.push_back(dir.file("part" + std::to_string(p) + suffix));
                // A part ends where the next one starts, and the last takes the rest of the run,
                // so every shard is in exactly one part.
                writeRun(parts.back(), starts[p],
                         p + 1 < starts.size() ? starts[p + 1] : run.size(), true, dir.path);
            }
            GVCFWriter writer("gvcf");
            writer.open(merged.c_str());
            appendParts(writer, parts);
            writer.close();
            testsupport::commitOutputs();
            EXPECT_EQ(textOf(merged), expected);
            EXPECT_EQ(indexedLines(merged, "chr2", 150, 160),
                      std::vector<std::string>{vcfwriterDataLines(expected)[6]});
        }
    }
}

// ---- VCFSplitWriter ----

TEST(VCFSplitWriterTest, RoutesEachColumnToItsOutputs) {
    TempDir dir;
    const std::vector<std::string> samples = {"S0", "S1", "S2", "S3", "S4"};
    // S2 is in no group and S4 lies beyond every group's samples.
    const std::map<std::string, std::vector<int>> groups = {{dir.file("a.vcf"), {3, 0}},
                                                            {dir.file("b.vcf"), {1}}};
    // The END stands behind 70000 characters of another key, so it cannot be found in the first
    // part of the INFO that is read.
    const std::string longInfo = "LONG=" + std::string(70000, 'x') + ";END=70000";
    // The lines cover a filled INFO, an INFO of a single dot, a comment, a record without FORMAT
    // and samples, and a very long INFO.
    const std::vector<std::string> shard = {
        "chr1\t10\trs1\tAC\tA\t40\tPASS\tDP=5\tGT:DP\t0/1:1\t1/1:2\t0/0:3\t0/1:4\t1/1:5\n",
        "chr1\t20\t.\tG\tT\t.\t.\t.\tGT\t0/1\t0/0\t./.\t1/1\t0/1\n",
        "#a comment inside the shard\n",
        "chr1\t30\trs3\tC\tG\t9\tq10\tDP=1\n",
        "chr1\t100\t.\tT\t<DEL>\t.\tPASS\t" + longInfo + "\tGT\t0/1\t0/0\t0/0\t0/0\t0/0\n",
    };
    const std::string main = dir.file("main.vcf");
    {
        VCFSplitWriter writer("split");
        // An uncompacted index keeps the reach of every record visible.
        writer.setParam({"vcf", true, false, false});
        writer.open(main.c_str(), groups);
        writer.setContigs(kVcfwriterContigs);
        writer.writeHeader(smallHeader(samples));
        appendShard(writer, dir.path, "chr1", shard);
        writer.close();
    }
    testsupport::commitOutputs();
    const std::string headerEnd = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";
    const std::string mainText = textOf(main);
    // The main output keeps the site columns and loses FORMAT and the samples. RECID is put in
    // front of the old INFO and replaces a lone dot. It counts records, so the comment between 1
    // and 2 takes no number, and the comment itself goes to this output only.
    EXPECT_EQ(mainText.substr(mainText.find(headerEnd)),
              headerEnd + "\n" +
                  "chr1\t10\trs1\tAC\tA\t40\tPASS\tRECID=0;DP=5\n"
                  "chr1\t20\t.\tG\tT\t.\t.\tRECID=1\n"
                  "#a comment inside the shard\n"
                  "chr1\t30\trs3\tC\tG\t9\tq10\tRECID=2;DP=1\n"
                  "chr1\t100\t.\tT\t<DEL>\t.\tPASS\tRECID=3;" +
                  longInfo + "\n");
    const std::string aText = textOf(dir.file("a.vcf"));
    // A group's file has the position, the RECID and its own samples; the other site columns are
    // dots. The record without samples still gets a line, so every RECID exists in each file.
    EXPECT_EQ(aText.substr(aText.find(headerEnd)),
              headerEnd + "\tFORMAT\tS0\tS3\n" +
                  "chr1\t10\t.\t.\t.\t.\t.\tRECID=0\tGT:DP\t0/1:1\t0/1:4\n"
                  "chr1\t20\t.\t.\t.\t.\t.\tRECID=1\tGT\t0/1\t1/1\n"
                  "chr1\t30\t.\t.\t.\t.\t.\tRECID=2\n"
                  "chr1\t100\t.\t.\t.\t.\t.\tRECID=3\tGT\t0/1\t0/0\n");
    const std::string bText = textOf(dir.file("b.vcf"));
    EXPECT_EQ(bText.substr(bText.find(headerEnd)),
              headerEnd + "\tFORMAT\tS1\n" +
                  "chr1\t10\t.\t.\t.\t.\t.\tRECID=0\tGT:DP\t1/1:2\n"
                  "chr1\t20\t.\t.\t.\t.\t.\tRECID=1\tGT\t0/0\n"
                  "chr1\t30\t.\t.\t.\t.\t.\tRECID=2\n"
                  "chr1\t100\t.\t.\t.\t.\t.\tRECID=3\tGT\t0/0\n");
    // Only the END found past a whole read buffer of INFO makes the record
    // reach that far in the index.
    std::unique_ptr<GenomeIndex> index = createGenomeIndex(main.c_str(), {});
    ASSERT_TRUE(index->load(main.c_str()));
    std::vector<BamIndexChunk> chunks;
    // Of all the records only the deletion at 100 with END=70000 covers this range; without its
    // END the query would find no chunk.
    EXPECT_TRUE(index->getContigIndex("chr1")->query(50000, 50010, chunks));
    EXPECT_EQ(indexedLines(dir.file("b.vcf"), "chr1", 15, 25),
              std::vector<std::string>{"chr1\t20\t.\t.\t.\t.\t.\tRECID=1\tGT\t0/0"});
}

TEST(VCFSplitWriterTest, JoinedOutputsReproduceBcftoolsSampleSubsets) {
    REQUIRE_TOOL("/usr/bin/bcftools");
    TempDir dir;
    const std::vector<std::string> samples = {"A", "B", "C", "D", "E", "F"};
    // Sample D, index 3, belongs to no group, so the split has to skip a column between others
    // that it keeps.
    const std::map<std::string, std::vector<int>> groups = {{dir.file("g1.vcf.gz"), {0, 2, 5}},
                                                            {dir.file("g2.vcf.gz"), {1, 4}}};
    std::mt19937 rng(5);
    const char* genotypes[] = {"0/0", "0/1", "1/1", "./."};
    std::vector<std::pair<std::string, std::vector<std::string>>> shards;
    for (const char* contig : {"chr1", "chr2"}) {
        uint32_t pos = 1;
        for (int s = 0; s < 6; ++s) {
            std::vector<std::string> texts;
            for (int i = 0; i < 120; ++i) {
                // A step of 0 is possible, so several records may share a position and can be told
                // apart only by their RECID.
                pos += rng() % 50;
                std::string line = std::string(contig) + "\t" + std::to_string(pos) +
                                   "\t.\tA\tG\t" + std::to_string(rng() % 99) + "\tPASS\t" +
                                   (rng() % 4 ? "DP=" + std::to_string(rng() % 60) : ".") +
                                   "\tGT:DP";
                for (size_t k = 0; k < samples.size(); ++k) {
                    line +=
                        std::string("\t") + genotypes[rng() % 4] + ":" + std::to_string(rng() % 30);
                }
                texts.push_back(line + "\n");
            }
            shards.emplace_back(contig, std::move(texts));
        }
    }
    const std::string whole = dir.file("whole.vcf.gz"), main = dir.file("main.vcf.gz");
    {
        VCFWriter writer("whole");
        VCFSplitWriter split("split");
        writer.open(whole.c_str());
        split.open(main.c_str(), groups);
        // Both writers get the same shards through the base class, one after the other. The cast
        // gives the two pointers one type, which the braced list needs.
        for (VCFWriter* w : {&writer, static_cast<VCFWriter*>(&split)}) {
            w->setContigs(kVcfwriterContigs);
            w->writeHeader(smallHeader(samples));
            for (const auto& [contig, texts] : shards) appendShard(*w, dir.path, contig, texts);
            w->close();
        }
    }
    testsupport::commitOutputs();
    std::map<std::string, std::vector<std::string>> sites;  // RECID -> first seven columns, INFO
    for (const std::string& line : vcfwriterDataLines(textOf(main))) {
        std::vector<std::string> cols = splitTabs(line);
        ASSERT_EQ(cols.size(), 8u);
        // The identifier starts behind the six characters of RECID= and ends at the first
        // semicolon. What follows is the original INFO; if nothing follows, the original was a
        // dot, and it is put back so that the joined row equals the input.
        const size_t semicolon = cols[7].find(';');
        const std::string id =
            cols[7].substr(6, semicolon == std::string::npos ? std::string::npos : semicolon - 6);
        cols[7] = semicolon == std::string::npos ? "." : cols[7].substr(semicolon + 1);
        sites[id] = cols;
    }
    // Two contigs with six shards of 120 records each make 1440. A number that started again in a
    // shard or contig would overwrite an entry in the map and lower the count.
    EXPECT_EQ(sites.size(), 1440u);
    for (const auto& [groupPath, members] : groups) {
        std::string subset, joined;
        for (int m : members) subset += (subset.empty() ? "" : ",") + samples[size_t(m)];
        for (const std::string& line : vcfwriterDataLines(textOf(groupPath))) {
            std::vector<std::string> cols = splitTabs(line);
            // An identifier missing from the main output makes at() throw and so fails the test.
            const std::vector<std::string>& site = sites.at(cols[7].substr(6));
            EXPECT_EQ(site[0] + site[1], cols[0] + cols[1]);
            std::string row;
            // The eight site columns, each with a tab, are followed by the group's columns from
            // FORMAT on, which gives a complete VCF line for this subset.
            for (const std::string& c : site) row += c + "\t";
            for (size_t k = 8; k < cols.size(); ++k)
                row += cols[k] + (k + 1 < cols.size() ? "\t" : "\n");
            joined += row;
        }
        // The -I option stops bcftools from recalculating INFO fields for the subset, which would
        // otherwise add values the input did not have; -H leaves out the header.
        EXPECT_EQ(joined, checkedCapture("bcftools view -H -I -s " + subset + " " + quote(whole)))
            << groupPath;
        EXPECT_EQ(testsupport::run("bcftools view " + quote(groupPath) + " > /dev/null"), 0);
    }
}

TEST(VCFSplitWriterTest, SplitsShardsEndingInAVariantAndRefusesReferenceBlocks) {
    TempDir dir;
    // What an engine hands on after a variant at the shard's end: a mark
    // with its start past its end, covering no position.
    auto mark = [](uint32_t variantPos, uint32_t refLength) {
        GQBlock b = block(variantPos, variantPos, 0);
        b.start = variantPos + refLength;
        return b;
    };
    const std::string main = dir.file("main.vcf.gz"), group = dir.file("g.vcf.gz");
    {
        VCFSplitWriter writer("split");
        writer.open(main.c_str(), {{group, {0}}});
        writer.setContigs(kVcfwriterContigs);
        writer.writeHeader(smallHeader());
        appendShard(writer, dir.path, "chr1", {record("chr1", 3)},
                    edges(block(0, 0, 0), mark(2, 1)).get());
        // Begins with the mark that the shard before ended with. The record gets RECID 1, so the
        // numbering goes on from shard to shard.
        appendShard(writer, dir.path, "chr1", {record("chr1", 9)},
                    edges(mark(2, 1), mark(8, 1)).get());
        writer.close();
    }
    testsupport::commitOutputs();
    EXPECT_EQ(vcfwriterDataLines(textOf(main)),
              (std::vector<std::string>{"chr1\t3\t.\tA\tC\t50\tPASS\tRECID=0;DP=3",
                                        "chr1\t9\t.\tA\tC\t50\tPASS\tRECID=1;DP=3"}));
    EXPECT_EQ(vcfwriterDataLines(textOf(group)),
              (std::vector<std::string>{"chr1\t3\t.\t.\t.\t.\t.\tRECID=0\tGT\t0/1",
                                        "chr1\t9\t.\t.\t.\t.\t.\tRECID=1\tGT\t0/1"}));

    TempDir refused;
    {
        VCFSplitWriter writer("split");
        writer.open(refused.file("main.vcf.gz").c_str(), {{refused.file("g.vcf.gz"), {0}}});
        writer.setContigs(kVcfwriterContigs);
        writer.writeHeader(smallHeader());
        // Tries a real block once at the shard's start and once at its end, with a harmless mark
        // on the other side, so each edge is refused on its own account.
        for (const auto& [first, last] :
             {std::pair{block(3, 8, 20), mark(8, 1)}, std::pair{mark(2, 1), block(9, 12, 20)}}) {
            // The init-captures give the lambda references of its own, because structured bindings
            // cannot be captured directly before C++20.
            EXPECT_EQ(errorOf([&, &first = first, &last = last] {
                          appendShard(writer, refused.path, "chr1", {record("chr1", 9)},
                                      edges(first, last).get());
                      }),
                      "Error: split: Output split by sample cannot hold gVCF blocks\n");
        }
    }
    // The refused outputs never reach their names, not even in the commit.
    testsupport::commitOutputs();
    // The writer was given up without a close and appendShard removed its temporary files while
    // the error passed through, so not even a hidden name is left.
    EXPECT_TRUE(dirEntries(refused.path).empty());
}

}  // namespace plx
