// Checks that a main-queue object is used on the main queue, at the top of each of its methods
// (as Chromium's DCHECK_CALLED_ON_VALID_SEQUENCE): OV_CHECK_ON_MAIN_QUEUE() stops the process with
// an assertion message naming the function when it runs on another thread. The check is built
// when ORVANTA_SEQUENCE_CHECKS is defined (the build turns it on with the tests and in debug
// builds) and costs nothing otherwise.
#pragma once

namespace ov::dispatch {

// Stops the process with "Assertion failed: <function> runs off the main queue" unless the caller
// is on the main queue.
void checkOnMainQueue(const char* function);

}  // namespace ov::dispatch

#ifdef ORVANTA_SEQUENCE_CHECKS
#define OV_CHECK_ON_MAIN_QUEUE() ::ov::dispatch::checkOnMainQueue(__PRETTY_FUNCTION__)
#else
#define OV_CHECK_ON_MAIN_QUEUE() static_cast<void>(0)
#endif
