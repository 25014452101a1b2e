#include "server/handlers/icons/icons.h"

#include <optional>
#include <string>
#include <string_view>

#include "platform/http/multipart.h"
#include "platform/image/image.h"
#include "server/db/db.h"
#include "server/handlers/agents/path.h"

namespace tallowmarch::icons {

namespace {

constexpr size_t kMinPathSegments = 4;  // api, agents, {id}, icon

}  // namespace

http::Handler IconUploadHandler(db::DB& db) {
  return [&db](const http::Request& req) -> http::Response {
    std::optional<std::string> id = agents::AgentIdentity(req.path, kMinPathSegments);
    if (!id) return http::ErrorReply(400, "invalid path");

    // A body that is not a well-formed multipart form simply has no file part.
    Result<http::MultipartForm> form =
        http::ParseMultipartForm(req.HeaderValue("Content-Type").value_or(""), req.body);
    const http::MultipartPart* icon = form.ok() ? form.value().FirstFile("icon") : nullptr;
    if (icon == nullptr) return http::ErrorReply(400, "fichier manquant");

    // The declared type is only a hint, but an SVG gets a message that says what to send
    // instead. Case matters: "image/SVG" is decoded like any other file and fails there.
    if (icon->contentType.find("svg") != std::string::npos) {
      return http::ErrorReply(400, "SVG non supporté — utilisez PNG, JPG ou WEBP");
    }

    Result<image::Image> decoded = image::Decode(icon->data.substr(0, kMaxIconBytes));
    if (!decoded.ok()) return http::ErrorReply(400, "image invalide");

    image::Image& img = decoded.value();
    const image::Size fit = image::FitWithin(img.width, img.height, kIconBox);
    if (fit.width != img.width || fit.height != img.height) {
      img = image::Resize(img, fit.width, fit.height);
    }
    Result<std::string> png = image::EncodePNG(img);
    if (!png.ok()) return http::ErrorReply(500, png.error().message());
    if (Status st = db.SaveIcon(*id, png.value(), "image/png"); !st.ok()) {
      return http::ErrorReply(500, st.error().message());
    }
    return http::NoContent();
  };
}

http::Handler IconGetHandler(db::DB& db) {
  return [&db](const http::Request& req) -> http::Response {
    std::optional<std::string> id = agents::AgentIdentity(req.path, kMinPathSegments);
    if (!id) return http::ErrorReply(400, "invalid path");
    Result<std::optional<db::DB::Icon>> icon = db.GetIcon(*id);
    if (!icon.ok() || !icon.value()) return http::ErrorReply(404, "not found");
    http::Response resp;
    resp.status = 200;
    resp.SetHeader("Content-Type", icon.value()->mimeType);
    resp.body = std::move(icon.value()->data);
    return resp;
  };
}

}  // namespace tallowmarch::icons
