// A handle to a main-queue object that cannot outlive it: tasks queued for the main queue capture
// a WeakHandle instead of a raw `this`, and get() answers null once the object is gone. The object
// keeps a WeakHandleFactory as its last member (so it is torn down first) and is destroyed on the
// main queue; a handle is therefore only dereferenced there. Copyable; any thread may hold one.
#pragma once

#include "platform/dispatch/SequenceCheck.h"

#include <memory>

namespace ov::dispatch {

template <class T>
class WeakHandle {
public:
    WeakHandle() = default;

    // The object, or null once it is gone. Main queue only.
    T* get() const
    {
        OV_CHECK_ON_MAIN_QUEUE();
        return alive_.expired() ? nullptr : object_;
    }

private:
    template <class>
    friend class WeakHandleFactory;
    WeakHandle(std::weak_ptr<void> alive, T* object) : alive_(std::move(alive)), object_(object) {}

    std::weak_ptr<void> alive_;
    T* object_ = nullptr;
};

template <class T>
class WeakHandleFactory {
public:
    explicit WeakHandleFactory(T* object) : object_(object) {}
    WeakHandleFactory(const WeakHandleFactory&) = delete;
    WeakHandleFactory& operator=(const WeakHandleFactory&) = delete;

    WeakHandle<T> handle() const { return WeakHandle<T>(alive_, object_); }

private:
    T* object_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace ov::dispatch
