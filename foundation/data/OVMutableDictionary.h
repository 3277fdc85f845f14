// OVMutableDictionary: a dictionary of settings that tells its observers about every change of a
// top-level key. It is the settings model's live dictionary (OVPrefsController); the model owns it,
// and readers borrow it. Main queue only (checked in debug builds); it takes no lock.
//
// Only top-level sets and removes are announced: a change made inside a nested dictionary or array
// is not seen until its top-level key is set again. A set is announced even when the new value
// equals the old one, since it is a request to store that value.
#pragma once

#include "platform/plist/Value.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

class OVMutableDictionary {
public:
    // One change, announced after it was made. A value that was absent (before) or was removed
    // (after) is null.
    struct Change {
        std::string_view key;
        const Value* oldValue;
        const Value* newValue;
    };
    using Observer = std::function<void(const Change&)>;

    // Keeps one observer registered; destroying it (or reset()) unsubscribes. Move-only. It may be
    // destroyed inside its own observer call, and may outlive the dictionary.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&& other) noexcept;
        Subscription& operator=(Subscription&& other) noexcept;
        ~Subscription();

        void reset();
        bool isActive() const;

    private:
        friend class OVMutableDictionary;
        struct Observers;
        Subscription(std::weak_ptr<Observers> observers, std::uint64_t id);

        std::weak_ptr<Observers> observers_;
        std::uint64_t id_ = 0;
    };

    OVMutableDictionary();
    // A wrapper holding the entries of `entries`, in their order.
    explicit OVMutableDictionary(const Dictionary& entries);
    ~OVMutableDictionary();
    OVMutableDictionary(const OVMutableDictionary&) = delete;
    OVMutableDictionary& operator=(const OVMutableDictionary&) = delete;

    // Sets the entry and announces it. A null value removes the key instead (a null cannot be stored).
    void setObject(Value value, std::string key);
    // Removes the entry and announces it; a key that is absent is still announced.
    void removeObject(std::string_view key);

    std::size_t count() const { return dictionary_.size(); }
    const Value* objectForKey(std::string_view key) const { return dictionary_.find(key); }
    // The inner dictionary. copy() is a plain dictionary with the same entries.
    const Dictionary& dictionary() const { return dictionary_; }
    Dictionary copy() const { return dictionary_; }

    // Registers `observer` for every change from now on. Observers run in the order registered; one
    // registered during an announcement is first called for the next change.
    [[nodiscard]] Subscription observe(Observer observer);

private:
    void announce(std::string_view key, const Value* oldValue, const Value* newValue);

    Dictionary dictionary_;
    std::shared_ptr<Subscription::Observers> observers_;
};

}  // namespace ov
