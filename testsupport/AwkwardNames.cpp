/*
 * Builds a fixed list of difficult file names and writes one file for each below a given root. The
 * list is the single source: the writer walks it in order, so its results line up with the names
 * index by index. The hard link depends on that order, since it points to the first file written.
 */
#include "testsupport/AwkwardNames.h"

#include <fstream>
#include <stdexcept>

#include <unistd.h>

namespace ov::testing {

namespace {

// Shared by the list and the writer, which recognises the link by this name.
constexpr std::string_view kHardLinkName = "hard link.bin";

// "deep" is the first folder and the loop adds "1" to "39", which makes 40 folders above the file.
std::string fortyFoldersDeep()
{
    std::string path = "deep";
    for (int level = 1; level < 40; ++level) {
        path += '/';
        path += std::to_string(level);
    }
    path += "/forty.bin";
    return path;
}

}  // namespace

// The first entry must stay an ordinary file, as the link's target. The \xE9 and \xE0 bytes are
// not valid UTF-8 where they stand.
std::vector<std::string> awkwardNames()
{
    return {
        "plain.bin",
        "with  two spaces.bin",
        "-leading-dash.bin",
        "--exclude=leading-dashes.bin",
        "colon: and space.bin",
        "x: Orvanta.Test.Marker FOUND",
        "ends with FOUND",
        "tab\there.bin",
        "carriage\rreturn.bin",
        "ends in a carriage return\r",
        "new\nline.bin",
        "ends in a line break\n",
        "folder with a\nline break/inside.bin",
        std::string("caf\xE9.bin"),
        std::string("d\xE9j\xE0 vu/inside.bin"),
        "漢字とかな.bin",
        "emoji 😀.bin",
        "right-to-left \u202Enib.exe",
        ".dotfile",
        "back\\slash.bin",
        "percent%41.bin",
        "file:/looks like a URL.bin",
        fortyFoldersDeep(),
        std::string(kHardLinkName),
    };
}

std::vector<std::filesystem::path> writeAwkwardTree(const std::filesystem::path& root, std::string_view contents)
{
    std::vector<std::filesystem::path> written;
    for (const std::string& name : awkwardNames()) {
        const std::filesystem::path path = root / name;
        // Some names contain slashes, so their folders must exist first.
        std::filesystem::create_directories(path.parent_path());
        if (name == kHardLinkName) {
            // link(2) fails if the name already exists, so the tree needs a fresh root.
            if (::link(written.front().c_str(), path.c_str()) != 0)
                throw std::runtime_error("cannot make the hard link " + path.string());
        } else {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
            if (!out)
                throw std::runtime_error("cannot write " + path.string());
        }
        written.push_back(path);
    }
    return written;
}

}  // namespace ov::testing
