#!/bin/sh
# The aligner of the realignment tests: keeps a copy of the FASTQ it reads
# in $SV_WRAPPER_COPY and aligns it with bwa mem to the reference "$1".
tee "$SV_WRAPPER_COPY" | bwa mem -v 0 "$1" -
