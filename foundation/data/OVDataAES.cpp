/*
 * Enciphers or deciphers a whole buffer in memory through OpenSSL, and reads property-list bytes
 * as a dictionary. The four keyed forms only choose the operation and pass their arguments on to
 * AES128Operation, which runs init, update and final in that order and returns bytes only when
 * every step succeeded. dictionaryRepresentation does no deciphering itself, so it needs plain
 * bytes.
 */
#include "foundation/data/OVDataAES.h"

#include "platform/plist/PropertyList.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <openssl/evp.h>

namespace ov {

std::optional<Data> AES128EncryptedDataWithKey(std::span<const std::uint8_t> data, std::string_view key)
{
    return AES128EncryptedDataWithKey(data, key, std::nullopt);
}

std::optional<Data> AES128DecryptedDataWithKey(std::span<const std::uint8_t> data, std::string_view key)
{
    return AES128DecryptedDataWithKey(data, key, std::nullopt);
}

std::optional<Data> AES128EncryptedDataWithKey(std::span<const std::uint8_t> data, std::string_view key,
                                               std::optional<std::string_view> iv)
{
    return AES128Operation(kAES128Encrypt, data, key, iv);
}

std::optional<Data> AES128DecryptedDataWithKey(std::span<const std::uint8_t> data, std::string_view key,
                                               std::optional<std::string_view> iv)
{
    return AES128Operation(kAES128Decrypt, data, key, iv);
}

std::optional<Data> AES128Operation(int operation, std::span<const std::uint8_t> data, std::string_view key,
                                    std::optional<std::string_view> /*iv: ECB mode has none*/)
{
    if (operation != kAES128Encrypt && operation != kAES128Decrypt)
        return std::nullopt;
    // OpenSSL counts in int, and the output may be one block longer than the input.
    if (data.size() > static_cast<std::size_t>(INT_MAX) - 16)
        return std::nullopt;

    unsigned char keyBytes[16] = {};
    // Copies at most 16 bytes; the array's zero fill supplies the rest, so a 5-byte key is
    // followed by 11 zeros.
    std::copy_n(key.begin(), std::min<std::size_t>(key.size(), sizeof keyBytes), keyBytes);

    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                          &EVP_CIPHER_CTX_free);
    if (!context || EVP_CipherInit_ex(context.get(), EVP_aes_128_ecb(), nullptr, keyBytes, nullptr,
                                      operation == kAES128Encrypt ? 1 : 0) != 1)
        return std::nullopt;
    // PKCS#7 padding is OpenSSL's default; set it anyway, it is part of the format.
    EVP_CIPHER_CTX_set_padding(context.get(), 1);

    // One spare block covers the padding: 16 bytes encrypt to 32, and so do 20.
    Data output(data.size() + 16);
    int written = 0;
    if (EVP_CipherUpdate(context.get(), output.data(), &written, data.data(), static_cast<int>(data.size())) != 1)
        return std::nullopt;
    // Encrypting 20 bytes, update writes 16 and final the padded last block of 16. Decrypting
    // those 32, update holds the last block back and final writes the 4 bytes left after checking
    // the padding. A padding failure therefore shows only here, and what update wrote is
    // discarded.
    int last = 0;
    if (EVP_CipherFinal_ex(context.get(), output.data() + written, &last) != 1)
        return std::nullopt;
    output.resize(static_cast<std::size_t>(written + last));
    return output;
}

std::optional<Dictionary> dictionaryRepresentation(std::span<const std::uint8_t> bytes)
{
    auto dictionary = parsePropertyListDictionary(bytes);
    // The parser's reason is dropped; callers learn only that no dictionary could be read.
    if (!dictionary)
        return std::nullopt;
    return std::move(*dictionary);
}

}  // namespace ov
