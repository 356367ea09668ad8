// Sealed model files. A model description is compressed with zlib and
// enciphered with AES-128-CBC under a fresh content key that the RSA key of
// a certificate wraps; the file holds the sealed bytes in base64 after a
// dated first line.
//
// This is obfuscation, not protection: whoever holds the program (and so
// the private key it carries) opens every model, and whoever holds the
// certificate can seal a model that the program loads, since nothing
// authenticates the ciphertext. The key pair is not part of the sources: the
// build takes it from files (CMake options PLX_MODEL_CERT and PLX_MODEL_KEY)
// or generates one into the build tree, so a model opens only in builds with
// the pair that sealed it. At run time the settings PLENARIX_MODEL_CERT and
// PLENARIX_MODEL_KEY may name other files, so that a model sealed by one
// build opens in another. An opened description is untrusted input.
//
// Every failure throws ModelSealError with the step's fixed message; the
// driver prints it and ends with status 1.
#pragma once

#include <stdexcept>
#include <string>

namespace plx {

class ModelSealError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Replaces the text by its sealed bytes.
void sealModelText(std::string& text);
// Replaces sealed bytes by the text they hold.
void openModelText(std::string& text);

// The message of a caught error to cite inside another one: without the
// prefix a message of a registered format carries.
std::string citedError(const std::exception& e);

// Throws what sealing would throw when the certificate that seals models
// cannot be read or holds no public key.
void checkSealingKey();

// The whole of a local file: 0, or the errno of the failed open or read (a
// directory gives EISDIR).
int readFileBytes(const std::string& path, std::string& bytes);

// The sealed bytes of a model file: its base64 lines after "#" lines, or
// the whole file when its first line does not begin with "#". A file that
// cannot be read throws std::runtime_error "Failed to load the model file
// <path>: <reason>".
std::string readSealedModelFile(const std::string& path);
// The text form of a model file: the dated first line (today's local date)
// and the sealed description in base64 lines.
std::string modelFileText(const std::string& description);
// Writes modelFileText aside and renames it to path.
void writeModelFile(const std::string& path, const std::string& description);

}  // namespace plx
