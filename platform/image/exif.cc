// The orientation tag of an EXIF block, through libexif.
#include <libexif/exif-data.h>

#include <cstring>
#include <string>

#include "platform/image/decode_internal.h"

namespace tallowmarch::image::internal {

int ExifOrientation(const uint8_t* data, size_t size) {
  // libexif wants the block with its "Exif\0\0" header; WEBP's EXIF chunk may start right
  // at the TIFF header.
  std::string framed;
  if (size < 6 || std::memcmp(data, "Exif\0\0", 6) != 0) {
    framed.assign("Exif\0\0", 6);
    framed.append(reinterpret_cast<const char*>(data), size);
    data = reinterpret_cast<const uint8_t*>(framed.data());
    size = framed.size();
  }
  ExifData* ed = exif_data_new();
  if (ed == nullptr) return 1;
  // Read the block as it is: no repairs, no interpretation of maker notes' contents.
  exif_data_unset_option(ed, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_set_option(ed, EXIF_DATA_OPTION_DONT_CHANGE_MAKER_NOTE);
  exif_data_load_data(ed, data, static_cast<unsigned int>(size));
  int orientation = 1;
  ExifEntry* e = exif_content_get_entry(ed->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
  if (e != nullptr && e->format == EXIF_FORMAT_SHORT && e->components >= 1 && e->size >= 2) {
    const int v = exif_get_short(e->data, exif_data_get_byte_order(ed));
    if (v >= 1 && v <= 8) orientation = v;
  }
  exif_data_unref(ed);
  return orientation;
}

}  // namespace tallowmarch::image::internal
