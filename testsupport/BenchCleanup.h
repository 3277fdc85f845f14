// The clean-up of a benchmark program: the folders it makes and the process groups it starts are
// removed and ended when the program ends, however it ends (return from main, exit() on a failure,
// a crash, a signal, SIGKILL). A guardian process forked at the start of main holds the list; when
// the program's end of their socket closes, which the kernel does even on SIGKILL, it kills the
// groups that still run and removes the folders. The program still ends what it can itself, in
// order; the guardian is the net below it.
//
// Threads: start() first thing in main, while the process has one thread (it forks); the rest from
// any thread. Without start() (a test program using the same fixtures) registering does nothing.
// The guardian never follows a symbolic link and removes a folder only while it is the very folder
// registered (same device and inode), so a name reused after the program removed it is left alone;
// it signals a group only while its leader is alive (watched through a pidfd), so a reused pid is
// never hit.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>

namespace ov::testing {

class BenchCleanup {
public:
    // Forks the guardian. Aborts when the process already has more than one thread.
    static void start();
    // Registers `folder` (it must exist) for removal with everything in it at the end.
    static void removeAtEnd(const std::filesystem::path& folder);
    // Registers the process group led by `pid`, a child of this program that it has not reaped yet,
    // for SIGKILL at the end (a stopped group is killed too).
    static void killAtEnd(pid_t pid);
    // Registers, the same way, every process group that a process below `ancestor` (a child of
    // this program) leads now: the groups a daemon starts for its own children, which outlive the
    // daemon when it is killed. Returns how many it registered.
    static std::size_t killDescendantGroupsAtEnd(pid_t ancestor);
    // Ends the guardian's watch now and waits until it has done its work: called by main before it
    // returns (and from exit()), so that the program ends only once everything is gone.
    static void finish();
};

}  // namespace ov::testing
