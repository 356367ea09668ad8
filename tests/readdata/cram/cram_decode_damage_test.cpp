// Damaged records given to the slice decoder: real slices of samtools-made
// files whose data series are made to deliver bad values (a feature outside
// the read, a negative length, a deletion past the window, an overlong name,
// too many CIGAR operations, a failing tag, CF 8), a hand-made 1.0/2.0 slice
// for the placeholder read group, stored MD/NM, and random byte damage in
// every block. Each decode fails with the error flag or gives a sound
// result, and never reads outside its buffers (run under ASan).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cram_deleters.h"
#include "cram_fixtures.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cram/cram_headers.h"
#include "readdata/cram/sam_header.h"
#include "support/testsupport.h"

namespace plx {
namespace {

using cramtest::kHtsData;
using testsupport::TempDir;

struct BamDeleter {
    void operator()(BamRecord* b) const {
        if (b) free(b->data);
        free(b);
    }
};

// ---- codecs that deliver chosen values ----

struct TamperCodec;
using Hook =
    std::function<int(TamperCodec& t, cram_slice* s, cram_block* in, void* out, int* size)>;

// Stands in for a data series' codec: the hook sees every call and may ask
// the real codec (which may be absent) for the value first.
struct TamperCodec {
    cram_codec base;  // first: the library sees only this
    cram_codec* original;
    Hook* hook;
    int calls;

    int real(cram_slice* s, cram_block* in, void* out, int* size) {
        return original ? original->decode(s, original, in, out, size) : -1;
    }
};

int tamperDecode(cram_slice* s, cram_codec* c, cram_block* in, void* out, int* size) {
    auto* t = reinterpret_cast<TamperCodec*>(c);
    const int rc = (*t->hook)(*t, s, in, out, size);
    t->calls++;
    return rc;
}

void tamperFree(cram_codec* c) {
    auto* t = reinterpret_cast<TamperCodec*>(c);
    if (t->original) t->original->free(t->original);
    free(t);
}

void tamper(cram_codec** slot, Hook* hook) {
    auto* t = static_cast<TamperCodec*>(calloc(1, sizeof(TamperCodec)));
    t->base.codec = *slot ? (*slot)->codec : E_EXTERNAL;
    t->base.decode = tamperDecode;
    t->base.free = tamperFree;
    t->original = *slot;
    t->hook = hook;
    *slot = &t->base;
}

// ---- the first data slice of a real file ----

struct LoadedSlice {
    cram_fd* fd = nullptr;
    cramtest::Fasta fasta;
    std::unique_ptr<cramtest::ServeFasta> serve;
    std::unique_ptr<cram_container, ContainerDeleter> c;
    std::unique_ptr<cram_slice, SliceDeleter> s;
    std::vector<std::string> pristine;  // block bytes, to undo damage

    LoadedSlice(const std::string& path, const std::string& fa) : fasta(cramtest::loadFasta(fa)) {
        fd = cram_open(path.c_str(), "rb");
        if (!fd) return;
        serve = std::make_unique<cramtest::ServeFasta>(fasta, fd);
        for (;;) {
            c.reset(cram_read_container(fd));
            if (!c || c->num_records > 0) break;
            fseeko(fd->fp, c->file_position + int64_t(c->offset) + c->length, SEEK_SET);
        }
        if (!c) return;
        c->comp_hdr_block = cram_read_block(fd);
        if (!c->comp_hdr_block || cram_uncompress_block(c->comp_hdr_block) != 0) return;
        c->comp_hdr = cram_decode_compression_header(fd, c->comp_hdr_block);
        s.reset(cram_read_slice(fd));
        if (!s) return;
        for (int i = 0; i < s->hdr->num_blocks; i++) {
            cram_uncompress_block(s->block[i]);
            pristine.emplace_back(reinterpret_cast<char*>(s->block[i]->data),
                                  size_t(s->block[i]->uncomp_size));
        }
    }
    ~LoadedSlice() {
        s.reset();
        c.reset();
        serve.reset();
        if (fd) cram_close(fd);
    }
    bool ok() const { return fd && c && c->comp_hdr && s; }

    // Decodes the slice as stored, then readies it for a second decode: a
    // damaged decode that fails is then the damage's doing.
    bool decodesClean() {
        const bool clean = cram_decode_slice(fd, c.get(), s.get(), fd->header) == 0;
        restore();
        return clean;
    }
    cram_compression_header* hdr() { return c->comp_hdr; }

    // Block bytes as read and every read cursor at its start.
    void restore() {
        for (int i = 0; i < s->hdr->num_blocks; i++) {
            cram_block* b = s->block[i];
            if (!pristine[i].empty()) memcpy(b->data, pristine[i].data(), pristine[i].size());
            b->byte = 0;
            b->cursor = 0;
            b->bit_pos = 7;
        }
    }

    struct Result {
        int rc;
        int err;
        std::string messages;
    };
    Result decode() {
        fd->err = 0;
        testing::internal::CaptureStderr();
        const int rc = cram_decode_slice(fd, c.get(), s.get(), fd->header);
        return {rc, fd->err, testing::internal::GetCapturedStderr()};
    }

    // Record i as a BamRecord; null when it does not convert.
    std::unique_ptr<BamRecord, BamDeleter> bam(int i) {
        BamRecord* b = nullptr;
        if (cram_to_bam(fd->header, fd, s.get(), &s->crecs[i], i, &b) < 0) {
            BamDeleter()(b);
            return nullptr;
        }
        return std::unique_ptr<BamRecord, BamDeleter>(b);
    }
};

// The values of a tag id in a record ("" for each occurrence without text).
std::vector<std::string> tagValues(const BamRecord* b, const char* id) {
    std::vector<uint8_t*> tags;
    bam_aux_list(b, tags);
    std::vector<std::string> out;
    for (uint8_t* t : tags) {
        if (t[0] != id[0] || t[1] != id[1]) continue;
        if (t[2] == 'Z')
            out.push_back(bam_aux_to_string(t + 2));
        else {
            char buf[64];
            bam_aux_format(buf, sizeof buf, t);
            out.push_back(buf);
        }
    }
    return out;
}

class CramDecodeDamage : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!testsupport::haveSamtools() || access((kHtsData + "ce.fa").c_str(), R_OK) != 0) return;
        tmp = new TempDir();
        fixtures = new std::vector<cramtest::CramFixture>(cramtest::samtoolsCopies(
            *tmp, {{"ce#1000.sam", "ce.fa"}, {"index.sam", "ce.fa"}}, {"2.1", "3.0"},
            {{}, {"multi_seq_per_slice=1", "seqs_per_slice=300"}, {"store_md=1", "store_nm=1"}}));
        for (const auto& f : cramtest::samtoolsCopies(*tmp,
                                                      {{"auxf#values.sam", "auxf.fa"},
                                                       {"c1#pad1.sam", "c1.fa"},
                                                       {"c1#noseq.sam", "c1.fa"},
                                                       {"xx#pair.sam", "xx.fa"}},
                                                      {"2.1", "3.0"}, {{}, {"embed_ref=1"}})) {
            fixtures->push_back(f);
        }
    }
    static void TearDownTestSuite() {
        delete fixtures;
        fixtures = nullptr;
        delete tmp;
        tmp = nullptr;
    }
    static const cramtest::CramFixture& fixture(const std::string& what) {
        for (const auto& f : *fixtures)
            if (f.what == what) return f;
        static cramtest::CramFixture none;
        ADD_FAILURE() << "no fixture " << what;
        return none;
    }
    static TempDir* tmp;
    static std::vector<cramtest::CramFixture>* fixtures;
};
TempDir* CramDecodeDamage::tmp = nullptr;
std::vector<cramtest::CramFixture>* CramDecodeDamage::fixtures = nullptr;

#define REQUIRE_FIXTURES()                  \
    REQUIRE_SAMTOOLS();                     \
    REQUIRE_PATH(kHtsData + "ce.fa", R_OK); \
    ASSERT_TRUE(fixtures && !fixtures->empty())

// Values of int series replaced on chosen calls.
Hook intOnCall(int call, std::function<int32_t(int32_t)> change) {
    return [call, change](TamperCodec& t, cram_slice* s, cram_block* in, void* out, int* size) {
        const int rc = t.real(s, in, out, size);
        if (t.calls == call) *static_cast<int32_t*>(out) = change(*static_cast<int32_t*>(out));
        return rc;
    };
}

TEST_F(CramDecodeDamage, BadSeriesValuesFailTheSlice) {
    REQUIRE_FIXTURES();
    struct Case {
        const char* what;
        const char* fixture;
        int series;
        int call;  // the call whose value is changed
        std::function<int32_t(int32_t)> change;
    };
    const char* multi = "index.sam 3.0 multi_seq_per_slice=1 seqs_per_slice=300";
    const std::vector<Case> cases = {
        // The first feature of the slice starts far past its read's end, two
        // past it, or before its start.
        {"feature past the read", "ce#1000.sam 3.0", DS_FP, 0, [](int32_t v) { return v + 10000; }},
        {"feature two past the read's end", "ce#1000.sam 2.1", DS_FP, 0,
         [](int32_t) { return 102; }},
        {"feature before the read", "ce#1000.sam 3.0", DS_FP, 0, [](int32_t) { return -3; }},
        {"negative read length", "ce#1000.sam 3.0", DS_RL, 2, [](int32_t) { return -1; }},
        {"negative read length, several references", multi, DS_RL, 0, [](int32_t) { return -100; }},
        {"negative feature count", "ce#1000.sam 3.0", DS_FN, 0, [](int32_t) { return -1; }},
        {"negative deletion", "ce#1000.sam 2.1", DS_DL, 0, [](int32_t) { return -5; }},
        // Past the slice's own window, inside the reference: the slice's
        // window is all there is, so the record cannot be decoded.
        {"deletion past the slice window", "ce#1000.sam 3.0", DS_DL, 0,
         [](int32_t) { return 200000; }},
        // Past the reference end: no bases exist to delete.
        {"deletion past the reference", "ce#1000.sam 3.0", DS_DL, 0,
         [](int32_t) { return (1 << 28) - 2; }},
        {"BF above 4095", "ce#1000.sam 3.0", DS_BF, 0, [](int32_t) { return 5000; }},
        {"reference id below -1", multi, DS_RI, 1, [](int32_t) { return -7; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto& f = fixture(c.fixture);
        LoadedSlice ls(f.path, f.fa);
        ASSERT_TRUE(ls.ok());
        ASSERT_TRUE(ls.decodesClean());
        Hook hook = intOnCall(c.call, c.change);
        tamper(&ls.hdr()->codecs[c.series], &hook);
        const auto r = ls.decode();
        EXPECT_GT(reinterpret_cast<TamperCodec*>(ls.hdr()->codecs[c.series])->calls, c.call);
        EXPECT_EQ(r.rc, -1) << r.messages;
        EXPECT_NE(r.err & kCramErrIO, 0);
    }
}

TEST_F(CramDecodeDamage, FeatureCodesOutsideTheTableFail) {
    REQUIRE_FIXTURES();
    const auto& f = fixture("ce#1000.sam 3.0");
    LoadedSlice ls(f.path, f.fa);
    ASSERT_TRUE(ls.ok());
    ASSERT_TRUE(ls.decodesClean());
    Hook hook = [](TamperCodec& t, cram_slice* s, cram_block* in, void* out, int* size) {
        const int rc = t.real(s, in, out, size);
        if (t.calls == 0) *static_cast<unsigned char*>(out) = 'Z';
        return rc;
    };
    tamper(&ls.hdr()->codecs[DS_FC], &hook);
    const auto r = ls.decode();
    EXPECT_EQ(r.rc, -1);
    EXPECT_NE(r.err & kCramErrIO, 0);
}

// A deletion beyond the few bases fetched for one record of a slice of
// several references fetches the bases it needs: its MD holds the deleted
// reference bases.
TEST_F(CramDecodeDamage, LongDeletionInPerRecordWindowFetchesMore) {
    REQUIRE_FIXTURES();
    const auto& f = fixture("index.sam 3.0 multi_seq_per_slice=1 seqs_per_slice=300");
    // Past the reference's end (1,009,800 bases) it fails.
    for (const int kLen : {3000, 2000000}) {
        SCOPED_TRACE(kLen);
        LoadedSlice ls(f.path, f.fa);
        ASSERT_TRUE(ls.ok());
        ASSERT_EQ(ls.s->hdr->ref_seq_id, -2);
        // The first record gets one feature: a deletion of kLen bases after its
        // 50th base.
        auto made = [](int32_t v) {
            return [v](TamperCodec& t, cram_slice* s, cram_block* in, void* out, int* size) {
                if (t.calls > 0) return t.real(s, in, out, size);
                *static_cast<int32_t*>(out) = v;
                return 0;
            };
        };
        Hook fn = made(1), fp = made(51), dl = made(kLen);
        Hook fc = [](TamperCodec& t, cram_slice* s, cram_block* in, void* out, int* size) {
            if (t.calls > 0) return t.real(s, in, out, size);
            *static_cast<unsigned char*>(out) = 'D';
            return 0;
        };
        tamper(&ls.hdr()->codecs[DS_FN], &fn);
        tamper(&ls.hdr()->codecs[DS_FP], &fp);
        tamper(&ls.hdr()->codecs[DS_FC], &fc);
        tamper(&ls.hdr()->codecs[DS_DL], &dl);
        // Records after the first read their feature data out of step: only the
        // first is looked at, so the slice is cut to it.
        ls.s->hdr->num_records = 1;
        const auto r = ls.decode();
        if (kLen > 1009800) {
            EXPECT_EQ(r.rc, -1);
            EXPECT_NE(r.err & kCramErrIO, 0);
            continue;
        }
        ASSERT_EQ(r.rc, 0) << r.messages;
        auto b = ls.bam(0);
        ASSERT_TRUE(b);
        const auto md = tagValues(b.get(), "MD");
        ASSERT_EQ(md.size(), 1u);
        const size_t caret = md[0].find('^');
        ASSERT_NE(caret, std::string::npos) << md[0];
        const int64_t before = std::stoll(md[0].substr(0, caret));
        EXPECT_EQ(before, 50);
        const std::string deleted = md[0].substr(caret + 1, kLen);
        const std::string& chrom = ls.fasta.at(ls.fd->header->ref[b->tid].name);
        EXPECT_EQ(deleted, chrom.substr(size_t(b->pos + before), kLen));
        EXPECT_GE(bam_cigar_ref_end(b.get()) - b->pos, kLen);
    }
}

// Read names: 254 bytes is the longest a record holds.
TEST_F(CramDecodeDamage, NamesOverTheLimitFail) {
    REQUIRE_FIXTURES();
    const auto& f = fixture("ce#1000.sam 3.0");
    for (const int target : {254, 255, 100000}) {
        SCOPED_TRACE(target);
        LoadedSlice ls(f.path, f.fa);
        ASSERT_TRUE(ls.ok());
        ASSERT_TRUE(ls.hdr()->codecs[DS_RN]);
        Hook hook = [target](TamperCodec& t, cram_slice* s, cram_block* in, void* out, int* size) {
            const int rc = t.real(s, in, out, size);
            if (t.calls == 0 && rc >= 0) {
                const std::string pad(size_t(target - *size), 'n');
                cram_block_append(static_cast<cram_block*>(out), pad.data(), pad.size());
                *size = target;
            }
            return rc;
        };
        tamper(&ls.hdr()->codecs[DS_RN], &hook);
        const auto r = ls.decode();
        if (target > 254) {
            EXPECT_EQ(r.rc, -1);
            EXPECT_NE(r.err & kCramErrIO, 0);
            continue;
        }
        ASSERT_EQ(r.rc, 0) << r.messages;
        auto b = ls.bam(0);
        ASSERT_TRUE(b);
        EXPECT_EQ(strlen(bam_get_qname(b.get())), 254u);
    }
}

// The last record of a slice given n hard-clip/pad features alternating, so
// that each becomes its own CIGAR operation (n + 1 with the read's match).
// More than a BamRecord holds go to CG, behind the CIGAR kSmN, as in BAM.
TEST_F(CramDecodeDamage, MoreThan65535CigarOperationsGoToCg) {
    REQUIRE_FIXTURES();
    const auto& f = fixture("ce#1000.sam 3.0");
    for (const int n : {65534, 65535}) {
        SCOPED_TRACE(n);
        LoadedSlice ls(f.path, f.fa);
        ASSERT_TRUE(ls.ok());
        const int last = ls.s->hdr->num_records - 1;
        int synthetic = -1;  // features still to make up; -1 before the last record
        Hook fn = [&](TamperCodec& t, cram_slice* s, cram_block* in, void* out, int* size) {
            const int rc = t.real(s, in, out, size);
            if (t.calls == last) {
                *static_cast<int32_t*>(out) = n;
                synthetic = n;
            }
            return rc;
        };
        Hook fc = [&](TamperCodec& t, cram_slice* s, cram_block* in, void* out, int* size) {
            if (synthetic < 0) return t.real(s, in, out, size);
            *static_cast<unsigned char*>(out) = synthetic-- % 2 ? 'H' : 'P';
            return 0;
        };
        Hook fp = [&](TamperCodec& t, cram_slice* s, cram_block* in, void* out, int* size) {
            if (synthetic < 0) return t.real(s, in, out, size);
            *static_cast<int32_t*>(out) = synthetic == n - 1 ? 1 : 0;
            return 0;
        };
        Hook one = [&](TamperCodec& t, cram_slice* s, cram_block* in, void* out, int* size) {
            if (synthetic < 0) return t.real(s, in, out, size);
            *static_cast<int32_t*>(out) = 1;
            return 0;
        };
        auto* codecs = ls.hdr()->codecs;
        tamper(&codecs[DS_FN], &fn);
        tamper(&codecs[DS_FC], &fc);
        tamper(&codecs[DS_FP], &fp);
        tamper(&codecs[DS_HC], &one);
        tamper(&codecs[DS_PD], &one);
        const auto r = ls.decode();
        ASSERT_EQ(r.rc, 0) << r.messages;
        const cram_record& rec = ls.s->crecs[last];
        EXPECT_EQ(rec.ncigar, n + 1);
        auto b = ls.bam(last);
        ASSERT_TRUE(b);
        if (n == 65534) {
            EXPECT_EQ(b->n_cigar, 65535);
            EXPECT_FALSE(bam_aux_find(b.get(), "CG"));
            continue;
        }
        ASSERT_EQ(b->n_cigar, 2);
        const uint8_t* cigar = bam_get_cigar(b.get());
        EXPECT_EQ(bam_cigar_word(cigar, 0), cigarElement(uint32_t(b->l_qseq), kCigarSoftClip));
        EXPECT_EQ(bam_cigar_word(cigar, 1), cigarElement(uint32_t(rec.aend - rec.apos + 1), kCigarRefSkip));
        int64_t count = 0;
        const uint8_t* field = nullptr;
        const uint8_t* ops = bam_long_cigar(b.get(), &count, &field);
        ASSERT_TRUE(ops);
        ASSERT_EQ(count, n + 1);
        for (int k = 0; k < n + 1; k++) {
            ASSERT_EQ(bam_cigar_word(ops, k), ls.s->cigar[rec.cigar + k]) << k;
        }
    }
}

TEST_F(CramDecodeDamage, FailingTagFailsTheSliceWithTheFlag) {
    REQUIRE_FIXTURES();
    const auto& f = fixture("ce#1000.sam 3.0");
    LoadedSlice ls(f.path, f.fa);
    ASSERT_TRUE(ls.ok());
    cram_map* m = nullptr;
    for (cram_map* bucket : ls.hdr()->tag_map)
        if (!m && bucket) m = bucket;
    ASSERT_TRUE(m && m->codec);
    ASSERT_TRUE(ls.decodesClean());
    Hook hook = [](TamperCodec& t, cram_slice* s, cram_block* in, void* out, int* size) {
        return t.calls == 3 ? -1 : t.real(s, in, out, size);
    };
    tamper(&m->codec, &hook);
    const auto r = ls.decode();
    EXPECT_EQ(r.rc, -1);
    EXPECT_NE(r.err & kCramErrIO, 0);
}

// CF 8 marks a record stored without its sequence: it gets no bases from
// the reference and no MD/NM, in 2.1 as in 3.0 (samtools reads it so too).
TEST_F(CramDecodeDamage, NoSequenceFlagInEveryVersion) {
    REQUIRE_FIXTURES();
    for (const char* version : {"2.1", "3.0"}) {
        SCOPED_TRACE(version);
        const auto& f = fixture(std::string("ce#1000.sam ") + version);
        LoadedSlice ls(f.path, f.fa);
        ASSERT_TRUE(ls.ok());
        Hook hook = intOnCall(0, [](int32_t v) { return v | 8; });
        tamper(&ls.hdr()->codecs[DS_CF], &hook);
        const auto r = ls.decode();
        ASSERT_EQ(r.rc, 0) << r.messages;
        auto b0 = ls.bam(0), b1 = ls.bam(1);
        ASSERT_TRUE(b0 && b1);
        EXPECT_EQ(b1->l_qseq, 100);
        EXPECT_EQ(tagValues(b1.get(), "MD").size(), 1u);
        EXPECT_EQ(b0->l_qseq, 0);
        EXPECT_EQ(tagValues(b0.get(), "MD").size(), 0u);
        EXPECT_EQ(tagValues(b0.get(), "NM").size(), 0u);
        // Its alignment still stands.
        EXPECT_GT(b0->n_cigar, 0);
    }
}

// Records that store MD and NM keep exactly theirs.
TEST_F(CramDecodeDamage, StoredMdNmAreNotGeneratedAgain) {
    REQUIRE_FIXTURES();
    for (const char* version : {"2.1", "3.0"}) {
        SCOPED_TRACE(version);
        const auto& f = fixture(std::string("ce#1000.sam ") + version + " store_md=1 store_nm=1");
        const auto& plain = fixture(std::string("ce#1000.sam ") + version);
        LoadedSlice stored(f.path, f.fa), generated(plain.path, plain.fa);
        ASSERT_TRUE(stored.ok() && generated.ok());
        ASSERT_EQ(stored.decode().rc, 0);
        ASSERT_EQ(generated.decode().rc, 0);
        ASSERT_EQ(stored.s->hdr->num_records, generated.s->hdr->num_records);
        for (int i = 0; i < stored.s->hdr->num_records; i++) {
            auto a = stored.bam(i), b = generated.bam(i);
            ASSERT_TRUE(a && b);
            ASSERT_EQ(tagValues(a.get(), "MD").size(), 1u) << i;
            ASSERT_EQ(tagValues(a.get(), "NM").size(), 1u) << i;
            EXPECT_EQ(tagValues(a.get(), "MD"), tagValues(b.get(), "MD")) << i;
            EXPECT_EQ(tagValues(a.get(), "NM"), tagValues(b.get(), "NM")) << i;
        }
    }
}

// ---- a hand-made slice: the placeholder read group ----

std::string decodeDamageItf8(int32_t v) {
    unsigned char buf[5];
    return std::string(reinterpret_cast<char*>(buf), size_t(cram_itf8_encode(buf, v)));
}

cram_block* externalBlock(int id, const std::string& bytes) {
    cram_block* b = cram_new_block(EXTERNAL, id);
    cram_block_append(b, bytes.data(), bytes.size());
    b->uncomp_size = int32_t(bytes.size());
    return b;
}

// Two unmapped records of length 0, in read groups 0 ("A") and 1
// ("UNKNOWN", the header's last), decoded as a file of the given version.
std::vector<std::string> readGroupsOf(int version) {
    cram_fd fd{};
    fd.version = version;
    for (int i = 0; i < 4096; i++) fd.cram_flag_swap[i] = uint32_t(i);
    const std::string text = "@RG\tID:A\tSM:s\n@RG\tID:UNKNOWN\tSM:s\n";
    sam_header* h = sam_header_parse(text.data(), int64_t(text.size()));
    std::vector<std::string> out;
    auto* c = cram_new_container(0, 0);
    c->comp_hdr = static_cast<cram_compression_header*>(calloc(1, sizeof(cram_compression_header)));
    cram_compression_header* hdr = c->comp_hdr;
    hdr->read_names_included = 0;
    const unsigned char dict[] = {1, 0};  // one empty tag line
    cram_decode_tag_dictionary(dict, dict + 2, hdr);
    struct Series {
        int ds;
        int id;
        cram_value_kind kind;
        std::string data;
    };
    const std::vector<Series> series = {
        {DS_BF, 1, VALUE_INT, decodeDamageItf8(4) + decodeDamageItf8(4)}, {DS_CF, 2, VALUE_INT, decodeDamageItf8(0) + decodeDamageItf8(0)},
        {DS_RL, 3, VALUE_INT, decodeDamageItf8(0) + decodeDamageItf8(0)}, {DS_AP, 4, VALUE_INT, decodeDamageItf8(0) + decodeDamageItf8(0)},
        {DS_RG, 5, VALUE_INT, decodeDamageItf8(0) + decodeDamageItf8(1)}, {DS_TC, 6, VALUE_BYTE, std::string(2, '\0')},
        {DS_TL, 7, VALUE_INT, decodeDamageItf8(0) + decodeDamageItf8(0)},
    };
    auto* s = static_cast<cram_slice*>(calloc(1, sizeof(cram_slice)));
    s->hdr = static_cast<cram_slice_header*>(calloc(1, sizeof(cram_slice_header)));
    s->hdr->content_type = MAPPED_SLICE;
    s->hdr->ref_seq_id = -1;
    s->hdr->num_records = 2;
    s->hdr->ref_base_id = -1;
    s->hdr->num_blocks = int32_t(series.size()) + 1;
    s->block = static_cast<cram_block**>(calloc(size_t(s->hdr->num_blocks), sizeof(cram_block*)));
    s->block[0] = cram_new_block(CORE, 0);
    for (size_t k = 0; k < series.size(); k++) {
        const std::string param = decodeDamageItf8(series[k].id);
        hdr->codecs[series[k].ds] =
            cram_decoder_init(E_EXTERNAL, reinterpret_cast<const unsigned char*>(param.data()),
                              int(param.size()), series[k].kind, version);
        s->block[k + 1] = externalBlock(series[k].id, series[k].data);
    }
    testing::internal::CaptureStderr();
    const int rc = cram_decode_slice(&fd, c, s, h);
    const std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0) << messages;
    for (int i = 0; rc == 0 && i < 2; i++) {
        BamRecord* b = nullptr;
        EXPECT_GE(cram_to_bam(h, &fd, s, &s->crecs[i], i, &b), 0);
        const auto rg = b ? tagValues(b, "RG") : std::vector<std::string>{};
        out.push_back(rg.empty() ? "-" : rg[0]);
        BamDeleter()(b);
    }
    cram_free_slice(s);
    cram_free_container(c);
    sam_header_free(h);
    return out;
}

TEST(CramDecodeReadGroups, TrailingUnknownIsDroppedOnlyIn1x) {
    EXPECT_EQ(readGroupsOf(0x100), (std::vector<std::string>{"A", "-"}));
    EXPECT_EQ(readGroupsOf(0x200), (std::vector<std::string>{"A", "UNKNOWN"}));
    EXPECT_EQ(readGroupsOf(0x300), (std::vector<std::string>{"A", "UNKNOWN"}));
}

// ---- random damage ----

// Bytes of every block of the first slice of each fixture changed at
// random: whatever the decoder makes of it, it stays inside its buffers
// (ASan) and any failure carries the error flag.
TEST_F(CramDecodeDamage, RandomByteDamageNeverReadsOutOfBounds) {
    REQUIRE_FIXTURES();
    std::mt19937 rng(20240611);
    int failed = 0, decoded = 0;
    for (const auto& f : *fixtures) {
        SCOPED_TRACE(f.what);
        LoadedSlice ls(f.path, f.fa);
        ASSERT_TRUE(ls.ok());
        const auto clean = ls.decode();
        ASSERT_EQ(clean.rc, 0) << clean.messages << " flags " << clean.err;
        const int blocks = ls.s->hdr->num_blocks;
        for (int round = 0; round < 60; round++) {
            ls.restore();
            const int flips = 1 + int(rng() % 4);
            for (int k = 0; k < flips; k++) {
                cram_block* b = ls.s->block[rng() % unsigned(blocks)];
                if (b->uncomp_size <= 0) continue;
                b->data[rng() % unsigned(b->uncomp_size)] ^= uint8_t(1 + rng() % 255);
            }
            const auto r = ls.decode();
            if (r.rc != 0) {
                EXPECT_NE(r.err, 0);
                failed++;
                continue;
            }
            decoded++;
            for (int i = 0; i < ls.s->hdr->num_records; i++) {
                BamRecord* b = nullptr;
                cram_to_bam(ls.fd->header, ls.fd, ls.s.get(), &ls.s->crecs[i], i, &b);
                BamDeleter()(b);
            }
        }
    }
    // Both outcomes must occur for the sweep to reach deep.
    EXPECT_GT(failed, 50);
    EXPECT_GT(decoded, 50);
}

}  // namespace
}  // namespace plx
