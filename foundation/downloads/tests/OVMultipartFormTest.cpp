/*
 * Pins the exact bytes of a multipart form body, where each field becomes a part in insertion
 * order, and checks that default-built forms do not share a boundary.
 */
#include "foundation/downloads/OVMultipartForm.h"

#include <gtest/gtest.h>

namespace ov {
namespace {

TEST(OVMultipartFormTest, PartsInTheirOrderAndTheClosingLine)
{
    OVMultipartForm form("Boundary-X");
    form.addField("detection", "Orvanta.Test.Marker");
    form.addField("timestamp", "1700000000");
    // An empty value still yields a whole part: its header, the blank line, then an empty line
    // where the value would stand.
    form.addField("empty", "");
    EXPECT_EQ(form.contentType(), "multipart/form-data; boundary=Boundary-X");
    EXPECT_EQ(form.body(),
              "--Boundary-X\r\nContent-Disposition: form-data; name=\"detection\"\r\n\r\nOrvanta.Test.Marker\r\n"
              "--Boundary-X\r\nContent-Disposition: form-data; name=\"timestamp\"\r\n\r\n1700000000\r\n"
              "--Boundary-X\r\nContent-Disposition: form-data; name=\"empty\"\r\n\r\n\r\n"
              "--Boundary-X--\r\n");
    EXPECT_EQ(OVMultipartForm("B").body(), "--B--\r\n") << "a form without fields is its closing line";

    // Every form has a boundary of its own.
    const OVMultipartForm first;
    const OVMultipartForm second;
    EXPECT_TRUE(first.boundary().starts_with("Boundary-"));
    // "Boundary-" takes 9 of the 45 characters, which leaves 36 that can differ from form to form.
    EXPECT_EQ(first.boundary().size(), 45u);
    EXPECT_NE(first.boundary(), second.boundary());
}

}  // namespace
}  // namespace ov
