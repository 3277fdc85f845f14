/*
 * Feeds a file's bytes through an OpenSSL digest and returns the result as hexadecimal text. The
 * path forms choose an algorithm and go through digestOfFile, which opens and closes the file; the
 * descriptor form enters digestOfDescriptor directly, so its caller keeps ownership. A failure at
 * any step returns an error, not a digest of the part read so far.
 */
#include "foundation/data/OVFileDigest.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <unistd.h>

namespace ov {
namespace {

// Reading moves the descriptor's offset to the end, so a second call on the same regular file
// digests no bytes unless the caller rewinds it.
Expected<std::string> digestOfDescriptor(const EVP_MD* algorithm, int fd, const std::filesystem::path& file)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), algorithm, nullptr) != 1)
        return fail(std::string(kFileDigestErrorDomain), 1, "digest " + file.string() + ": digest unavailable");
    unsigned char chunk[OVFileDigest::kChunkSize];
    for (;;) {
        // A signal may interrupt the read before any data arrives, which is retried. Short reads
        // are fine, as only the `n` bytes received are digested.
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failPosix("read " + file.string());
        // An empty file gets here at once and yields the digest of empty input, not an error.
        if (n == 0)
            break;
        if (EVP_DigestUpdate(context.get(), chunk, static_cast<std::size_t>(n)) != 1)
            return fail(std::string(kFileDigestErrorDomain), 1, "digest " + file.string() + ": digest failed");
    }
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), bytes, &length) != 1)
        return fail(std::string(kFileDigestErrorDomain), 1, "digest " + file.string() + ": digest failed");

    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    // High half first, so 0x0A becomes "0a"; MD5's 16 bytes give 32 characters and SHA-512's 64
    // give 128.
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[bytes[i] >> 4];
        hex += kHex[bytes[i] & 0xF];
    }
    return hex;
}

Expected<std::string> digestOfFile(const EVP_MD* algorithm, const std::filesystem::path& file)
{
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return failPosix("open " + file.string());
    // Closes the descriptor on the error returns of the digest as well as on success.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    return digestOfDescriptor(algorithm, fd, file);
}

}  // namespace

Expected<std::string> OVFileDigest::md5(const std::filesystem::path& file)
{
    return digestOfFile(EVP_md5(), file);
}

Expected<std::string> OVFileDigest::md5(int fd, const std::filesystem::path& file)
{
    return digestOfDescriptor(EVP_md5(), fd, file);
}

Expected<std::string> OVFileDigest::sha1(const std::filesystem::path& file)
{
    return digestOfFile(EVP_sha1(), file);
}

Expected<std::string> OVFileDigest::sha512(const std::filesystem::path& file)
{
    return digestOfFile(EVP_sha512(), file);
}

}  // namespace ov
