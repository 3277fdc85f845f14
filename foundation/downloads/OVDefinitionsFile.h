// The product's definitions file, "Orvanta.database": an AES-128-enciphered property list whose
// detached signature, "Orvanta.database.signature", lies beside it. This record says where the
// file is and which keys check and decipher it; the built-in record names the engine's database
// folder and the keys compiled into the product, and tests make their own. The operations that
// read it are class operations of OVUtils (OVUtilsDefinitions.cpp). Plain value type.
#pragma once

#include "platform/error/Error.h"
#include "platform/plist/Value.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace ov {

class Paths;

inline constexpr std::string_view kDefinitionsFileName = "Orvanta.database";
inline constexpr std::string_view kDefinitionsErrorDomain = "Orvanta.Definitions";

// Error codes of kDefinitionsErrorDomain.
enum class DefinitionsErrorKind : std::int64_t {
    MissingFile = 1,       // no definitions file
    MissingSignature = 2,  // no signature file beside it
    Unreadable = 3,        // a file that cannot be read, or one too large to be definitions
    BadSignature = 4,      // the signature does not hold (the reason says why)
    NotDecipherable = 5,   // the key does not decipher the file
    NotADictionary = 6,    // the deciphered bytes are not a property list with a dictionary root
};

struct OVDefinitionsFile {
    std::filesystem::path file;  // the signature is this path with ".signature" appended
    std::string publicKeyPEM;    // the DSA public key the signature is checked against
    std::string keyText;         // the AES key text the file is deciphered with

    // "Orvanta.database" in the engine's database folder, with the built-in keys.
    static OVDefinitionsFile builtIn();
    static OVDefinitionsFile builtIn(const Paths& paths);

    std::filesystem::path signatureFile() const;
};

}  // namespace ov
