// The engine's file-type rules that make a scan skip images or PDF documents. Each rule gives its
// type CL_TYPE_IGNORED. The scanner writes them into the temporary database's rule file. Class
// operations only; pure, any thread.
#pragma once

#include <string>

namespace ov {

class OVScannerFileTypes {
public:
    OVScannerFileTypes() = delete;

    // Every line ends with "\n".
    static std::string imageFileTypes();
    static std::string pdfFileTypes();
};

}  // namespace ov
