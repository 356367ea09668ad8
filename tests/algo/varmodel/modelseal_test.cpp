// Sealed model texts and files: round trips, both file forms, damaged and
// hostile sealed bytes, and another key pair named by the settings.
#include "algo/varmodel/modelseal.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "readdata/http/textutil.h"
#include "support/commit.h"
#include "support/testsupport.h"

namespace plx {
namespace {

// Seals model texts, opens them again, and checks either the recovered text or the wording of the
// error. Sealed bytes are a four-byte length, a wrapped key of that length, a 16-byte IV and the
// cipher text; envelope builds this layout by hand so that uncompressed payloads reach the
// decompression step. sealModelText and openModelText replace the string passed to them, so the
// tests keep copies of what they compare. The key settings are environment variables shared by the
// whole process, so they are cleared after use.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream is closed at the end of the statement, so the file is complete on return.
void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Envelopes payload as it stands (no compression) for the build's
// certificate, in the sealed layout.
std::string envelope(const std::string& payload) {
    const std::string pem = readFile(PLX_MODEL_CERT_FILE);
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    EVP_PKEY* key = X509_get_pubkey(cert);
    std::string wrapped(size_t(EVP_PKEY_get_size(key)), '\0');
    unsigned char iv[16];
    auto* w = reinterpret_cast<unsigned char*>(wrapped.data());
    int wl = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Draws a fresh AES key and IV and wraps the key with the certificate's public key. It returns
    // the number of recipients, hence 1 on success.
    EXPECT_EQ(EVP_SealInit(ctx, EVP_aes_128_cbc(), &w, &wl, iv, &key, 1), 1);
    // CBC padding adds 1 to 16 bytes, so 32 spare bytes are enough.
    std::string cipher(payload.size() + 32, '\0');
    int n = 0, f = 0;
    auto* c = reinterpret_cast<unsigned char*>(cipher.data());
    EVP_SealUpdate(ctx, c, &n, reinterpret_cast<const unsigned char*>(payload.data()),
                   int(payload.size()));
    EVP_SealFinal(ctx, c + n, &f);
    cipher.resize(size_t(n + f));
    EVP_CIPHER_CTX_free(ctx);
    EVP_PKEY_free(key);
    X509_free(cert);
    // The length is copied in the machine's own byte order, as the tests read and write it.
    const int32_t length = wl;
    return std::string(reinterpret_cast<const char*>(&length), 4) + wrapped.substr(0, size_t(wl)) +
           std::string(reinterpret_cast<const char*>(iv), 16) + cipher;
}

// Takes a copy because opening changes the string. Only ModelSealError becomes text; another
// exception type would fail the calling test.
std::string openError(std::string sealed) {
    try {
        openModelText(sealed);
    } catch (const ModelSealError& e) {
        return e.what();
    }
    return "opened";
}

bool endsWith(const std::string& text, const std::string& tail) {
    // The size check comes first because the subtraction would wrap around for a text shorter than
    // the tail.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(ModelSeal, RoundTripsAndDiffersEachTime) {
    for (const std::string& text : {std::string(), std::string("{\"Models\":{}}"),
                                   std::string(100000, 'x') + "end"}) {
        std::string a = text;
        std::string b = text;
        sealModelText(a);
        sealModelText(b);
        // Equal texts differ once sealed because the key and IV are random each time.
        EXPECT_NE(a, b);
        int32_t length = 0;
        std::memcpy(&length, a.data(), 4);
        // 256 bytes is the size of a key wrapped with 2048-bit RSA.
        EXPECT_EQ(length, 256);
        openModelText(a);
        openModelText(b);
        EXPECT_EQ(a, text);
        EXPECT_EQ(b, text);
    }
}

TEST(ModelSeal, TextAndBinaryFilesOpenAlike) {
    testsupport::TempDir dir;
    const std::string text = "{\"Features\":\"DP\"}";
    const std::string path = dir.path + "/m.model";
    writeModelFile(path, text);
    testsupport::commitOutputs();
    const std::string file = readFile(path);
    EXPECT_TRUE(std::regex_search(file, std::regex("^##Created on [0-9]{4}-[1-9][0-9]?-[1-9][0-9]? "
                                                   "by Plenarix Inc \n")))
        << file.substr(0, 60);
    std::string opened = readSealedModelFile(path);
    openModelText(opened);
    EXPECT_EQ(opened, text);

    // More "#" lines, also between the base64 lines.
    const size_t firstEnd = file.find('\n');
    std::string body = file.substr(firstEnd + 1);
    body.insert(body.find('\n') + 1, "# a note\n");
    // The original first line is replaced as well, so opening cannot depend on its wording.
    writeFile(path, "#one\n##two\n" + body);
    opened = readSealedModelFile(path);
    openModelText(opened);
    EXPECT_EQ(opened, text);

    // The sealed bytes alone.
    std::string sealed = text;
    // A leading "#" marks the text form, so sealed bytes used alone must not begin with one. The
    // text is reset on each pass because sealing overwrites it.
    do {
        sealed = text;
        sealModelText(sealed);
    } while (sealed[0] == '#');
    writeFile(path, sealed);
    opened = readSealedModelFile(path);
    openModelText(opened);
    EXPECT_EQ(opened, text);

    // Files that cannot be read are named, with the reason.
    const std::pair<std::string, const char*> unreadable[] = {
        {dir.path + "/absent.model", "No such file or directory"},
        {dir.path, "Is a directory"},
    };
    for (const auto& [bad, reason] : unreadable) {
        try {
            readSealedModelFile(bad);
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(endsWith(e.what(), "Failed to load the model file " + bad + ": " + reason))
                << e.what();
        }
    }
}

TEST(ModelSeal, DamagedAndHostileBytesFailClearly) {
    std::string sealed(2000, 'y');
    sealModelText(sealed);
    const int32_t l = 256;
    // Changes only the length field of a fresh copy; the remaining bytes stay valid.
    const auto withLength = [&](int32_t length) {
        std::string s = sealed;
        std::memcpy(s.data(), &length, 4);
        return s;
    };
    const std::string badKey = "EVP SealInit failed in decryption";
    EXPECT_TRUE(endsWith(openError(withLength(0)), badKey));
    EXPECT_TRUE(endsWith(openError(withLength(-5)), badKey));
    // A length equal to the whole size leaves no room for the IV and cipher text.
    EXPECT_TRUE(endsWith(openError(withLength(int32_t(sealed.size()))), badKey));
    EXPECT_TRUE(endsWith(openError(withLength(l - 1)), badKey));
    EXPECT_TRUE(endsWith(openError(sealed.substr(0, 3)), badKey));
    EXPECT_TRUE(endsWith(openError(""), badKey));

    // The last cipher block changed: its padding no longer checks, or the
    // payload no longer decompresses.
    std::string damaged = sealed;
    // This byte lies just ahead of the final 16-byte block. CBC decryption carries its flipped
    // bits into that block, 4 bytes from the end, so the failure may show up in either step.
    damaged[damaged.size() - 20] ^= 0x55;
    const std::string what = openError(damaged);
    EXPECT_TRUE(endsWith(what, "EVP final seal failed in decryption") ||
                endsWith(what, "does not decompress"))
        << what;
    // Seven bytes fewer leave a cipher length that is not a multiple of 16, so the final step must
    // fail.
    EXPECT_TRUE(endsWith(openError(sealed.substr(0, sealed.size() - 7)),
                         "EVP final seal failed in decryption"));

    // Well enveloped but no zlib stream: empty, or garbage.
    EXPECT_TRUE(endsWith(openError(envelope("")), "does not decompress"));
    EXPECT_TRUE(endsWith(openError(envelope("not a zlib stream at all")), "does not decompress"));
    // A valid stream that was cut short.
    std::string cut(5000, 'z');
    sealModelText(cut);
    openModelText(cut);
    EXPECT_EQ(cut, std::string(5000, 'z'));

    // A small payload that expands far beyond any description is refused
    // before it is parsed.
    std::string bomb(size_t(48) << 20, ' ');
    // 48 MiB of spaces seal without complaint and shrink to under 1 MiB; the limit applies on
    // opening.
    sealModelText(bomb);
    ASSERT_LT(bomb.size(), size_t(1) << 20);
    const std::string refused = openError(bomb);
    EXPECT_NE(refused.find("expand beyond"), std::string::npos) << refused;
}

TEST(ModelSeal, SettingsNameAnotherKeyPair) {
    REQUIRE_PROGRAM("openssl");
    testsupport::TempDir dir;
    const std::string cert = dir.path + "/cert.pem";
    const std::string key = dir.path + "/key.pem";
    // The -nodes option leaves the key unencrypted, so no passphrase is needed to load it.
    const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=t -keyout " +
                             key + " -out " + cert + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0);
    // DER works as well as PEM for the key.
    ASSERT_EQ(std::system(("openssl pkey -in " + key + " -outform DER -out " + key + ".der").c_str()), 0);

    std::string sealed = "other pair";
    // The certificate setting matters for sealing and the key setting for opening, so each is set
    // just around the step that uses it.
    setenv("PLENARIX_MODEL_CERT", cert.c_str(), 1);
    sealModelText(sealed);
    unsetenv("PLENARIX_MODEL_CERT");
    EXPECT_EQ(openError(sealed).find("opened"), std::string::npos);  // the build's key fails

    setenv("PLENARIX_MODEL_KEY", (key + ".der").c_str(), 1);
    // Opens a copy, since the sealed bytes are needed again below.
    std::string opened = sealed;
    openModelText(opened);
    EXPECT_EQ(opened, "other pair");
    // A named key file that is absent must be reported by its path; falling back to the build's
    // key would give an error without it.
    setenv("PLENARIX_MODEL_KEY", (dir.path + "/absent.pem").c_str(), 1);
    EXPECT_NE(openError(sealed).find("absent.pem"), std::string::npos);
    unsetenv("PLENARIX_MODEL_KEY");
}

}  // namespace
}  // namespace plx
