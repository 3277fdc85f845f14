// What the definitions updater tells its owner (the helper daemon) and asks of it. Called on the
// thread that runs the update; an implementation hands the news on to its own queue as it needs.
#pragma once

#include <string>
#include <string_view>

namespace ov {

class OVDefsUpdaterDelegate {
public:
    virtual ~OVDefsUpdaterDelegate() = default;

    // Once at the end of a run that reached a mirror or opened its container, before the reply:
    // 0 nothing installed or not everything, 1 updated, 2 failed or stopped.
    virtual void defsUpdateFinishedWithResult(unsigned result) = 0;
    // On every progress report of the run: the overall percent and the step's message.
    virtual void updateProgressForDefsUpdateWithPercentDone(double percentDone, std::string_view message) = 0;
    // The offline container's password. Never logged by the updater.
    virtual std::string archivePassword() = 0;
};

}  // namespace ov
