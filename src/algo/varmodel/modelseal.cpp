// Sealing and opening of model texts with OpenSSL's envelope and zlib, and
// the text form of model files.
#include "algo/varmodel/modelseal.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <sstream>
#include <string_view>
#include <vector>

#include "base/errorformat.h"
#include "base/settings.h"
#include "base/tempfile.h"
#include "readdata/http/textutil.h"

namespace plx {

// The build's key pair (PEM text), from modelkeys.cpp in the build tree.
extern const char kModelCertificatePem[];
extern const char kModelKeyPem[];

namespace {

// AES in CBC mode takes a 16-byte IV. The block is 16 bytes as well, so this constant also serves
// as the room for padding.
constexpr int kIvLength = 16;
// Model descriptions (forests as YAML text) compress about 5 to 20 times.
// One that expands beyond this floor plus 64 times its compressed size, or
// beyond 1 GiB, is no model but a damaged or hostile payload, whose text
// would take several times its size again once parsed.
constexpr uLongf kDescriptionFloor = uLongf(16) << 20;
constexpr uLongf kExpansionLimit = 64;
// With the floor and factor above, 1 MiB of compressed data may expand to 80 MiB; this cap takes
// over from 15.75 MiB of compressed data on.
constexpr uLongf kMaxDescriptionSize = uLongf(1) << 30;

// These deleters let unique_ptr own the OpenSSL objects, so they are freed on each path that
// throws.
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// The bytes of the file a setting names, or the built-in PEM text.
std::string keyMaterial(Setting setting, const char* builtIn) {
    const char* path = settingValue(setting);
    // An unset or empty setting means the built-in text. A file that is named but cannot be read
    // is an error and never falls back to it, so a mistyped path does not silently select another
    // key.
    if (!path || !*path) return builtIn;
    std::string bytes;
    if (const int err = readFileBytes(path, bytes)) {
        PLX_THROW(ModelSealError, "Failed to read the model key file %s named by %s: %s", path,
                  settingSpec(setting).name, std::strerror(err));
    }
    return bytes;
}

// Tries PEM first and then DER, and returns null when neither parses; the caller turns that into
// its own error. The memory BIO reads bytes in place, so bytes is declared before it and outlives
// it.
std::unique_ptr<X509, X509Free> loadCertificate() {
    const std::string bytes = keyMaterial(Setting::kModelCertificate, kModelCertificatePem);
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(bytes.data(), int(bytes.size())));
    X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!cert) {
        // d2i_X509 advances the pointer it is given, hence a local copy.
        const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
        cert = d2i_X509(nullptr, &p, long(bytes.size()));
    }
    return std::unique_ptr<X509, X509Free>(cert);
}

// Works as loadCertificate() does, for the private half. The two settings must name a matching
// pair, or texts sealed with one cannot be opened with the other.
std::unique_ptr<EVP_PKEY, KeyFree> loadPrivateKey() {
    const std::string bytes = keyMaterial(Setting::kModelKey, kModelKeyPem);
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(bytes.data(), int(bytes.size())));
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!key) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
        key = d2i_AutoPrivateKey(nullptr, &p, long(bytes.size()));
    }
    return std::unique_ptr<EVP_PKEY, KeyFree>(key);
}

std::unique_ptr<EVP_PKEY, KeyFree> sealingKey() {
    const auto cert = loadCertificate();
    if (!cert) PLX_THROW(ModelSealError, "X509 decode failed");
    // X509_get_pubkey returns a reference of its own, so the key stays valid after the certificate
    // is freed on return.
    std::unique_ptr<EVP_PKEY, KeyFree> key(X509_get_pubkey(cert.get()));
    if (!key) PLX_THROW(ModelSealError, "Failed to get public key");
    return key;
}

}  // namespace

// Strips one leading "Error: " so that the message can be quoted inside another. The result is a
// copy, as what() belongs to the exception.
std::string citedError(const std::exception& e) {
    std::string_view what = e.what();
    constexpr std::string_view kPrefix = "Error: ";
    if (what.substr(0, kPrefix.size()) == kPrefix) what.remove_prefix(kPrefix.size());
    return std::string(what);
}

// Loads the key as sealModelText() would and drops it. An unusable certificate thus throws here,
// before any text has to be sealed.
void checkSealingKey() {
    sealingKey();
}

// Returns 0 or the errno of the failed step. After a failed read, bytes holds what had arrived
// until then, so callers must test the result before using it.
int readFileBytes(const std::string& path, std::string& bytes) {
    bytes.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    char buffer[65536];
    int err = 0;
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            bytes.append(buffer, size_t(got));
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            // Saved at once, because close() below may change errno. An interrupted read (EINTR)
            // is simply tried again.
            err = errno;
            break;
        }
    }
    ::close(fd);
    return err;
}

// Compresses first and encrypts second, since ciphertext hardly compresses. text is replaced in
// the last step only, so it is unchanged when anything throws.
void sealModelText(std::string& text) {
    // compressBound() gives the largest size that compress() can need for this input.
    std::vector<unsigned char> packed(compressBound(uLong(text.size())));
    uLongf packedLength = packed.size();
    const int z = compress(packed.data(), &packedLength,
                           reinterpret_cast<const Bytef*>(text.data()), uLong(text.size()));
    if (z == Z_BUF_ERROR) PLX_THROW(ModelSealError, "output buffer was not large enough!");
    if (z != Z_OK) PLX_THROW(ModelSealError, "out of memory");

    const auto key = sealingKey();

    const int keySize = EVP_PKEY_get_size(key.get());
    std::vector<unsigned char> wrapped(static_cast<size_t>(keySize));
    unsigned char iv[kIvLength];
    // Sized for the worst case, as CBC padding adds 1 to 16 bytes. With a 256-byte wrapped key and
    // 1000 packed bytes this reserves 1292; the ciphertext takes 1008, and the resize at the end
    // leaves 1284.
    std::string sealed(4 + size_t(keySize) + kIvLength + packedLength + kIvLength, '\0');
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
    unsigned char* wrappedOut = wrapped.data();
    int wrappedLength = 0;
    EVP_PKEY* keys[1] = {key.get()};
    // Draws a fresh AES key and IV and wraps the key with the public key. Sealing the same text
    // twice therefore gives different bytes.
    if (!ctx || EVP_SealInit(ctx.get(), EVP_aes_128_cbc(), &wrappedOut, &wrappedLength, iv, keys,
                             1) != 1) {
        PLX_THROW(ModelSealError, "EVP SealInit failed");
    }
    // L, the wrapped key and the IV in the machine's byte order, then the
    // ciphertext.
    const int32_t length = wrappedLength;
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    std::memcpy(out, &length, 4);
    std::memcpy(out + 4, wrapped.data(), size_t(wrappedLength));
    std::memcpy(out + 4 + wrappedLength, iv, kIvLength);
    unsigned char* cipher = out + 4 + wrappedLength + kIvLength;
    int written = 0;
    if (EVP_SealUpdate(ctx.get(), cipher, &written, packed.data(), int(packedLength)) != 1) {
        PLX_THROW(ModelSealError, "EVP SealUpdate failed");
    }
    int final = 0;
    // Writes the last, padded block right behind what SealUpdate produced, so written must be
    // added to the position.
    if (EVP_SealFinal(ctx.get(), cipher + written, &final) != 1) {
        PLX_THROW(ModelSealError, "EVP final seal failed");
    }
    sealed.resize(size_t(4 + wrappedLength + kIvLength + written + final));
    text.swap(sealed);
}

// Reverses sealModelText(): unwrap the AES key, decrypt, decompress. text is replaced only once
// the whole payload has been decompressed, so it keeps its sealed bytes when this throws.
void openModelText(std::string& text) {
    const auto key = loadPrivateKey();
    if (!key) PLX_THROW(ModelSealError, "key cannot be found ");

    const size_t s = text.size();
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    int32_t length = 0;
    // Copied because the text need not be aligned for an int32_t. A text under 4 bytes leaves
    // length 0 and is rejected below, where the size is tested before the subtraction that would
    // otherwise wrap around.
    if (s >= 4) std::memcpy(&length, in, 4);
    // The wrapped key must fit before the IV and be what this key wraps.
    if (s < 4 + kIvLength || length <= 0 || size_t(length) > s - 4 - kIvLength ||
        length != EVP_PKEY_get_size(key.get())) {
        PLX_THROW(ModelSealError, "EVP SealInit failed in decryption");
    }
    const unsigned char* iv = in + 4 + length;
    const unsigned char* cipher = iv + kIvLength;
    const int cipherLength = int(s - 4 - size_t(length) - kIvLength);

    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_OpenInit(ctx.get(), EVP_aes_128_cbc(), in + 4, length, iv, key.get()) != 1) {
        PLX_THROW(ModelSealError, "EVP SealInit failed in decryption");
    }
    // Decryption can need up to one block more than its input, and s already exceeds the
    // ciphertext length.
    std::vector<unsigned char> packed(s + kIvLength);
    int got = 0;
    if (EVP_OpenUpdate(ctx.get(), packed.data(), &got, cipher, cipherLength) != 1) {
        PLX_THROW(ModelSealError, "EVP SealUpdate failed in decryption");
    }
    int final = 0;
    if (EVP_OpenFinal(ctx.get(), packed.data() + got, &final) != 1) {
        PLX_THROW(ModelSealError, "EVP final seal failed in decryption");
    }
    const uLong packedLength = uLong(got + final);

    // A zlib stream is never empty; its output grows from four times the
    // input up to a bound that no description reaches.
    const uLongf limit =
        std::min(kMaxDescriptionSize, kDescriptionFloor + kExpansionLimit * packedLength);
    std::string plain;
    // The stream does not state its expanded size, so the buffer starts from a guess: 1000 packed
    // bytes try 4000, then 8000, 16000 and so on. The minimum of 256 keeps tiny inputs from
    // several useless rounds.
    uLongf size = std::min(std::max<uLongf>(4 * packedLength, 256), limit);
    while (true) {
        if (packedLength == 0) break;
        plain.resize(size);
        // uncompress() overwrites this with the size it wrote, so it is set anew for each try.
        // Each try starts again from the first packed byte.
        uLongf produced = size;
        const int z = uncompress(reinterpret_cast<Bytef*>(plain.data()), &produced, packed.data(),
                                 packedLength);
        if (z == Z_OK) {
            plain.resize(produced);
            text.swap(plain);
            return;
        }
        if (z == Z_MEM_ERROR) PLX_THROW(ModelSealError, "out of memory in decompression");
        // A full buffer means it was too small; otherwise the input ended early.
        if (z != Z_BUF_ERROR || produced < size) break;
        // Reached only with a full buffer, so the text is longer than size. One of exactly limit
        // bytes has already been returned above.
        if (size >= limit) {
            PLX_THROW(ModelSealError,
                      "The model payload is damaged: its %lu compressed bytes expand beyond %lu "
                      "bytes, more than any model description",
                      static_cast<unsigned long>(packedLength), static_cast<unsigned long>(limit));
        }
        // Capped, so that the last try uses exactly the limit instead of skipping past it.
        size = std::min(size * 2, limit);
    }
    // Ends here for an empty payload, for corrupt data and for a stream that stops early.
    PLX_THROW(ModelSealError, "The model payload is damaged: it does not decompress");
}

std::string readSealedModelFile(const std::string& path) {
    std::string file;
    if (const int err = readFileBytes(path, file)) {
        PLX_THROW(std::runtime_error, "Failed to load the model file %s: %s", path,
                  std::strerror(err));
    }
    // A file that does not start with "#" is returned byte for byte, without base64 decoding. An
    // empty file gives an empty string, not an error.
    if (file.empty() || file[0] != '#') return file;
    // The base64 lines: every line but those that begin with "#".
    std::string text;
    for (size_t from = 0; from < file.size();) {
        size_t end = file.find('\n', from);
        // The last line may lack its newline; it then runs to the end of the file, and the loop
        // ends after it.
        if (end == std::string::npos) end = file.size();
        if (file[from] != '#') {
            text.append(file, from, end - from);
            text += '\n';
        }
        from = end + 1;
    }
    // The file's memory is given back before decoding, so the raw file and the decoded bytes are
    // not held together.
    std::string().swap(file);
    std::vector<uint8_t> bytes;
    const int n = base64Decode(text, bytes);
    // Text that decodes to nothing gives an empty string and no exception. The result is still
    // sealed; openModelText() is what decrypts it.
    return n > 0 ? std::string(bytes.begin(), bytes.begin() + n) : std::string();
}

std::string modelFileText(const std::string& description) {
    // sealModelText() replaces its argument, so it works on a copy of the caller's description.
    std::string sealed = description;
    sealModelText(sealed);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::ostringstream text;
    // readSealedModelFile() depends on this line: its "#" marks the file as base64 text and makes
    // the line itself be skipped, and its newline separates it from the data. tm_year counts from
    // 1900 and tm_mon from 0.
    text << "##Created on " << local.tm_year + 1900 << '-' << local.tm_mon + 1 << '-'
         << local.tm_mday << " by Plenarix Inc \n"
         << base64Encode(sealed.data(), unsigned(sealed.size()), false);
    return text.str();
}

void writeModelFile(const std::string& path, const std::string& description) {
    // Built before the output is opened, so a failure to seal throws without touching the file
    // system.
    const std::string text = modelFileText(description);
    // Written aside and renamed: a failed write leaves no partial model.
    PartOutput out;
    int err = out.open(path) ? 0 : errno;
    // Each step runs only if those before it succeeded, so err keeps the first failure. The result
    // of close() counts too, because fwrite() may leave bytes buffered whose write fails later.
    if (!err && std::fwrite(text.data(), 1, text.size(), out.file()) != text.size()) err = errno;
    if (!err) err = out.close();
    if (err) {
        PLX_THROW(std::runtime_error, "Failed to write the model file %s: %s", path,
                  std::strerror(err));
    }
}

}  // namespace plx
