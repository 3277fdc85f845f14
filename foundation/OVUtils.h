// OVUtils: the shared foundation's utility class, the one name callers use. It is a thin facade:
// each concern declares its operations in its own class, header and target, and OVUtils inherits
// them all, so `OVUtils::settingsForGlobals()`, `OVUtils::sharedInstance().pathClasses()` and
// `OVUtils::kReachable` name what they always named. Code inside foundation/ uses the concern's
// own class (`OVUtilsSettings::...`) and never this header, so no concern depends on another it
// does not use.
//
//   foundation/system/OVUtilsSystem.h            system and machine facts, tilde expansion
//   foundation/settings/OVUtilsSettings.h        the settings store
//   foundation/exclusions/OVUtilsExclusions.h    exclusions, path classes and volume scan IDs
//   foundation/files/OVUtilsFiles.h              files, attributes, volumes, dates, reachability
//   foundation/downloads/OVUtilsDefinitions.h    the definitions file, profiles, notifications
//   foundation/codesigning/OVUtilsCodeSigning.h  code-signing checks
//
// Every operation may be called from any thread; none keeps state between calls, none throws, and
// a fact that cannot be read is answered with nullopt.
#pragma once

#include "foundation/codesigning/OVUtilsCodeSigning.h"
#include "foundation/downloads/OVUtilsDefinitions.h"
#include "foundation/exclusions/OVUtilsExclusions.h"
#include "foundation/files/OVUtilsFiles.h"
#include "foundation/settings/OVUtilsSettings.h"
#include "foundation/system/OVUtilsSystem.h"

namespace ov {

class OVUtils : public OVUtilsSystem,
                public OVUtilsDefinitions,
                public OVUtilsExclusions,
                public OVUtilsFiles,
                public OVUtilsSettings,
                public OVUtilsCodeSigning {
public:
    // The process's one instance, made on first use (thread-safe) from Paths::system(); its system
    // facts are those of OVUtilsSystem::sharedInstance(), read once.
    static OVUtils& sharedInstance()
    {
        static OVUtils instance(OVUtilsSystem::sharedInstance());
        return instance;
    }

    // An instance reading its facts through `paths`; the shared instance's are Paths::system()'s.
    explicit OVUtils(const Paths& paths) : OVUtilsSystem(paths) {}
    OVUtils(const OVUtils&) = delete;
    OVUtils& operator=(const OVUtils&) = delete;

private:
    explicit OVUtils(const OVUtilsSystem& facts) : OVUtilsSystem(facts) {}
};

}  // namespace ov
