// What a file downloader reports while it works. Called on the downloading thread, between the
// transfer's steps; an implementation hands the report on to its own queue as it needs.
#pragma once

#include <string_view>

namespace ov {

class OVFileDownloaderDelegate {
public:
    virtual ~OVFileDownloaderDelegate() = default;

    // `percentDone` runs from 0 to 100 for the current file; `message` is its display file name.
    virtual void updateProgressWithPercentDone(double percentDone, std::string_view message) = 0;
};

}  // namespace ov
