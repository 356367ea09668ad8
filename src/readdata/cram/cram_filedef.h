// The pieces that open and close a CRAM file: the 26-byte file definition,
// the container holding the SAM header (padded so a somewhat larger header
// can later replace it in place) and the end-of-file container. Procedural:
// 0/-1 or pointer/null with error flags in the descriptor.
#pragma once

namespace plx {

struct cram_fd;
struct sam_header;

unsigned char* cram_read_file_definition(cram_fd* fd);
int cram_write_file_definition(cram_fd* fd, const unsigned char* bytes);
sam_header* cram_read_header_container(cram_fd* fd);
int cram_write_header_container(cram_fd* fd, sam_header* header);
int cram_write_eof_container(cram_fd* fd);
// Whether a file being read ends with the end-of-file container: 1, 0, or
// -1 when it cannot tell (no marker in the version, a stream without a
// size). The read position is kept.
int cram_has_eof_container(cram_fd* fd);

}  // namespace plx
