// OVx509CertGenerator: makes the satellite's own TLS identity, a new RSA key (2048 bits, exponent
// 65537) and a self-signed X.509 certificate (version 1, serial 1, valid from now for 365 days,
// subject and issuer O "Orvanta Satellite" and CN the common name, signed with SHA-256), and writes
// them into the satellite certificate folder as "satelliteKey.pem", "satelliteCert.pem" and the
// PKCS#12 bundle "SatelliteP12.p12" (friendly name "xnod88jyhr"). The folder is not created. The
// key and the bundle are opened without following a link and set to 0600 (also when they existed);
// existing files are overwritten. The system's certificate stores are never touched.
//
// The bundle's pass phrase is a setting that root alone holds: the build's value, unless the file
// "SatelliteP12Passphrase" beside the certificate folder is a regular file owned by root that no one
// else may read or write, whose first line then is the pass phrase. It is never logged.
//
// Diagnostic lines go to the log (standard error); the PKCS#12 messages are plain lines on standard
// output. Any thread; one run at a time per folder.
#pragma once

#include "platform/paths/Paths.h"

#include <string>
#include <string_view>

namespace ov::cli {

class OVx509CertGenerator {
public:
    static constexpr std::string_view kKeyFileName = "satelliteKey.pem";
    static constexpr std::string_view kCertificateFileName = "satelliteCert.pem";
    static constexpr std::string_view kBundleFileName = "SatelliteP12.p12";
    static constexpr std::string_view kBundleFriendlyName = "xnod88jyhr";
    static constexpr std::string_view kPassphraseFileName = "SatelliteP12Passphrase";

    // The command's status: 0 when both PEM files were written, 1 when the key, the certificate or
    // a PEM file failed, 255 when the bundle file could not be opened (the command then ends at
    // once with it).
    static int generateCertForCommonName(std::string_view commonName, const Paths& paths = Paths::system());

    // The bundle's pass phrase (see above).
    static std::string pkcs12Passphrase(const Paths& paths = Paths::system());
};

}  // namespace ov::cli
