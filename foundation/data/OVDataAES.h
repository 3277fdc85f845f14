// AES-128 encryption and decryption of a byte buffer with a key given as text, and reading a
// buffer's property-list bytes as a dictionary. These are what the definitions file is
// deciphered and read with. Stateless; any thread; nothing is logged, failure is an empty result.
//
// The cipher is AES-128 in ECB mode with PKCS#7 padding: encrypting n bytes gives n rounded up to
// the next multiple of 16 (a whole block of padding when n already is one); decrypting removes
// the padding and fails on input that is not whole blocks or whose padding does not check out.
//
// The key: the first 16 bytes of the key text's UTF-8 form; a shorter text is padded with zero
// bytes. The cut is a plain byte cut: when the 16th byte falls inside a multi-byte character, that
// character's first bytes are kept. Files enciphered with such keys were made by cutting bytes, so
// this is the choice that reads them.
//
// The IV: ECB uses none, so the `iv` forms give exactly the bytes of the forms without one; the
// IV is accepted and not used.
#pragma once

#include "platform/plist/Value.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace ov {

inline constexpr int kAES128Encrypt = 0;
inline constexpr int kAES128Decrypt = 1;

std::optional<Data> AES128EncryptedDataWithKey(std::span<const std::uint8_t> data, std::string_view key);
std::optional<Data> AES128DecryptedDataWithKey(std::span<const std::uint8_t> data, std::string_view key);
std::optional<Data> AES128EncryptedDataWithKey(std::span<const std::uint8_t> data, std::string_view key,
                                               std::optional<std::string_view> iv);
std::optional<Data> AES128DecryptedDataWithKey(std::span<const std::uint8_t> data, std::string_view key,
                                               std::optional<std::string_view> iv);
// The common body: `operation` is kAES128Encrypt (0) or kAES128Decrypt (1); any other value fails.
std::optional<Data> AES128Operation(int operation, std::span<const std::uint8_t> data, std::string_view key,
                                    std::optional<std::string_view> iv);

// The dictionary that `bytes` hold as a property list (XML or binary); empty when they are no
// property list or its root is not a dictionary.
std::optional<Dictionary> dictionaryRepresentation(std::span<const std::uint8_t> bytes);

}  // namespace ov
