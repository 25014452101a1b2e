#include "server/handlers/icons/icons.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/multipart.h"
#include "platform/image/codec.h"
#include "platform/image/image.h"
#include "platform/json/json.h"
#include "server/db/db.h"
#include "server/handlers/common/path.h"

namespace tallowmarch::icons {

namespace {

constexpr size_t kMinPathSegments = 4;  // api, agents, {id}, icon

}  // namespace

namespace {

// The checks of the form: the icon's content, or the error reply.
struct Checked {
  std::optional<std::string> id;
  std::string_view data;
  std::optional<http::Response> refusal;
};

Checked checkUpload(const http::Request& req) {
  Checked c;
  c.id = handlers::AgentIdentity(req.path, kMinPathSegments);
  if (!c.id) {
    c.refusal = http::ErrorReply(400, "invalid path");
    return c;
  }
  // A body that is not a well-formed multipart form simply has no file part.
  Result<http::MultipartForm> form =
      http::ParseMultipartForm(req.HeaderValue("Content-Type").value_or(""), req.body);
  const http::MultipartPart* icon = form.ok() ? form.value().FirstFile("icon") : nullptr;
  if (icon == nullptr) {
    c.refusal = http::ErrorReply(400, "fichier manquant");
    return c;
  }
  // The declared type is only a hint, but an SVG gets a message that says what to send
  // instead. Case matters: "image/SVG" is decoded like any other file and fails there.
  if (icon->contentType.find("svg") != std::string::npos) {
    c.refusal = http::ErrorReply(400, "SVG non supporté — utilisez PNG, JPG ou WEBP");
    return c;
  }
  c.data = icon->data.substr(0, kMaxIconBytes);  // a view into req.body
  return c;
}

http::Response storeIcon(db::DB& db, const std::string& id, std::string_view data) {
  // The decoders are a module loaded at the first upload (platform/image/codec.h).
  Result<const image::Codec*> codec = image::LoadCodec();
  if (!codec.ok()) return http::ErrorReply(500, "décodage des images indisponible");
  Result<image::Image> fitted = codec.value()->decodeFitted(data, kIconBox);
  if (!fitted.ok()) return http::ErrorReply(400, "image invalide");
  Result<std::string> png = codec.value()->encodePNG(fitted.value());
  if (!png.ok()) return http::ErrorReply(500, png.error().message());
  if (Status st = db.SaveIcon(id, png.value(), "image/png"); !st.ok()) {
    return http::ErrorReply(500, st.error().message());
  }
  return http::NoContent();
}

}  // namespace

http::Handler IconUploadHandler(db::DB& db) {
  return [&db](const http::Request& req) -> http::Response {
    Checked c = checkUpload(req);
    if (c.refusal) return std::move(*c.refusal);
    return storeIcon(db, *c.id, c.data);
  };
}

http::Handler IconUploadHandler(db::DB& db, http::Poster imageWork) {
  return [&db, imageWork = std::move(imageWork)](const http::Request& req) -> http::Response {
    Checked c = checkUpload(req);
    if (c.refusal) return std::move(*c.refusal);
    // The request outlives the deferred work, so the view into its body stays valid.
    http::Response resp;
    resp.deferred = std::make_shared<const http::Deferred>(http::Deferred{
        imageWork, [&db, id = *c.id, data = c.data] { return storeIcon(db, id, data); }});
    return resp;
  };
}

http::Handler IconGetHandler(db::DB& db) {
  return [&db](const http::Request& req) -> http::Response {
    std::optional<std::string> id = handlers::AgentIdentity(req.path, kMinPathSegments);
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

http::Handler IconListHandler(db::DB& db) {
  return [&db](const http::Request&) -> http::Response {
    Result<std::vector<std::string>> ids = db.IconAgentIDs();
    if (!ids.ok()) return http::ErrorReply(500, ids.error().message());
    json::Writer w;
    w.BeginArray();
    for (const std::string& id : ids.value()) w.String(id);
    w.EndArray();
    return http::JSONReply(w.text());
  };
}

}  // namespace tallowmarch::icons
