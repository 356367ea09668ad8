// Opening a VCF input: BGZF data is decoded whatever the name ends in (large
// public resources ship as .vcf.bgz), as the opener decodes a ".gz" name.
// Null, with errno set, when the input cannot be opened.
#pragma once

#include <memory>

#include "readdata/io/iohandle.h"

namespace plx {

std::unique_ptr<IOHandle> openVcfInput(const char* path);

}  // namespace plx
