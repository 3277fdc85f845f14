/*
 * Turns two fixed rule tables, one for images and one for PDF documents, into text with one rule
 * per line. Both public functions hand their table to the same join step, so the order and layout
 * of the rules come straight from the tables.
 */
#include "scanning/OVScannerFileTypes.h"

#include <array>
#include <string_view>

namespace ov {

namespace {

// Fields: magic kind (0 fixed bytes at an offset, 1 body pattern), offset, hex bytes, type name,
// required type, resulting type, and optionally the lowest and highest engine functionality level.
constexpr std::array<std::string_view, 7> kImageRules = {
    "0:0:0000000c6a5020200d0a870a:JPEG2000:CL_TYPE_ANY:CL_TYPE_IGNORED",
    "0:0:424d:BMP:CL_TYPE_ANY:CL_TYPE_IGNORED",
    "0:0:474946:GIF:CL_TYPE_ANY:CL_TYPE_IGNORED",
    "0:0:89504e47:PNG:CL_TYPE_ANY:CL_TYPE_IGNORED",
    "0:0:ffd8ff:JPEG:CL_TYPE_ANY:CL_TYPE_IGNORED",
    "0:0:49492a00:TIFF Little Endian:CL_TYPE_ANY:CL_TYPE_IGNORED:81",
    "0:0:4d4d:TIFF Big Endian:CL_TYPE_ANY:CL_TYPE_IGNORED:81",
};

// The level ranges keep the groups apart: 30:53, then 54:54, then 55 with no upper end. Level 54
// thus selects just the three rules that end in 54:54.
constexpr std::array<std::string_view, 9> kPdfRules = {
    "0:0:255044462d:PDF document:CL_TYPE_ANY:CL_TYPE_IGNORED:30:53",
    "1:*:255044462d??2e*737461727478726566*2525454f46:PDF:CL_TYPE_ANY:CL_TYPE_IGNORED:54:54",
    "1:*:257064662d??2e*737461727478726566*2525454f46:PDF:CL_TYPE_ANY:CL_TYPE_IGNORED:54:54",
    "1:*:257064662d??2e:PDF:CL_TYPE_ANY:CL_TYPE_IGNORED:30:53",
    "1:0:255044462d*737461727478726566*2525454f46:PDF document:CL_TYPE_ANY:CL_TYPE_IGNORED:54:54",
    "0:0:255044462d:PDF document:CL_TYPE_ANY:CL_TYPE_IGNORED:55",
    "1:*:255044462d??2e:PDF:CL_TYPE_ANY:CL_TYPE_IGNORED:55",
    "1:*:257064662d??2e:PDF:CL_TYPE_ANY:CL_TYPE_IGNORED:55",
    "1:*:255044462d??2e:PDF:CL_TYPE_ANY:CL_TYPE_IGNORED:30:53",
};

// The array size is a template parameter, so tables of different length share this code. The last
// rule gets its line feed too, so another block can be appended directly.
template <std::size_t N>
std::string joinLines(const std::array<std::string_view, N>& rules)
{
    std::string text;
    for (const std::string_view rule : rules) {
        text += rule;
        text += '\n';
    }
    return text;
}

}  // namespace

std::string OVScannerFileTypes::imageFileTypes()
{
    return joinLines(kImageRules);
}

std::string OVScannerFileTypes::pdfFileTypes()
{
    return joinLines(kPdfRules);
}

}  // namespace ov
