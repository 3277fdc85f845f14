// OVPrefsController: the live settings of this process's user in a desktop program (the
// application and the per-user agent): the built-in per-user defaults, overlaid by the forced
// settings and by the user's own stored file, merged by fixed rules. Every change of a top-level
// key is written back, whole, through the delegate, and the settings are then loaded again, so the
// stored file and the live dictionary stay the same. The model also measures the quarantine folder.
//
// Main queue only (checked in debug builds), except configureSettings(), which moves itself there.
// The delegate is called on the main queue; its replies may come on any thread and are handed to
// the main queue. The model never touches the settings files itself.
//
// The user is the process's own (its effective uid's name), which is the console user whenever the
// program runs in the active session; it is never unset, so the model reads and saves its own
// settings on a machine with several users logged in, or none at the console.
#pragma once

#include "foundation/data/OVMutableDictionary.h"
#include "foundation/settings/OVPrefsControllerDelegate.h"
#include "platform/paths/Paths.h"
#include "platform/plist/Value.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ov {

// Posted (no user info) on the main queue at the end of every completed load.
inline constexpr std::string_view kPreferencesLoadedNotification = "Preferences loaded";
// The strings-table key of the text shown while the quarantine folder is measured.
inline constexpr std::string_view kCalculatingSizeKey = "CALCULATING_SIZE";

class OVPrefsController {
public:
    struct Options {
        std::string userName;             // empty: processUserName()
        std::string calculatingSizeText;  // empty: the key kCalculatingSizeKey itself
    };

    // The process's model, made on first use (thread-safe) from Paths::system() with nothing
    // loaded; never destroyed.
    static OVPrefsController& sharedInstance();

    explicit OVPrefsController(Paths paths, Options options = {});
    ~OVPrefsController();
    OVPrefsController(const OVPrefsController&) = delete;
    OVPrefsController& operator=(const OVPrefsController&) = delete;

    // Not owned; set it before the first configureSettings(). It must stay alive while replies can
    // arrive, or be reset to null first (a reply arriving afterwards is still handled).
    void setDelegate(OVPrefsControllerDelegate* delegate) { delegate_ = delegate; }
    OVPrefsControllerDelegate* delegate() const { return delegate_; }

    // Loads (or reloads) the live settings: defaults, then the forced settings, then the user's.
    // The live dictionary is replaced at once by the defaults and completed as the replies arrive;
    // the merge is observed by nobody, so a load never writes. When the load completes, changes are
    // observed again and kPreferencesLoadedNotification is posted. A reply that belongs to an older
    // load than the latest one is dropped. Any thread.
    void configureSettings();

    // The live settings. Each load replaces the object: do not keep the reference across a load.
    OVMutableDictionary& userSettings() { return *userSettings_; }
    // The user whose settings are loaded; empty until the first load has reached the user's file.
    const std::string& currentUser() const { return currentUser_; }
    // Paths::quarantine(), set by every completed load; empty before the first.
    const std::filesystem::path& quarantineFolderURL() const { return quarantineFolderURL_; }

    // Publishes the size of the quarantine folder into quarantineFolderSize(): the calculating text
    // at once, then the allocated size of every regular file below it, measured on a background
    // queue ("??" when any item cannot be examined). A missing folder shows "0 bytes". A newer
    // calculation supersedes an older one, whose result is then dropped.
    void recalculateQuarantineDirSize();
    // Asks the running calculation to stop; it logs "stopped" and publishes nothing.
    void stopCalculatingQuarantineDirSize();
    const std::string& quarantineFolderSize() const { return quarantineFolderSize_; }
    // Called on the main queue with every text published into quarantineFolderSize().
    void setQuarantineFolderSizeHandler(std::function<void(const std::string&)> handler);

    // The 19 built-in per-user defaults for `userName`, in their order. The saved-search entry of
    // SourceListContents is there only when Paths::savedSearchMyDocuments() exists.
    static Dictionary builtInDefaults(std::string_view userName, const Paths& paths);
    // The built-in "Default" entry of ScanSettings.
    static Dictionary builtInDefaultScanSettings();
    // The name of the process's effective user; its uid in decimal when it has no passwd entry.
    static std::string processUserName();

private:
    template <class Work>
    void onMainQueue(Work work);
    void handleForcedSettings(std::uint64_t load, std::optional<Dictionary> forced);
    void handleUserSettings(std::uint64_t load, std::optional<Dictionary> user);
    void mergeUserSettings(const Dictionary& user);
    void settingsChanged();
    void writeBack(std::uint64_t load);
    void handleWriteReply(std::optional<Error> error);
    void publishQuarantineFolderSize(std::string text);

    struct SizeCalculation;

    Paths paths_;
    std::string userName_;
    std::string calculatingSizeText_;
    OVPrefsControllerDelegate* delegate_ = nullptr;

    std::unique_ptr<OVMutableDictionary> userSettings_;
    OVMutableDictionary::Subscription observation_;
    std::optional<Dictionary> forced_;  // the forced settings of the current load
    std::string currentUser_;
    std::filesystem::path quarantineFolderURL_;

    std::uint64_t loadGeneration_ = 0;  // the latest load; replies of other loads are dropped
    bool loaded_ = false;               // the latest load has completed
    bool writeQueued_ = false;          // a write-back waits for the next pass of the main queue
    bool writeInFlight_ = false;        // a write-back has been sent and not answered
    bool changedDuringWrite_ = false;   // a change came while the write was in flight

    std::string quarantineFolderSize_;
    std::function<void(const std::string&)> sizeHandler_;
    std::shared_ptr<SizeCalculation> sizeCalculation_;
    std::uint64_t sizeGeneration_ = 0;

    // Tasks handed to the main queue hold a weak reference, so none runs after the model is gone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace ov
