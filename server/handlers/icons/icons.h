// The agent icon endpoints on /api/agents/{id}/icon: upload (POST, a multipart form with
// a file part "icon") and fetch (GET).
//
// Both handlers are synchronous and meant for the blocking pool: they decode and resample
// the image, and call the database. They keep no state beyond the storage handle, so any
// number may run at once. They log nothing.
#ifndef TALLOWMARCH_SERVER_HANDLERS_ICONS_ICONS_H_
#define TALLOWMARCH_SERVER_HANDLERS_ICONS_ICONS_H_

#include <cstddef>

#include "platform/http/http.h"

namespace tallowmarch::db {
class DB;
}

namespace tallowmarch::icons {

// At most this much of the uploaded file's content reaches the image decoder; a file
// whose image data runs past it is refused as cut off.
inline constexpr size_t kMaxIconBytes = 2097152;
// Stored icons fit within this many pixels on either side.
inline constexpr int kIconBox = 128;

// Decodes the file part named "icon" (PNG, JPEG, GIF, BMP, TIFF or WEBP, recognised from
// the content), fits it within 128 x 128 keeping its aspect ratio (never enlarging), and
// stores it as PNG for the agent named by the path's third segment, creating a placeholder
// agent row when there is none; 204 on success. Errors: 400 "invalid path" (fewer than 4
// path segments), 400 "fichier manquant" (no file part "icon", or no multipart body), 400
// "SVG non supporté — utilisez PNG, JPG ou WEBP" (the part's declared type contains "svg"),
// 400 "image invalide" (undecodable, damaged, cut off or too large), 500 with the error's
// text when encoding or storing fails. A failed upload leaves the earlier icon in place.
// db must outlive the handler. This form does all the work in the handler's own call.
http::Handler IconUploadHandler(db::DB& db);

// The same upload handler, except that the decoding, resampling and storing run through
// imageWork (a small executor of their own): the handler checks the form and replies with
// that work deferred (http::Deferred), so a burst of uploads queues there instead of
// occupying the threads that serve the other requests.
http::Handler IconUploadHandler(db::DB& db, http::Poster imageWork);

// 200 with the stored icon's bytes and its stored media type as Content-Type. Errors: 400
// "invalid path" (fewer than 4 path segments), 404 "not found" (no icon, or any storage
// error). db must outlive the handler.
http::Handler IconGetHandler(db::DB& db);

// The handler of "/api/icons", any method: 200 with a JSON array of the identities of the
// agents that have an icon, in byte order (an empty array when none has one), so that a
// dashboard asks only for icons that exist. 500 with the error's text when the read fails.
// db must outlive the handler.
http::Handler IconListHandler(db::DB& db);

}  // namespace tallowmarch::icons

#endif  // TALLOWMARCH_SERVER_HANDLERS_ICONS_ICONS_H_
