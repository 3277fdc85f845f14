// The body of a multipart form post (multipart/form-data): one part per field, each
//   "--<boundary>\r\n"
//   "Content-Disposition: form-data; name=\"<name>\"\r\n\r\n"
//   "<value>\r\n"
// and after the last part the closing line "--<boundary>--\r\n". The boundary is "Boundary-" and a
// new random UUID (OVUtils::generateBoundaryString), so no value can end its part early. The daemon's
// reports and the diagnostics upload build their bodies with it. A plain value type; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ov {

class OVMultipartForm {
public:
    // A form with a new boundary.
    OVMultipartForm();
    // A form with the boundary given (a test's fixed one).
    explicit OVMultipartForm(std::string boundary);

    // Adds a field (a number as its decimal text); the parts are written in the order the fields
    // were added.
    void addField(std::string name, std::string value);

    const std::string& boundary() const { return boundary_; }
    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
    // "multipart/form-data; boundary=<boundary>".
    std::string contentType() const;
    // The body's bytes: the parts and the closing line.
    std::string body() const;

private:
    std::string boundary_;
    std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace ov
