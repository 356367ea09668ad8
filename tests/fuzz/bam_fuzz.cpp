// Fuzz entry point: a BAM header and its records. The input is the
// uncompressed BAM stream; it is put into BGZF blocks in memory first, so that
// the fuzzer works on the BAM layout rather than on deflate. Every record
// read is then decoded as the readers' consumers do.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "fuzzsupport.h"
#include "readdata/bam/bamimpl.h"

namespace {

constexpr int kRecordLimit = 2000;

void freeRecord(plx::BamRecord* r) {
    if (!r) return;
    std::free(r->data);
    std::free(r);
}

// Every decoder a record's consumers run: the dump at its widest level
// walks name, CIGAR, bases, qualities and each aux field.
void decode(const plx::BamRecord* r, const plx::BamHeader* h, std::string& text,
            std::vector<uint8_t*>& aux) {
    text.clear();
    plx::bam_record_dump(r, text, 2, h->target_name, h->n_targets);
    (void)plx::bam_cigar_check(r);
    (void)plx::bam_cigar_ref_end(r);
    (void)plx::cigarQueryLength(bam_get_cigar(r), r->n_cigar);
    std::string bases(size_t(r->l_qseq), '\0');
    plx::bam_get_seq_string(r, bases.data(), true);
    plx::bam_aux_list(r, aux);
    char field[256];
    for (const uint8_t* tag : aux) (void)plx::bam_aux_format(field, sizeof field, tag);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 20)) return -1;
    plx::fuzz::MemoryFile file;
    {
        // Stored blocks: compressing would cost more than the parsing.
        plx::BGZFHandle out;
        if (out.reopen(file.path().c_str(), "wu") != 0) std::abort();
        if (size > 0 && out.write(data, size) != ssize_t(size)) std::abort();
        if (out.close() != 0) std::abort();
    }

    plx::BAMImpl bam("fuzz.bam");
    file.rewind();
    bam.bgzf = std::make_unique<plx::BGZFHandle>(
        std::make_unique<plx::POSIXIOHandle>(file.duplicate(), false));
    plx::BamRecord* record = nullptr;
    try {
        bam.readHeader();
        std::string text;
        std::vector<uint8_t*> aux;
        for (int n = 0; n < kRecordLimit && bam.read(&record) > 0; ++n) {
            decode(record, bam.header, text, aux);
        }
    } catch (const std::exception&) {
        // Refusing the input is a result; crashing is not.
    }
    freeRecord(record);
    return 0;
}
