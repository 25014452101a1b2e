// Building multipart/form-data bodies in tests (icon uploads, the multipart parser).
#ifndef TALLOWMARCH_TESTS_SUPPORT_FORM_BODY_H_
#define TALLOWMARCH_TESTS_SUPPORT_FORM_BODY_H_

#include <optional>
#include <string>
#include <vector>

namespace tallowmarch::testsupport {

// One part of a form: a file part when filename is set.
struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::string> filename;
  std::optional<std::string> contentType;
};

// The body of a form holding parts, delimited by boundary.
inline std::string FormBody(const std::vector<FormPart>& parts, const std::string& boundary) {
  std::string body;
  for (const FormPart& p : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) body += "; filename=\"" + *p.filename + "\"";
    body += "\r\n";
    if (p.contentType) body += "Content-Type: " + *p.contentType + "\r\n";
    body += "\r\n" + p.data + "\r\n";
  }
  return body + "--" + boundary + "--\r\n";
}

}  // namespace tallowmarch::testsupport

#endif  // TALLOWMARCH_TESTS_SUPPORT_FORM_BODY_H_
