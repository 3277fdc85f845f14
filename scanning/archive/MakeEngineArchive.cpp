// Makes the engine archive at build time (EngineArchive.h):
//   ov-make-engine-archive <launcher> <engine version> <unit file> <archive>
// The installation is laid out by layOutEngineInstallation under a private folder, with the
// configuration of the installation at its place on the machine (the installer writes the one of
// the root it installs into) and the unit file in the installation's folder; then every folder
// and file goes into a new ZIP archive, sorted by name, with its Unix mode and a fixed date, so
// the same inputs make the same bytes. The signature is made beside it by the build.
#include "platform/files/TempFolder.h"
#include "platform/files/AtomicFile.h"
#include "platform/files/ReadWholeFile.h"
#include "platform/paths/Paths.h"
#include "scanning/EngineInstallation.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// 2001-01-01 00:00:00 UTC: any fixed date.
constexpr std::time_t kMemberTime = 978307200;

int failed(const std::string& what)
{
    std::fprintf(stderr, "ov-make-engine-archive: %s\n", what.c_str());
    return 1;
}

int writeArchive(const fs::path& root, const fs::path& top, const fs::path& output)
{
    std::vector<fs::path> entries;
    entries.push_back(top);
    for (const auto& entry : fs::recursive_directory_iterator(root / top))
        entries.push_back(fs::relative(entry.path(), root));
    std::sort(entries.begin(), entries.end());

    const fs::path partial = output.string() + ".partial";
    int error = 0;
    zip_t* archive = zip_open(partial.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive)
        return failed("cannot create " + partial.string());
    for (const fs::path& entry : entries) {
        struct stat info {};
        if (::lstat((root / entry).c_str(), &info) != 0) {
            zip_discard(archive);
            return failed("cannot read " + entry.string());
        }
        zip_int64_t index = -1;
        if (S_ISDIR(info.st_mode)) {
            index = zip_dir_add(archive, entry.c_str(), ZIP_FL_ENC_UTF_8);
        } else if (S_ISREG(info.st_mode)) {
            zip_source_t* source = zip_source_file(archive, (root / entry).c_str(), 0, -1);
            if (source) {
                index = zip_file_add(archive, entry.c_str(), source, ZIP_FL_ENC_UTF_8);
                if (index < 0)
                    zip_source_free(source);
            }
        } else {
            zip_discard(archive);
            return failed(entry.string() + " is neither a file nor a folder");
        }
        if (index < 0 ||
            zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(info.st_mode) << 16) != 0 ||
            zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), kMemberTime, 0) != 0) {
            const std::string why = zip_strerror(archive);
            zip_discard(archive);
            return failed("cannot add " + entry.string() + ": " + why);
        }
    }
    if (zip_close(archive) != 0) {
        const std::string why = zip_strerror(archive);
        zip_discard(archive);
        return failed("cannot write " + partial.string() + ": " + why);
    }
    std::error_code renamed;
    fs::rename(partial, output, renamed);
    if (renamed)
        return failed("cannot rename " + partial.string() + ": " + renamed.message());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5)
        return failed("usage: ov-make-engine-archive <launcher> <engine version> <unit file> <archive>");
    const fs::path launcher = argv[1];
    const std::string version = argv[2];
    const fs::path unitFile = argv[3];
    const fs::path output = argv[4];

    auto folder = ov::makePrivateTempFolder("engine-archive", fs::absolute(output).parent_path());
    if (!folder)
        return failed(folder.error().reason);
    const fs::path root = *folder;
    // The laid-out copy goes however the program ends from here.
    struct Removal {
        fs::path folder;
        ~Removal()
        {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } removal{root};
    const ov::EngineInstallation staged{ov::Paths(root)};
    ov::EngineLayoutOptions options;
    options.launcher = launcher;
    options.engineVersion = version;
    options.engineAccountOwnsFreshclam = false;
    if (auto laidOut = ov::layOutEngineInstallation(staged, options); !laidOut)
        return failed("cannot lay the installation out: " + laidOut.error().reason);
    const ov::EngineInstallation onTheMachine{ov::Paths("/")};
    if (auto written = ov::writeFileAtomically(staged.clamdConfiguration(), onTheMachine.clamdConfigurationText(), 0664);
        !written)
        return failed(written.error().reason);
    auto unit = ov::readWholeFile(unitFile, 1024 * 1024);
    if (!unit)
        return failed(unit.error().reason);
    if (auto written = ov::writeFileAtomically(staged.prefix() / unitFile.filename(), *unit, 0644); !written)
        return failed(written.error().reason);
    return writeArchive(staged.prefix().parent_path(), staged.prefix().filename(), output);
}
