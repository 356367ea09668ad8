// unique_ptr deleters for the CRAM library's blocks, slices and containers.
#pragma once

#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_container.h"

namespace plx {

struct BlockDeleter {
    void operator()(cram_block* b) const { cram_free_block(b); }
};
struct SliceDeleter {
    void operator()(cram_slice* s) const { cram_free_slice(s); }
};
struct ContainerDeleter {
    void operator()(cram_container* c) const { cram_free_container(c); }
};

}  // namespace plx
