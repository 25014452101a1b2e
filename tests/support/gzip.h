// Inflates what the server gzipped, for the tests of every module that compresses replies.
#ifndef TALLOWMARCH_TESTS_SUPPORT_GZIP_H_
#define TALLOWMARCH_TESTS_SUPPORT_GZIP_H_

#include <zlib.h>

#include <string>
#include <string_view>

namespace tallowmarch::testsupport {

// The bytes a gzip stream holds, or "<inflate failed>" when it is not one.
inline std::string Gunzip(std::string_view data) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return "<inflateInit failed>";
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<inflate failed>";
}

}  // namespace tallowmarch::testsupport

#endif  // TALLOWMARCH_TESTS_SUPPORT_GZIP_H_
