// Settings read from the environment. Every variable the program reads is
// listed once, with its default and meaning, in the table in settings.cpp;
// code reads them through settingValue, never through getenv.
#pragma once

#include <span>

namespace plx {

enum class Setting {
    kPlenarixTmpdir,
    kPlenarixJobTag,
    kMatchErrorFormatTop,
    kBGZFDumpstat,
    kBAMCacheDumpstat,
    kDisableBAMMaxBin,
    kBAMIndexPrint,
    kBAMIndexDump,
    kBAMIndexCmpPrintAll,
    kCRAMIndexPrint,
    kCRAMIndexCraiFirst,
    kCRAMDumpstat,
    kCRAMCheckRecordCounter,
    kCRAMRefCacheSize,
    kCRAMRefCacheLenMin,
    kCRAMRefCacheTotalLenMax,
    kMinFillSize,
    kMinSkipDist,
    kPrintFlaggedReads,
    kVCFIndexType,
    kMaxVCFRecordSize,
    kVCFCacheBlocksize,
    kVCFCacheMinskip,
    kVCFCacheDumpstat,
    kRWSimuFilter,
    kPHMM,
    kDbgloc,
    kDbglevel,
    kSyndbgmode,
    kQualCalPrintMaxError,
    kDebugDump,
    kHttpProxy,
    kHTTPProxy,
    kNoProxy,
    kNOProxy,
    kHttpConnectTimeout,
    kHttpReadTimeout,
    kTMPDIR,
    kAWSAccessKeyId,
    kAWSSecretAccessKey,
    kAWSSessionToken,
    kAWSDefaultProfile,
    kAWSDefaultRegion,
    kAWSConfigFile,
    kHome,
    kAWSMetadataAddress,
    kS3HostSuffix,
    kModelCertificate,
    kModelKey,
};

struct SettingSpec {
    Setting id;
    const char* name;          // the environment variable
    const char* defaultValue;  // what applies when it is not set
    const char* meaning;
};

// The variable's text, or null when it is not set. Read at each call: the
// callers that want a value fixed for the run keep their own copy.
const char* settingValue(Setting setting);
// Set, whatever its value (switches such as the dump flags).
bool settingIsSet(Setting setting);

const SettingSpec& settingSpec(Setting setting);
std::span<const SettingSpec> allSettings();

}  // namespace plx
