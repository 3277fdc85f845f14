// A signed program for the code-signing tests: writes "ready" on standard output once running,
// then waits until it is killed, so a test can examine it as a running process. With
// "--anonymous-code" it first maps a page of anonymous executable memory, as injected or
// generated code would be.
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--anonymous-code") == 0) {
        if (::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED)
            return 1;
    }
    static const char kReady[] = "ready\n";
    if (::write(STDOUT_FILENO, kReady, sizeof kReady - 1) != static_cast<ssize_t>(sizeof kReady - 1))
        return 1;
    for (;;)
        ::pause();
}
