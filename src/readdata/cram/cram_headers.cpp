// Slice and compression header decoding; every field and map is read within
// the block's bytes, and every count is checked against the bytes left.
#include "readdata/cram/cram_headers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_fd.h"

namespace plx {

// Decodes the slice header in block b; the caller owns the result and frees it with
// cram_free_slice_header. The itf8 lambda shares p and ok across the fields: once one field fails
// to decode, later calls read nothing and leave their targets alone, so the fields can be read in
// a straight line and ok settled once at the end.
cram_slice_header* cram_decode_slice_header(cram_fd* fd, cram_block* b) {
    if (b->content_type != MAPPED_SLICE && b->content_type != UNMAPPED_SLICE) {
        fd->err |= kCramErrIO;
        return nullptr;
    }
    // The fields are read as plain bytes from data and uncomp_size, so a block that is still
    // compressed must be unpacked first.
    if (b->method != RAW && cram_uncompress_file_block(fd, b) != 0) {
        fd->err |= kCramErrIO;
        return nullptr;
    }
    auto* h = static_cast<cram_slice_header*>(calloc(1, sizeof(cram_slice_header)));
    if (!h) {
        fd->err |= kCramErrMemory;
        return nullptr;
    }
    h->content_type = b->content_type;
    // Only a mapped slice stores this field. The zero left by calloc would read as content id 0,
    // while a negative value means no embedded reference.
    h->ref_base_id = -1;
    // A slice of the old unmapped type holds unplaced reads: it names no
    // reference.
    h->ref_seq_id = -1;
    const unsigned char* p = b->data;
    const unsigned char* end = b->data ? b->data + b->uncomp_size : nullptr;
    bool ok = true;
    auto itf8 = [&](int32_t* v) {
        const int n = ok ? cram_itf8_decode(p, end, v) : -1;
        if (n < 0) {
            ok = false;
            return;
        }
        p += n;
    };
    const bool mapped = b->content_type == MAPPED_SLICE;
    if (mapped) {
        itf8(&h->ref_seq_id);
        itf8(&h->ref_seq_start);
        itf8(&h->ref_seq_span);
    }
    itf8(&h->num_records);
    // The counter's form depends on the version: a 64-bit LTF-8 from 3.0 on, a 32-bit ITF-8 in
    // 2.x. For 1.x nothing may be consumed here, and the field keeps calloc's 0.
    if (fd->version >= 0x300) {
        uint64_t counter = 0;
        const int n = ok ? cram_ltf8_decode(p, end, &counter) : -1;
        if (n < 0) {
            ok = false;
        } else {
            p += n;
            h->record_counter = int64_t(counter);
        }
    } else if (fd->version >= 0x200) {
        int32_t counter = 0;
        itf8(&counter);
        h->record_counter = counter;
    }
    itf8(&h->num_blocks);
    itf8(&h->num_content_ids);
    // Each content id takes at least one byte of the block.
    if (ok && (h->num_blocks < 0 || h->num_content_ids < 0 || h->num_content_ids > end - p)) ok = false;
    // The check above bounds this allocation: with 200 bytes left there can be at most 200 ids, an
    // array of 800 bytes. Without ids the pointer stays null.
    if (ok && h->num_content_ids > 0) {
        h->block_content_ids = static_cast<int32_t*>(malloc(sizeof(int32_t) * size_t(h->num_content_ids)));
        if (!h->block_content_ids) {
            free(h);
            fd->err |= kCramErrMemory;
            return nullptr;
        }
        for (int i = 0; i < h->num_content_ids && ok; i++) itf8(&h->block_content_ids[i]);
    }
    if (mapped) itf8(&h->ref_base_id);
    // The 16 digest bytes are read from 2.0 on. Bytes after them are not examined.
    if (ok && fd->version >= 0x200) {
        if (end - p < 16) {
            ok = false;
        } else {
            memcpy(h->md5, p, 16);
        }
    }
    if (!ok) {
        fprintf(stderr, "Malformed slice header block\n");
        cram_free_slice_header(h);
        fd->err |= kCramErrIO;
        return nullptr;
    }
    return h;
}

// ---- compression header ----

namespace {

// Ties a two-letter key to its slot in the codec array and to the kind of value its decoder must
// yield, which decode_data_series_map passes to cram_decoder_init.
struct DataSeriesKind {
    char key[3];
    cram_data_series series;
    cram_value_kind kind;
};

constexpr DataSeriesKind kDataSeries[] = {
    {"BF", DS_BF, VALUE_INT},        {"CF", DS_CF, VALUE_INT},        {"RI", DS_RI, VALUE_INT},
    {"RL", DS_RL, VALUE_INT},        {"AP", DS_AP, VALUE_INT},        {"RG", DS_RG, VALUE_INT},
    {"RN", DS_RN, VALUE_BYTE_ARRAY_BLOCK}, {"MF", DS_MF, VALUE_INT},  {"NS", DS_NS, VALUE_INT},
    {"NP", DS_NP, VALUE_INT},        {"TS", DS_TS, VALUE_INT},        {"NF", DS_NF, VALUE_INT},
    {"TL", DS_TL, VALUE_INT},        {"TC", DS_TC, VALUE_BYTE},       {"TN", DS_TN, VALUE_INT},
    {"FN", DS_FN, VALUE_INT},        {"FC", DS_FC, VALUE_BYTE},       {"FP", DS_FP, VALUE_INT},
    {"BS", DS_BS, VALUE_BYTE},       {"IN", DS_IN, VALUE_BYTE_ARRAY}, {"SC", DS_SC, VALUE_BYTE_ARRAY},
    {"DL", DS_DL, VALUE_INT},        {"BA", DS_BA, VALUE_BYTE},       {"BB", DS_BB, VALUE_BYTE_ARRAY},
    {"QS", DS_QS, VALUE_BYTE},       {"QQ", DS_QQ, VALUE_BYTE_ARRAY}, {"RS", DS_RS, VALUE_INT},
    {"PD", DS_PD, VALUE_INT},        {"HC", DS_HC, VALUE_INT},        {"MQ", DS_MQ, VALUE_INT},
};

// Each reference base's substitutes in code order.
constexpr const auto& kDefaultSubstitutes = kCramDefaultSubstitutes;

// Hash used both when the maps are filled and by the find functions, so the two sides must go on
// sharing it. BF gives (66 * 3 + 70) % 32 = 268 % 32 = 12. For a tag only the two letters are
// hashed, so the same tag with two types lies in one chain and the full key tells the entries
// apart.
int bucket(int first, int second) {
    return (first * 3 + second) % kCramMapBuckets;
}

// Tag entries own their codec, while data series entries leave it null because those decoders live
// in h->codecs; one routine can therefore free both maps.
void free_map(cram_map** buckets) {
    for (int i = 0; i < kCramMapBuckets; i++) {
        cram_map* m = buckets[i];
        while (m) {
            cram_map* next = m->next;
            if (m->codec) m->codec->free(m->codec);
            free(m);
            m = next;
        }
        buckets[i] = nullptr;
    }
}

// Leaves the header with an empty dictionary, so it serves before a new one is stored as well as
// at the end. The pointers in tag_lines lead into td_block, so the two must go together.
void free_tag_dictionary(cram_compression_header* h) {
    cram_free_block(h->td_block);
    free(h->tag_lines);
    h->td_block = nullptr;
    h->tag_lines = nullptr;
    h->num_tag_lines = 0;
}

using Reader = cram_byte_reader;

// Updates the entry of a key seen before and otherwise appends one, so a repeated key keeps its
// last value and takes no second slot. The bytes pointer leads into the header block and is not a
// copy: that block must outlive the entries.
void set_preservation(cram_compression_header* h, const char* key, int32_t value, const unsigned char* bytes) {
    int i = 0;
    while (i < h->num_preservation && std::strcmp(h->preservation[i].key, key) != 0) i++;
    if (i == h->num_preservation) {
        if (i == kCramPreservationKeys) return;  // unreachable: one slot per known key
        h->num_preservation++;
    }
    cram_preservation_entry& e = h->preservation[i];
    e.key[0] = key[0];
    e.key[1] = key[1];
    e.key[2] = 0;
    e.value = value;
    e.bytes = bytes;
}

// The map is a byte size followed by that many bytes, which hold a count and the entries. A second
// reader limited to those bytes keeps an entry from running into the next map, and the final test
// demands that the entries use up the size exactly.
bool decode_preservation_map(cram_fd* fd, Reader& in, cram_compression_header* h) {
    const int32_t size = in.itf8();
    const unsigned char* body = in.bytes(size);
    if (!body) return false;
    Reader r{body, body + size};
    const int32_t count = r.itf8();
    if (count < 0) return false;
    for (int32_t i = 0; i < count && r.ok; i++) {
        // Braced initialisers are evaluated left to right, so the two reads give the letters in
        // file order.
        char key[3] = {char(r.byte()), char(r.byte()), 0};
        if (!r.ok) break;
        const unsigned char* at = r.p;
        if (!std::strcmp(key, "SM")) {
            const unsigned char* sm = r.bytes(5);
            if (!sm) break;
            for (int base = 0; base < 5; base++) {
                for (int j = 0; j < 4; j++) {
                    // Each SM byte packs four 2-bit codes, highest bits first, for the row's
                    // letters in default order. Take 0x93 for base A, whose letters are C G T N:
                    // the bits 10 01 00 11 give C code 2, G code 1, T code 0 and N code 3, so the
                    // row indexed by code reads T G C N.
                    const int code = (sm[base] >> (6 - 2 * j)) & 3;
                    h->substitution_matrix[base][code] = kDefaultSubstitutes[base][j];
                }
            }
            set_preservation(h, key, 0, at);
        } else if (!std::strcmp(key, "TD")) {
            // The dictionary decoder works on bare pointers and reports the bytes it used, so the
            // reader has to be moved on by hand.
            const int used = cram_decode_tag_dictionary(r.p, r.end, h);
            if (used < 0) return false;
            r.p += used;
            set_preservation(h, key, 0, at);
        } else if (!std::strcmp(key, "RN") || !std::strcmp(key, "AP") || !std::strcmp(key, "RR") ||
                   !std::strcmp(key, "MI") || !std::strcmp(key, "UI") || !std::strcmp(key, "PI")) {
            const int value = r.byte();
            if (!r.ok) break;
            // The first letter is enough except for RN and RR. RR acts on the descriptor and not
            // on h, so its effect reaches beyond this header.
            switch (key[0]) {
                case 'R':
                    if (key[1] == 'N') {
                        h->read_names_included = value;
                    } else {
                        // Without the reference the records carry their own bases.
                        fd->no_ref = !value;
                    }
                    break;
                case 'A': h->AP_delta = value; break;
                case 'M': h->mapped_qs_included = value; break;
                case 'U': h->unmapped_qs_included = value; break;
                case 'P': h->unmapped_placed = value; break;
            }
            set_preservation(h, key, value, nullptr);
        } else {
            fprintf(stderr, "Unrecognised preservation map key %c%c\n", key[0], key[1]);
            // An unknown key is passed over as a one-byte value and leaves no entry.
            r.byte();
        }
    }
    return r.ok && r.p == r.end;
}

// Fills two structures: h->codecs gets the decoders, h->data_series_map records where each series'
// parameters lie. A key that is not in kDataSeries gets a map entry but no decoder; TM and TV are
// such keys that raise no message.
bool decode_data_series_map(cram_fd* fd, Reader& in, const unsigned char* base, cram_compression_header* h) {
    const int32_t size = in.itf8();
    const unsigned char* body = in.bytes(size);
    if (!body) return false;
    Reader r{body, body + size};
    const int32_t count = r.itf8();
    if (count < 0) return false;
    for (int32_t i = 0; i < count && r.ok; i++) {
        const int k1 = r.byte();
        const int k2 = r.byte();
        const int32_t encoding = r.itf8();
        const int32_t param_size = r.itf8();
        if (!r.ok) break;
        // A NULL series stores nothing and carries no parameters.
        if (encoding == E_NULL) {
            if (param_size != 0) return false;
            continue;
        }
        const unsigned char* params = r.bytes(param_size);
        if (!params) break;
        const DataSeriesKind* known = nullptr;
        for (const DataSeriesKind& d : kDataSeries) {
            if (d.key[0] == k1 && d.key[1] == k2) known = &d;
        }
        if (known) {
            // The new decoder is built before the old one is released, so bad parameters leave the
            // slot as it was, for cram_free_compression_header to free.
            cram_codec* c = cram_decoder_init(encoding, params, param_size, known->kind, fd->version);
            if (!c) return false;
            // A repeated series keeps its last encoding.
            if (h->codecs[known->series]) h->codecs[known->series]->free(h->codecs[known->series]);
            h->codecs[known->series] = c;
        } else if (!((k1 == 'T' && k2 == 'M') || (k1 == 'T' && k2 == 'V'))) {
            const char key[2] = {char(k1), char(k2)};
            fprintf(stderr, "Unrecognised key: %.2s\n", key);
        }
        auto* m = static_cast<cram_map*>(calloc(1, sizeof(cram_map)));
        if (!m) {
            fd->err |= kCramErrMemory;
            return false;
        }
        m->key = k1 * 256 + k2;
        m->encoding = encoding;
        m->size = param_size;
        // Counted from the start of the whole header block, not of this map.
        m->offset = int32_t(params - base);
        const int at = bucket(k1, k2);
        // New entries go to the front of the chain, so a lookup meets the last entry of a repeated
        // key first, in step with the decoder that was kept.
        m->next = h->data_series_map[at];
        h->data_series_map[at] = m;
    }
    return r.ok && r.p == r.end;
}

bool decode_tag_map(cram_fd* fd, Reader& in, const unsigned char* base, cram_compression_header* h) {
    const int32_t size = in.itf8();
    const unsigned char* body = in.bytes(size);
    if (!body) return false;
    Reader r{body, body + size};
    const int32_t count = r.itf8();
    if (count < 0) return false;
    for (int32_t i = 0; i < count && r.ok; i++) {
        // The key is an ITF-8 of the tag's three letters, always four bytes.
        const unsigned char* key = r.bytes(4);
        const int32_t encoding = r.itf8();
        const int32_t param_size = r.itf8();
        const unsigned char* params = r.bytes(param_size);
        if (!r.ok) break;
        cram_codec* c = cram_decoder_init(encoding, params, param_size, VALUE_BYTE_ARRAY_BLOCK, fd->version);
        if (!c) return false;
        auto* m = static_cast<cram_map*>(calloc(1, sizeof(cram_map)));
        if (!m) {
            // The decoder is not yet reachable from h, so freeing the header would miss it.
            c->free(c);
            fd->err |= kCramErrMemory;
            return false;
        }
        // The first byte is left out: in a four-byte ITF-8 of a 24-bit value it holds nothing but
        // the length prefix. NM with type C gives 78 << 16 | 77 << 8 | 67 = 5131587.
        m->key = key[1] << 16 | key[2] << 8 | key[3];
        m->encoding = encoding;
        m->size = param_size;
        m->offset = int32_t(params - base);
        m->codec = c;
        const int at = bucket(key[1], key[2]);
        m->next = h->tag_map[at];
        h->tag_map[at] = m;
    }
    return r.ok && r.p == r.end;
}

}  // namespace

// Copies the dictionary into a block of its own and points tag_lines at the start of each
// NUL-ended line. The 8 bytes NMCMDZ, NUL, NUL give two lines: one of two ids at offset 0 and an
// empty one at offset 7. The former dictionary is dropped only after the new bytes have been read,
// and h is filled in only at the end, so a bad line leaves it with an empty dictionary.
int cram_decode_tag_dictionary(const unsigned char* p, const unsigned char* end, cram_compression_header* h) {
    Reader r{p, end};
    const int32_t n = r.itf8();
    const unsigned char* bytes = r.bytes(n);
    if (!bytes) return -1;
    free_tag_dictionary(h);
    const int used = int(r.p - p);
    if (n == 0) return used;
    cram_block* b = cram_new_block(0, 0);
    // A last line without its NUL is given one, so that counting NULs counts the lines and the
    // loop below indexes the last one too.
    if (!b || cram_block_append(b, bytes, size_t(n)) != 0 ||
        (bytes[n - 1] != 0 && cram_block_append(b, "", 1) != 0)) {
        cram_free_block(b);
        return -1;
    }
    const size_t len = b->byte;
    int32_t lines = 0;
    for (size_t i = 0; i < len; i++) lines += b->data[i] == 0;
    auto* index = static_cast<unsigned char**>(malloc(sizeof(unsigned char*) * size_t(lines)));
    if (!index) {
        cram_free_block(b);
        return -1;
    }
    size_t start = 0;
    int32_t line = 0;
    for (size_t i = 0; i < len; i++) {
        if (b->data[i] != 0) continue;
        // Each line is a run of whole 3-byte tag ids.
        if ((i - start) % 3 != 0) {
            free(index);
            cram_free_block(b);
            return -1;
        }
        index[line++] = b->data + start;
        start = i + 1;
    }
    b->uncomp_size = int32_t(len);
    h->td_block = b;
    h->tag_lines = index;
    h->num_tag_lines = lines;
    return used;
}

// Decodes the parts in file order: the 1.x coordinates, then the preservation, data series and tag
// maps. Block b must live as long as the result, whose SM and TD entries point into it.
cram_compression_header* cram_decode_compression_header(cram_fd* fd, cram_block* b) {
    if (b->method != RAW && cram_uncompress_file_block(fd, b) != 0) {
        fd->err |= kCramErrIO;
        return nullptr;
    }
    auto* h = static_cast<cram_compression_header*>(calloc(1, sizeof(cram_compression_header)));
    if (!h) {
        fd->err |= kCramErrMemory;
        return nullptr;
    }
    // calloc left every pointer null, so the header can be freed at any stage of decoding.
    auto fail = [&]() -> cram_compression_header* {
        cram_free_compression_header(h);
        fd->err |= kCramErrIO;
        return nullptr;
    };
    if (b->uncomp_size < 0 || (b->uncomp_size > 0 && !b->data)) return fail();
    const unsigned char* base = b->data;
    Reader in{base, base ? base + b->uncomp_size : base};

    if ((fd->version >> 8) == 1) {
        h->ref_seq_id = in.itf8();
        h->ref_seq_start = in.itf8();
        h->ref_seq_span = in.itf8();
        h->num_records = in.itf8();
        h->num_landmarks = in.itf8();
        // Each landmark takes at least a byte.
        if (!in.ok || h->num_landmarks < 0 || h->num_landmarks > in.end - in.p) return fail();
        if (h->num_landmarks > 0) {
            h->landmark = static_cast<int32_t*>(malloc(sizeof(int32_t) * size_t(h->num_landmarks)));
            if (!h->landmark) {
                fd->err |= kCramErrMemory;
                // Both the memory flag and the I/O flag end up set, as fail adds its own.
                return fail();
            }
            for (int32_t i = 0; i < h->num_landmarks; i++) h->landmark[i] = in.itf8();
            if (!in.ok) return fail();
        }
    }

    // Defaults for keys that the preservation map may leave out. They have to be in place before
    // it is decoded, since it overwrites them.
    h->AP_delta = 1;
    for (int base_i = 0; base_i < 5; base_i++) std::memcpy(h->substitution_matrix[base_i], kDefaultSubstitutes[base_i], 4);
    h->data_series = kCramAllDataSeries;

    if (!decode_preservation_map(fd, in, h)) return fail();
    if (!decode_data_series_map(fd, in, base, h)) return fail();
    if (!decode_tag_map(fd, in, base, h)) return fail();
    return h;
}

void cram_free_compression_header(cram_compression_header* h) {
    if (!h) return;
    free(h->landmark);
    free_tag_dictionary(h);
    free_map(h->data_series_map);
    free_map(h->tag_map);
    for (cram_codec*& c : h->codecs) {
        if (c) c->free(c);
        c = nullptr;
    }
    for (cram_codec*& c : h->enc_codecs) {
        if (c) c->free(c);
        c = nullptr;
    }
    cram_free_td_index(h->td_index);
    free(h);
}

const cram_preservation_entry* cram_preservation_find(const cram_compression_header* h, const char* key) {
    for (int i = 0; i < h->num_preservation; i++) {
        if (h->preservation[i].key[0] == key[0] && h->preservation[i].key[1] == key[1]) return &h->preservation[i];
    }
    return nullptr;
}

// The key must be split into the same letters that were hashed on storing: 0x4246 gives 0x42 and
// 0x46, B and F.
const cram_map* cram_data_series_find(const cram_compression_header* h, int32_t key) {
    for (const cram_map* m = h->data_series_map[bucket((key >> 8) & 0xff, key & 0xff)]; m; m = m->next) {
        if (m->key == key) return m;
    }
    return nullptr;
}

const cram_map* cram_tag_find(const cram_compression_header* h, int32_t key) {
    for (const cram_map* m = h->tag_map[bucket((key >> 16) & 0xff, (key >> 8) & 0xff)]; m; m = m->next) {
        if (m->key == key) return m;
    }
    return nullptr;
}

}  // namespace plx
