/*
 * Collects name and value pairs in the order given and joins them with one boundary string into a
 * request body; contentType() names that same boundary, so both results must come from the same
 * form.
 */
#include "foundation/downloads/OVMultipartForm.h"

#include "foundation/files/OVUtilsFiles.h"

namespace ov {

OVMultipartForm::OVMultipartForm() : boundary_(OVUtilsFiles::generateBoundaryString()) {}

OVMultipartForm::OVMultipartForm(std::string boundary) : boundary_(std::move(boundary)) {}

void OVMultipartForm::addField(std::string name, std::string value)
{
    fields_.emplace_back(std::move(name), std::move(value));
}

std::string OVMultipartForm::contentType() const
{
    return "multipart/form-data; boundary=" + boundary_;
}

std::string OVMultipartForm::body() const
{
    std::string body;
    for (const auto& [name, value] : fields_) {
        body += "--" + boundary_ + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n";
        body += value + "\r\n";
    }
    // With no fields the body is this closing line alone.
    body += "--" + boundary_ + "--\r\n";
    return body;
}

}  // namespace ov
