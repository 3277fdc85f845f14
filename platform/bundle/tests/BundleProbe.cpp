// A program built with ov_add_executable for the info-list tests: writes its own info list as XML
// to standard output, closes it, and stays alive until its standard input is closed, so the test
// can read the list of the running process from /proc/<pid>/exe.
#include "platform/bundle/InfoList.h"
#include "platform/plist/PropertyList.h"

#include <unistd.h>

int main()
{
    auto xml = ov::serializePropertyList(ov::mainInfoList(), ov::PropertyListFormat::Xml);
    if (!xml)
        return 1;
    std::size_t done = 0;
    while (done < xml->size()) {
        ssize_t n = ::write(STDOUT_FILENO, xml->data() + done, xml->size() - done);
        if (n <= 0)
            return 1;
        done += static_cast<std::size_t>(n);
    }
    ::close(STDOUT_FILENO);
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
}
