// Writing a container's compression header: the tag dictionary filled while
// records are encoded, the preservation map, the data-series encodings and
// the fixed encodings of the tags; and the block each tag's values go to.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cram/cram_headers.h"

namespace plx {

// Tag lines (with their NUL) to their index in the dictionary; looked up by
// view, so a known line costs no allocation.
struct cram_td_index {
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, int32_t, Hash, std::equal_to<>> lines;
};

void cram_free_td_index(cram_td_index* index) {
    delete index;
}

namespace {

constexpr int32_t tag_key(char a, char b, char type) {
    return int32_t(a) << 16 | int32_t(b) << 8 | type;
}

bool is_text_tag(int32_t key) {
    const int type = key & 0xff;
    return type == 'Z' || type == 'H';
}

// Data series in the order their encodings are written, with their content
// ids; SC RS PD HC are not written in 1.x.
struct SeriesKey {
    char key[3];
    int id;
    bool not_1x;
};
constexpr SeriesKey kSeriesOrder[] = {
    {"BF", CRAM_ID_BF, false}, {"CF", CRAM_ID_CF, false}, {"RL", CRAM_ID_RL, false},
    {"AP", CRAM_ID_AP, false}, {"RG", CRAM_ID_RG, false}, {"MF", CRAM_ID_MF, false},
    {"NS", CRAM_ID_NS, false}, {"NP", CRAM_ID_NP, false}, {"TS", CRAM_ID_TS, false},
    {"NF", CRAM_ID_NF, false}, {"TC", CRAM_ID_TC, false}, {"TN", CRAM_ID_TN, false},
    {"TL", CRAM_ID_TL, false}, {"FN", CRAM_ID_FN, false}, {"FC", CRAM_ID_FC, false},
    {"FP", CRAM_ID_FP, false}, {"BS", CRAM_ID_BS, false}, {"IN", CRAM_ID_IN, false},
    {"DL", CRAM_ID_DL, false}, {"BA", CRAM_ID_BA, false}, {"BB", CRAM_ID_BB, false},
    {"MQ", CRAM_ID_MQ, false}, {"RN", CRAM_ID_RN, false}, {"QS", CRAM_ID_QS, false},
    {"QQ", CRAM_ID_QQ, false}, {"RI", CRAM_ID_RI, false}, {"SC", CRAM_ID_SC, true},
    {"RS", CRAM_ID_RS, true},  {"PD", CRAM_ID_PD, true},  {"HC", CRAM_ID_HC, true},
};

// The substitution matrix as stored: per reference base one byte of four
// 2-bit codes, each the position of the row's read base among the other
// four letters.
void substitution_bytes(const cram_compression_header* h, unsigned char out[5]) {
    for (int r = 0; r < 5; r++) {
        unsigned byte = 0;
        for (int k = 0; k < 4; k++) {
            const char* others = kCramDefaultSubstitutes[r];
            const char* at = static_cast<const char*>(memchr(others, h->substitution_matrix[r][k], 4));
            byte |= unsigned(at ? at - others : k) << (6 - 2 * k);
        }
        out[r] = static_cast<unsigned char>(byte);
    }
}

void add_preservation(cram_compression_header* h, const char* key, int32_t value) {
    cram_preservation_entry& e = h->preservation[h->num_preservation++];
    e.key[0] = key[0];
    e.key[1] = key[1];
    e.key[2] = 0;
    e.value = value;
    e.bytes = nullptr;
}

// One preservation entry's bytes; false when memory runs out.
bool write_preservation(const cram_compression_header* h, const cram_preservation_entry& e, cram_block* out) {
    if (cram_block_append(out, e.key, 2) != 0) return false;
    if (!strcmp(e.key, "SM")) {
        unsigned char sm[5];
        substitution_bytes(h, sm);
        return cram_block_append(out, sm, 5) == 0;
    }
    if (!strcmp(e.key, "TD")) {
        const cram_block* td = h->td_block;
        const size_t n = td ? td->byte : 0;
        return cram_block_append_itf8(out, int32_t(n)) >= 0 && cram_block_append(out, td ? td->data : nullptr, n) == 0;
    }
    const unsigned char v = static_cast<unsigned char>(e.value);
    return cram_block_append(out, &v, 1) == 0;
}

// Appends a tag's key and the fixed encoding of its values, which matches
// what the record encoder writes to the tag's block: 0, -1 when memory runs
// out, -2 (with a message) for a type without an encoding.
int write_tag_encoding(int32_t key, int version, cram_block* out) {
    const char type = char(key & 0xff);
    unsigned char e[16];
    int n = 0;
    switch (type) {
        case 'A': case 'C': case 'c':
        case 'S': case 's':
        case 'I': case 'i': case 'f': {
            // BYTE_ARRAY_LEN: a constant length (0-bit HUFFMAN), the bytes in block 1.
            const unsigned char width = type == 'S' || type == 's' ? 2 : type == 'I' || type == 'i' || type == 'f' ? 4 : 1;
            const unsigned char fixed[] = {E_BYTE_ARRAY_LEN, 9, E_HUFFMAN, 4, 1, width, 1, 0, E_EXTERNAL, 1, CRAM_ID_TAGS};
            memcpy(e, fixed, sizeof fixed);
            n = int(sizeof fixed);
            break;
        }
        case 'B': {
            // ITF-8 length and the array's bytes, both in the tag's block.
            const unsigned char id = static_cast<unsigned char>(cram_tag_block_id(key, version));
            const unsigned char fixed[] = {E_BYTE_ARRAY_LEN, 6, E_EXTERNAL, 1, id, E_EXTERNAL, 1, id};
            memcpy(e, fixed, sizeof fixed);
            n = int(sizeof fixed);
            break;
        }
        case 'Z': case 'H':
            // Text, NUL, TAB: reading up to the TAB gives the text with its NUL.
            e[n++] = E_BYTE_ARRAY_STOP;
            if ((version >> 8) == 1) {
                const unsigned char fixed[] = {5, '\t', CRAM_ID_TAGS, 0, 0, 0};
                memcpy(e + n, fixed, sizeof fixed);
                n += int(sizeof fixed);
            } else {
                e[n++] = 2;
                e[n++] = '\t';
                e[n++] = static_cast<unsigned char>(cram_tag_block_id(key, version));
            }
            break;
        default:
            fprintf(stderr, "Unsupported SAM aux type '%c'\n", type);
            return -2;
    }
    return cram_block_append_itf8(out, key) >= 0 && cram_block_append(out, e, size_t(n)) == 0 ? 0 : -1;
}

// Appends a sized section: ITF-8 byte size of (count + entries), count,
// entries. The data-series map's size is the same, as its count is one byte.
bool append_section(cram_block* b, int32_t count, const cram_block* entries) {
    const int32_t size = int32_t(entries->byte) + cram_itf8_size(count);
    return cram_block_append_itf8(b, size) >= 0 && cram_block_append_itf8(b, count) >= 0 &&
           cram_block_append(b, entries->data, entries->byte) == 0;
}

}  // namespace

cram_compression_header* cram_new_compression_header() {
    auto* h = static_cast<cram_compression_header*>(calloc(1, sizeof(cram_compression_header)));
    if (!h) return nullptr;
    h->td_block = cram_new_block(CORE, 0);
    h->td_index = new (std::nothrow) cram_td_index();
    if (!h->td_block || !h->td_index) {
        cram_free_compression_header(h);
        return nullptr;
    }
    for (int r = 0; r < 5; r++) memcpy(h->substitution_matrix[r], kCramDefaultSubstitutes[r], 4);
    h->read_names_included = 1;
    h->AP_delta = 1;
    h->data_series = kCramAllDataSeries;
    return h;
}

int32_t cram_tag_dictionary_add(cram_compression_header* h, size_t start) {
    cram_block* td = h->td_block;
    if (!td || !h->td_index || start > td->byte) return -1;
    const std::string_view line(reinterpret_cast<const char*>(td->data) + start, td->byte - start);
    auto& lines = h->td_index->lines;
    if (const auto it = lines.find(line); it != lines.end()) {
        td->byte = start;
        td->uncomp_size = int32_t(td->byte);
        return it->second;
    }
    try {
        lines.emplace(std::string(line), h->num_tag_lines);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    td->uncomp_size = int32_t(td->byte);
    return h->num_tag_lines++;
}

int cram_tag_block_id(int32_t key, int version) {
    if ((version >> 8) == 1) return CRAM_ID_TAGS;
    switch (key) {
        case tag_key('F', 'Z', 'B'): case tag_key('Z', 'M', 'B'): return CRAM_ID_FZ;
        case tag_key('O', 'Q', 'Z'): return CRAM_ID_OQ;
        case tag_key('B', 'Q', 'Z'): return CRAM_ID_BQ;
        case tag_key('B', 'D', 'Z'): return CRAM_ID_BD;
        case tag_key('B', 'I', 'Z'): return CRAM_ID_BI;
        case tag_key('Q', '2', 'Z'): case tag_key('U', '2', 'Z'):
        case tag_key('Q', 'T', 'Z'): case tag_key('C', 'Q', 'Z'):
            return CRAM_ID_QT;
        case tag_key('R', '2', 'Z'): case tag_key('E', '2', 'Z'): case tag_key('C', 'S', 'Z'):
        case tag_key('B', 'C', 'Z'): case tag_key('R', 'T', 'Z'):
            return CRAM_ID_R2;
        default:
            return is_text_tag(key) ? CRAM_ID_TEXT : CRAM_ID_TAGS;
    }
}

cram_block* cram_encode_compression_header(cram_fd* fd, cram_container* c, cram_compression_header* h) {
    const bool v1 = (fd->version >> 8) == 1;
    cram_block* b = cram_new_block(COMPRESSION_HEADER, 0);
    cram_block* scratch = cram_new_block(CORE, 0);
    auto fail = [&]() -> cram_block* {
        cram_free_block(b);
        cram_free_block(scratch);
        return nullptr;
    };
    if (!b || !scratch) return fail();
    bool ok = true;

    if (v1) {
        ok = cram_block_append_itf8(b, h->ref_seq_id) >= 0 && cram_block_append_itf8(b, h->ref_seq_start) >= 0 &&
             cram_block_append_itf8(b, h->ref_seq_span) >= 0 && cram_block_append_itf8(b, h->num_records) >= 0 &&
             cram_block_append_itf8(b, h->num_landmarks) >= 0;
        for (int32_t i = 0; ok && i < h->num_landmarks; i++) ok = cram_block_append_itf8(b, h->landmark[i]) >= 0;
    }

    // Preservation map, in the order readers have always seen it.
    h->num_preservation = 0;
    h->read_names_included = 1;
    if (v1) {
        h->unmapped_placed = 0;
        h->unmapped_qs_included = 1;
        h->mapped_qs_included = 1;
        add_preservation(h, "PI", 0);
        add_preservation(h, "RN", 1);
        add_preservation(h, "UI", 1);
        add_preservation(h, "MI", 1);
    } else {
        // The record encoder codes AP as deltas exactly while the container is sorted.
        if (c && c->enc) h->AP_delta = c->enc->pos_sorted ? 1 : 0;
        add_preservation(h, "TD", 0);
        if (fd->embed_ref || fd->no_ref) add_preservation(h, "RR", 0);
        add_preservation(h, "SM", 0);
        add_preservation(h, "RN", 1);
        add_preservation(h, "AP", h->AP_delta);
    }
    for (int i = 0; ok && i < h->num_preservation; i++) ok = write_preservation(h, h->preservation[i], scratch);
    ok = ok && append_section(b, h->num_preservation, scratch);
    scratch->byte = 0;

    // Data-series encodings.
    int32_t count = 0;
    for (const SeriesKey& k : kSeriesOrder) {
        if (!ok) break;
        cram_codec* codec = h->enc_codecs[k.id];
        if (!codec || (v1 && k.not_1x)) continue;
        ok = cram_codec_store(codec, scratch, k.key, fd->version) >= 0;
        count++;
    }
    ok = ok && append_section(b, count, scratch);
    scratch->byte = 0;

    // Tag encodings, in order of the tags' first appearance.
    count = 0;
    if (ok && c && c->enc) {
        for (const int32_t key : c->enc->tags_used) {
            const int r = write_tag_encoding(key, fd->version, scratch);
            if (r != 0) {
                ok = false;
                break;
            }
            count++;
        }
    }
    ok = ok && append_section(b, count, scratch);
    if (!ok) return fail();
    cram_free_block(scratch);

    b->method = RAW;
    b->uncomp_size = int32_t(b->byte);
    b->comp_size = b->uncomp_size;
    if (fd->verbose) fprintf(stderr, "Wrote compression block header in %d bytes\n", b->uncomp_size);
    return b;
}

}  // namespace plx
