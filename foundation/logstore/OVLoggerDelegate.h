// Told by OVLogger after each save that had something to write, whether it succeeded or failed.
// Called on the main queue. The logger does not own its delegate: whoever sets it clears it
// (OVLogger::setDelegate(nullptr)) before the delegate goes away.
#pragma once

namespace ov {

class OVLoggerDelegate {
public:
    virtual ~OVLoggerDelegate() = default;
    virtual void loggerDidSaveDB() = 0;
};

}  // namespace ov
