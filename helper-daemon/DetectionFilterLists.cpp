/*
 * Reads the definitions plist into two string lists; the blocking first load and the later reload
 * both end in Lists::apply, which alone decides what a missing key or plist does.
 */
#include "helper-daemon/DetectionFilterLists.h"

#include "foundation/OVUtils.h"
#include "platform/dispatch/Dispatch.h"

namespace ov {

namespace {

std::vector<std::string> stringsOf(const Array& array)
{
    std::vector<std::string> strings;
    // Entries that are not strings are dropped without failing the rest.
    for (const Value& value : array)
        if (const std::string* text = value.asString())
            strings.push_back(*text);
    return strings;
}

}  // namespace

DetectionFilterLists::DetectionFilterLists(OVDefinitionsFile definitions) : definitions_(std::move(definitions)) {}

void DetectionFilterLists::Lists::apply(const std::optional<Dictionary>& definitions)
{
    if (!definitions) {
        trustedIDs.clear();
        return;
    }
    // An array that is present but empty does clear the list.
    if (const Array* ignored = definitions->arrayFor("IgnoredSigs"))
        ignoredSigs = stringsOf(*ignored);
    const Array* trusted = definitions->arrayFor("TrustedDeveloperIDs");
    trustedIDs = trusted ? stringsOf(*trusted) : std::vector<std::string>{};
}

void DetectionFilterLists::loadNow()
{
    lists_->apply(OVUtils::getPlistDefsFile(definitions_));
}

void DetectionFilterLists::update()
{
    // Captures no `this`, only a copy of the definitions file and a weak pointer, so the read may
    // outlast the object.
    auto read = [definitions = definitions_, lists = std::weak_ptr<Lists>(lists_)] {
        std::optional<Dictionary> read = OVUtils::getPlistDefsFile(definitions);
        dispatch::mainQueue().async([lists, read = std::move(read)] {
            if (const auto alive = lists.lock())
                alive->apply(read);
        });
    };
    // Off the main thread the read blocks the caller, yet the swap is still only queued on return.
    if (dispatch::isMainThread())
        dispatch::globalQueue().async(std::move(read));
    else
        read();
}

}  // namespace ov
