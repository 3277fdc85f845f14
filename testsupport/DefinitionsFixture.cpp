/*
 * Builds what a signature update test needs: an engine folder whose tools are shell wrappers
 * around the system's own, signature containers in numbered versions, the difference scripts
 * between them, an enciphered version plist, and a served folder tree to publish them in.
 * Containers, scripts and plists are made on first request below one work folder and handed out
 * again afterwards, so an increment and a full container of the same version come from the same
 * build. Publishing copies a finished file to its URL path and can put a signature beside it, or
 * under a path with a digest and expiry.
 */
#include "testsupport/DefinitionsFixture.h"

#include "testsupport/Command.h"
#include "testsupport/EngineFixture.h"

#include "platform/process/Process.h"

#include <fstream>
#include <stdexcept>
#include <system_error>

namespace ov::testing {
namespace {

namespace fs = std::filesystem;

void writeText(const fs::path& file, std::string_view text, fs::perms mode = fs::perms(0644))
{
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Buffered bytes go out here, so a full disk is reported; the stream's destructor would
    // swallow that error.
    if (!out.flush())
        throw std::runtime_error("cannot write " + file.string());
    // Set explicitly because the mode of a newly created file depends on the umask, and the
    // launchers must be executable.
    fs::permissions(file, mode);
}

// RFC 4648 section 5 Base64 without padding.
std::string urlSafeBase64(std::string_view bytes)
{
    constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string text;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes make 24 bits, cut into four 6-bit indexes: "Man" (4d 61 6e) gives 19, 22, 5,
        // 46, which is "TWFu".
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        text += kAlphabet[(v >> 18) & 63];
        text += kAlphabet[(v >> 12) & 63];
        text += kAlphabet[(v >> 6) & 63];
        text += kAlphabet[v & 63];
    }
    // One byte left over fills two characters, the second padded with four zero bits; two bytes
    // fill three characters. A 16-byte digest is five whole groups and one byte, so 22 characters.
    if (bytes.size() - i == 1) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        text += kAlphabet[(v >> 18) & 63];
        text += kAlphabet[(v >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        text += kAlphabet[(v >> 18) & 63];
        text += kAlphabet[(v >> 12) & 63];
        text += kAlphabet[(v >> 6) & 63];
    }
    return text;
}

}  // namespace

void layOutEngineInstallation(const fs::path& root)
{
    const fs::path engine = root / "usr/local/Orvanta3";
    const fs::path configuration = engine / "etc/clamd.conf";
    fs::create_directories(engine / "share/clamav");
    fs::create_directories(root / "run");
    fs::create_directories(root / "tmp");
    // The socket, database and temporary folders all lie below the root, so installations under
    // different roots do not share them.
    writeText(configuration, "LocalSocket " + (root / "run/clamd.sock").string() +
                                 "\nDatabaseDirectory " + (engine / "share/clamav").string() +
                                 "\nTemporaryDirectory " + (root / "tmp").string() +
                                 "\nForeground yes\n#OrvantaExcludeMarker do not delete\n",
              fs::perms(0664));
    // Writes a wrapper script at `name` below the engine folder. With exec the tool takes over the
    // shell's process, so its process id, exit status and signals are the tool's own. The quoted
    // "$@" keeps arguments with spaces whole, while the "$*" in the log joins them into one line.
    const auto launcher = [&](std::string_view name, std::string_view system, bool withConfiguration) {
        // Every call is also noted in <root>/<tool>.calls, so a test sees that a tool was run.
        std::string script = "#!/bin/sh\necho \"$*\" >> " + (root / (fs::path(name).filename().string() + ".calls")).string() +
                             "\nexec " + std::string(system);
        if (withConfiguration)
            script += " --config-file=" + configuration.string();
        script += " \"$@\"\n";
        writeText(engine / name, script, fs::perms(0755));
    };
    launcher("bin/sigtool", "/usr/bin/sigtool", false);
    launcher("bin/clamscan", "/usr/bin/clamscan", false);
    launcher("bin/clamdscan", "/usr/bin/clamdscan", true);
    launcher("sbin/clamd", "/usr/sbin/clamd", true);
}

// The text after the number keeps one version's marker from being part of another's:
// "VERSION-1-MARKER" does not occur in "VERSION-12-MARKER".
std::string versionMarker(std::string_view base, int version)
{
    return "ORVANTA-" + std::string(base) + "-VERSION-" + std::to_string(version) + "-MARKER";
}

std::string versionSignatureName(std::string_view base, int version)
{
    return "Orvanta.Test." + std::string(base) + ".V" + std::to_string(version);
}

DefinitionsFiles::DefinitionsFiles(const DsaSigner& signer, std::string definitionsKeyText)
    : signer_(signer), keyText_(std::move(definitionsKeyText))
{
}

fs::path DefinitionsFiles::container(std::string_view base, int version)
{
    // The filler count is part of the key, so changing it between calls builds a new container
    // instead of returning one of the old size.
    const std::string key = std::string(base) + "-" + std::to_string(version) + "-" + std::to_string(fillerSignatures_);
    if (auto found = built_.find(key); found != built_.end())
        return found->second;
    std::vector<TestSignature> signatures;
    // Filler markers are 20 pseudo-random bytes each, so the container compresses like a real one.
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    // The generator starts from the same state on each call, so two versions with the same filler
    // count carry identical filler and it adds nothing to their difference.
    for (std::size_t n = 0; n < fillerSignatures_; ++n) {
        std::string marker;
        for (int i = 0; i < 20; ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            marker.push_back(static_cast<char>(state & 0xff));
        }
        signatures.push_back({"Orvanta.Filler." + std::to_string(n), marker});
    }
    // Versions are cumulative: version 3 detects the markers of 1, 2 and 3 but not of 4, so the
    // highest marker found tells which version is loaded.
    for (int v = 1; v <= version; ++v)
        signatures.push_back({versionSignatureName(base, v), versionMarker(base, v)});
    ContainerSpec spec;
    spec.name = std::string(base);
    spec.version = version;
    spec.files = {{std::string(base) + ".ndb", ndbText(signatures)}};
    // These lines carry the version number, so from one version to the next they are replaced,
    // where the .ndb lines only grow.
    if (base == "Orvanta") {
        spec.files.push_back({"Orvanta.ign2", "Orvanta.Ignored.V" + std::to_string(version) + "\n"});
        spec.files.push_back({"Orvanta.fp", "0123456789abcdef0123456789abcdef:" + std::to_string(version) +
                                                ":Orvanta.FP.V" + std::to_string(version) + "\n"});
    }
    const auto path = buildSignatureContainer(work_ / key, spec);
    built_.emplace(key, path);
    return path;
}

// Gives the script that leads from `version` - 1 to `version`, building both containers if needed.
// The script is kept beside the newer container and reused from there.
fs::path DefinitionsFiles::increment(std::string_view base, int version)
{
    const auto older = container(base, version - 1);
    const auto newer = container(base, version);
    const std::string scriptName = std::string(base) + "-" + std::to_string(version) + ".script";
    const auto script = newer.parent_path() / scriptName;
    if (fs::exists(script))
        return script;
    // The tool names its output after the part of the path before the first ".", so it runs in a
    // folder of its own on names without folders.
    const fs::path scratch = newer.parent_path() / "diff";
    fs::create_directories(scratch);
    fs::copy_file(older, scratch / "older.cud", fs::copy_options::overwrite_existing);
    // The newer copy keeps its base name because the script's name is derived from it; the older
    // one gets a neutral name so that the two do not collide.
    fs::copy_file(newer, scratch / (std::string(base) + ".cud"), fs::copy_options::overwrite_existing);
    process::LaunchSpec launch;
    launch.program = "/usr/bin/sigtool";
    launch.arguments = {"--diff=older.cud", std::string(base) + ".cud"};
    launch.environment = {"PATH=/usr/bin:/bin"};
    launch.workingDirectory = scratch;
    launch.timeLimit = std::chrono::seconds(60);
    auto result = process::run(std::move(launch));
    if (!result || !fs::exists(scratch / scriptName))
        throw std::runtime_error("sigtool --diff made no " + scriptName + ": " +
                                 (result ? result->standardOutput + result->standardError : result.error().reason));
    fs::copy_file(scratch / scriptName, script);
    return script;
}

void encipherDefinitionsPlist(const fs::path& plain, const fs::path& enciphered, std::string_view keyText)
{
    // AES-128 takes exactly 16 bytes: a 20-character text loses its last four, a 10-character one
    // is filled up with six zero bytes.
    std::string key(keyText.substr(0, 16));
    key.resize(16, '\0');
    runCommand({"openssl", "enc", "-aes-128-ecb", "-K", hexOf(key), "-in", plain.string(), "-out",
                enciphered.string()});
}

fs::path DefinitionsFiles::definitionsPlist(int version)
{
    const fs::path folder = work_ / ("plist-" + std::to_string(version));
    const fs::path plain = folder / "plain.plist";
    const fs::path enciphered = folder / "Orvanta.database";
    if (fs::exists(enciphered))
        return enciphered;
    writeText(plain, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                     "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                     "<plist version=\"1.0\"><dict><key>Version</key><integer>" +
                         std::to_string(version) + "</integer></dict></plist>\n");
    encipherDefinitionsPlist(plain, enciphered, keyText_);
    return enciphered;
}

// Fields are found by position, and the "x" entries hold the places of the others: 5, 7, 60, 100,
// 300 gives "5:7:x:60:100:x:x:x:x:300".
std::string DefinitionsFiles::versionFileText(std::int64_t plist, std::int64_t cud, std::int64_t main,
                                              std::int64_t daily, std::int64_t bytecode)
{
    return std::to_string(plist) + ":" + std::to_string(cud) + ":x:" + std::to_string(main) + ":" +
           std::to_string(daily) + ":x:x:x:x:" + std::to_string(bytecode) + "\n";
}

void DefinitionsFiles::publish(const fs::path& servedRoot, std::string_view urlPath, const fs::path& file,
                               bool sign) const
{
    // relative_path() drops the leading slash; joining an absolute path would discard `servedRoot`
    // and write to the real root.
    const fs::path target = servedRoot / fs::path(urlPath).relative_path();
    fs::create_directories(target.parent_path());
    fs::copy_file(file, target, fs::copy_options::overwrite_existing);
    // Without `sign` nothing is removed, so a signature published earlier at this path stays.
    if (sign) {
        auto signature = target;
        signature += ".signature";
        writeText(signature, signer_.sign(file));
    }
}

void DefinitionsFiles::publishSigned(const fs::path& servedRoot, std::string_view urlPath, const fs::path& file,
                                     std::string_view secret, std::int64_t expiry, bool sign) const
{
    const fs::path target = servedRoot / fs::path(signedPath(urlPath, secret, expiry)).relative_path();
    fs::create_directories(target.parent_path());
    fs::copy_file(file, target, fs::copy_options::overwrite_existing);
    if (sign) {
        // The digest covers the URL path, so the signature gets a token of its own and lands in a
        // different folder from the file.
        const std::string signatureURLPath = std::string(urlPath) + ".signature";
        writeText(servedRoot / fs::path(signedPath(signatureURLPath, secret, expiry)).relative_path(),
                  signer_.sign(file));
    }
}

// The digest is taken over secret, path and expiry in that order, with no separators. `urlPath`
// must begin with a slash, since it directly follows the expiry: "/a.cud" with expiry 1000 ends in
// "/1000/a.cud".
std::string DefinitionsFiles::signedPath(std::string_view urlPath, std::string_view secret, std::int64_t expiry) const
{
    TempDir scratch("ovtok");
    const auto input = scratch.writeFile("input", std::string(secret) + std::string(urlPath) + std::to_string(expiry));
    const std::string digest = runCommand({"openssl", "dgst", "-md5", "-binary", input.string()});
    if (digest.size() != 16)
        throw std::runtime_error("openssl dgst -md5 gave no digest");
    return "/" + urlSafeBase64(digest) + "/" + std::to_string(expiry) + std::string(urlPath);
}

}  // namespace ov::testing
