#include <malloc.h>

#include "main/driver.h"

using namespace plx;

int main(int argc, char** argv) {
    // Slices and blocks of a few MiB are allocated and freed over and over;
    // with the allocator's defaults they went back to the system each time
    // and every reuse faulted its pages in again (a quarter of CRAM writing).
    // Keep up to 16 MiB free at the top of each heap instead.
    mallopt(M_MMAP_THRESHOLD, 8 << 20);
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
    return driverMain(argc, argv);
}
