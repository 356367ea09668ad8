/*
 * Maps each Setting to one row of a constant table and reads the matching environment variable.
 * The enumerator's number is the row's index, so a lookup is a bounds check and an array access,
 * with no search by name. Two compile-time checks hold the table and the enumeration together.
 * settingIsSet goes through settingValue, which goes through settingSpec for the variable's name;
 * allSettings hands out the whole table. The default and meaning columns are text for people: no
 * function here parses or applies them.
 */
#include "base/settings.h"

#include <cstdlib>

#include "base/check.h"

namespace plx {

namespace {

// In the order of the enumeration.
constexpr SettingSpec kSettings[] = {
    {Setting::kPlenarixTmpdir, "PLENARIX_TMPDIR", "the system's temporary directory",
     "where the run's temporary directory is made when --temp_dir is not given"},
    {Setting::kPlenarixJobTag, "PLENARIX_JOB_TAG", "unset",
     "logged as \"job tag: \" in the run log"},
    {Setting::kMatchErrorFormatTop, "match_error_format_top", "1",
     "how many nearest catalogued messages --query_error_format lists beside an uncatalogued "
     "format"},
    {Setting::kBGZFDumpstat, "BGZF_DUMPSTAT", "unset",
     "when set, BGZF streams print their block counters"},
    {Setting::kBAMCacheDumpstat, "BAMCACHE_DUMPSTAT", "0",
     "when non-zero, BAM handles print their counters when they are destroyed"},
    {Setting::kDisableBAMMaxBin, "disable_bam_max_bin", "unset",
     "when set, .bai indexes are built without the metadata pseudo-bin"},
    {Setting::kBAMIndexPrint, "bam_index_print", "unset",
     "when set, loaded .bai indexes are printed"},
    {Setting::kBAMIndexDump, "bam_index_dump", "unset",
     "when set, every read added to a .bai index being built is printed"},
    {Setting::kBAMIndexCmpPrintAll, "bam_index_cmp_print_all", "unset",
     "when set, a .bai index comparison prints every difference, not only the first"},
    {Setting::kCRAMIndexPrint, "cram_index_print", "unset",
     "when set, .bai dumps print offsets as block/offset pairs"},
    {Setting::kCRAMIndexCraiFirst, "cram_index_crai_first", "1",
     "when non-zero, a CRAM input's .crai is preferred to its .bai when both exist"},
    {Setting::kCRAMDumpstat, "cram_dumpstat", "0",
     "when non-zero, CRAM readers print their container, slice and read counters at close, "
     "and the CRAM reference caches their counters at exit"},
    {Setting::kCRAMCheckRecordCounter, "cram_check_record_counter", "unset",
     "when set, building a .crai checks that each container's record counter equals the "
     "records of the containers before it"},
    {Setting::kCRAMRefCacheSize, "cram_ref_cache_size", "16",
     "a CRAM reference cache evicts unused regions when it holds more than this many"},
    {Setting::kCRAMRefCacheLenMin, "cram_ref_cache_len_min", "16384",
     "least number of reference bases a CRAM reference cache reads on a miss"},
    {Setting::kCRAMRefCacheTotalLenMax, "cram_ref_cache_total_len_max", "0",
     "a CRAM reference cache evicts unused regions while it holds more bases than this"},
    {Setting::kMinFillSize, "MIN_FILL_SIZE", "0",
     "bases the read cache fills at least past the requested end"},
    {Setting::kMinSkipDist, "MIN_SKIP_DIST", "8192",
     "gaps in a BAM shorter than this many bytes are read through instead of seeking"},
    {Setting::kPrintFlaggedReads, "print_flagged_reads", "unset",
     "when set, mapped reads given extended flags (bad mate, mapping quality 0 or 255) are "
     "printed"},
    {Setting::kVCFIndexType, "VCF_INDEX_TYPE", "1",
     "kind of .idx index written: 1 linear, 2 interval tree"},
    {Setting::kMaxVCFRecordSize, "MAX_VCF_RECORD_SIZE", "16M",
     "longest VCF line the record cache accepts, in bytes (k, M, G suffixes)"},
    {Setting::kVCFCacheBlocksize, "VCFCACHE_BLOCKSIZE", "16k",
     "bytes the VCF record cache reads at a time (k, M, G suffixes; at least 256)"},
    {Setting::kVCFCacheMinskip, "VCFCACHE_MINSKIP", "2000",
     "gaps in a VCF shorter than this many bytes are read through instead of seeking"},
    {Setting::kVCFCacheDumpstat, "VCFCACHE_DUMPSTAT", "unset",
     "when set, VCF record caches print their counters"},
    {Setting::kRWSimuFilter, "RW_SIMU_FILTER", "0",
     "flag bits; ReadWriter drops reads carrying any of them (a filter simulation)"},
    {Setting::kPHMM, "phmm", "the fastest engine the processor runs",
     "pair-HMM engine name (frh, fhrsse, fhravx, ...)"},
    {Setting::kDbgloc, "dbgloc", "unset",
     "regions whose calling the germline callers trace on standard error: contig[:start-end] "
     "or * for every region, comma-separated, then optionally #level (bit values, default 1)"},
    {Setting::kDbglevel, "dbglevel", "unset",
     "Realigner trace bits (decimal) on standard error; when set, driver intervals are accepted. "
     "ContaminationAssessment: bit 0 traces the sites, bit 1 the estimate"},
    {Setting::kSyndbgmode, "syndbgmode", "unset",
     "Corsinth: syn mode 0 (off) to 4 replacing the one the options select"},
    {Setting::kQualCalPrintMaxError, "QualCal_print_max_error", "unset",
     "when set, writing a recalibration table prints the largest Errors value of any cell"},
    {Setting::kDebugDump, "debugDump", "unset",
     "when set, HsMetricAlgo prints every covered target's per-base depths on standard error"},
    {Setting::kHttpProxy, "http_proxy", "unset (direct connections)",
     "proxy of HTTP(S) inputs: [http://][user[:password]@]host[:port] for a CONNECT tunnel, "
     "socks://... or socks5://... for SOCKS5; other schemes are ignored"},
    {Setting::kHTTPProxy, "HTTP_PROXY", "unset", "read as http_proxy when http_proxy is unset"},
    {Setting::kNoProxy, "no_proxy", "unset",
     "comma-separated host suffixes (case-insensitive) reached without the proxy; * for all"},
    {Setting::kNOProxy, "NO_PROXY", "unset", "read as no_proxy when no_proxy is unset"},
    {Setting::kHttpConnectTimeout, "PLENARIX_HTTP_CONNECT_TIMEOUT", "30",
     "seconds a connection to a remote input's server, a proxy or the instance-metadata "
     "service may take to be made before it is given up"},
    {Setting::kHttpReadTimeout, "PLENARIX_HTTP_READ_TIMEOUT", "60",
     "seconds a remote exchange may wait for the other end to send (or take) data, in the TLS "
     "handshake, the request and the answer, before it is given up; a ranged read is tried "
     "3 times"},
    {Setting::kTMPDIR, "TMPDIR", "/tmp",
     "the system's temporary directory, used for a run's temporary files when neither "
     "--temp_dir nor PLENARIX_TMPDIR is given and no directory beside an output takes them"},
    {Setting::kAWSAccessKeyId, "AWS_ACCESS_KEY_ID", "unset",
     "object-store access key id; when it or AWS_SECRET_ACCESS_KEY is set, the credentials "
     "come from the environment"},
    {Setting::kAWSSecretAccessKey, "AWS_SECRET_ACCESS_KEY", "unset",
     "object-store secret access key (environment credentials)"},
    {Setting::kAWSSessionToken, "AWS_SESSION_TOKEN", "unset",
     "object-store session token of temporary environment credentials"},
    {Setting::kAWSDefaultProfile, "AWS_DEFAULT_PROFILE", "default",
     "the section read from the object-store credentials and configuration files"},
    {Setting::kAWSDefaultRegion, "AWS_DEFAULT_REGION", "us-east-1, or the configuration file's",
     "object-store signing region; when set, no configuration file is read"},
    {Setting::kAWSConfigFile, "AWS_CONFIG_FILE", "$HOME/.aws/config",
     "object-store configuration file (its region); a named file must be readable"},
    {Setting::kHome, "HOME", "the effective user's home directory",
     "where .aws/credentials and .aws/config are looked for"},
    {Setting::kAWSMetadataAddress, "PLENARIX_AWS_METADATA_ADDRESS", "169.254.169.254",
     "address[:port] of the cloud instance-metadata service, asked for role credentials "
     "when neither the environment nor the credentials file holds any"},
    {Setting::kS3HostSuffix, "PLENARIX_S3_HOST_SUFFIX", ".s3.amazonaws.com",
     "domain appended to the bucket of an s3://bucket/key input to name the object "
     "store's host (begins with a dot)"},
    {Setting::kModelCertificate, "PLENARIX_MODEL_CERT", "the certificate built into the program",
     "X.509 certificate file (PEM or DER) whose RSA key seals variant model files, so that "
     "models sealed with another build's key pair can be written for it"},
    {Setting::kModelKey, "PLENARIX_MODEL_KEY", "the private key built into the program",
     "RSA private key file (PEM or DER) that opens variant model files, so that a model "
     "sealed with another build's key pair opens"},
};

// Enumerators count from 0 and kModelKey is the last, so its number plus one is the number of rows
// needed: 48 + 1 = 49. A setting added after kModelKey has to take its place in this check, or the
// check no longer covers the end of the enumeration.
static_assert(std::size(kSettings) == size_t(Setting::kModelKey) + 1, "one row per setting");

// Tells whether each row sits at the index of its own id. Were the no_proxy and NO_PROXY rows
// swapped, row 33 would hold the id numbered 34 and the result would be false. It looks only at
// rows that exist, so a row missing at the end is caught by the size check above and not here.
constexpr bool inOrder() {
    for (size_t i = 0; i < std::size(kSettings); ++i)
        if (size_t(kSettings[i].id) != i) return false;
    return true;
}
// A new setting needs its enumerator and its row at the same position. Without this check a
// misplaced row would still compile, and settingValue would read another setting's variable.
static_assert(inOrder(), "rows follow the enumeration");

}  // namespace

// An unset variable gives null and not the row's defaultValue: with MIN_SKIP_DIST unset the caller
// gets null, not "8192", and has to apply the default itself. A variable set to nothing gives an
// empty string, which is not null.
const char* settingValue(Setting setting) {
    // The pointer leads into the process environment, so the caller must not free it, and a later
    // setenv or putenv of the same variable may invalidate it.
    return std::getenv(settingSpec(setting).name);
}

// Looks at presence and not at the text, so print_flagged_reads=0 counts as set, and so does an
// empty value. Settings whose meaning says "when non-zero" need their value read through
// settingValue instead.
bool settingIsSet(Setting setting) {
    return settingValue(setting) != nullptr;
}

// The reference is to a row of the constant table, so it stays valid for the whole run and may be
// kept.
const SettingSpec& settingSpec(Setting setting) {
    const size_t i = size_t(setting);
    // Every enumerator has a row, but a Setting cast from an arbitrary integer may not, so the
    // index is checked before it is used. A negative number becomes a huge size_t and fails the
    // same comparison.
    PLX_ASSERT(i < std::size(kSettings));
    return kSettings[i];
}

// A view of the table itself, with nothing copied; it stays valid for the whole run. Rows come in
// enumeration order, so the element at index i describes the setting numbered i.
std::span<const SettingSpec> allSettings() {
    return kSettings;
}

}  // namespace plx
