// Writing gathered families in the Prometheus exposition formats, and choosing
// the format and compression from a scrape request's Accept and Accept-Encoding
// headers.
#ifndef TALLOWMARCH_PLATFORM_METRICS_EXPOSITION_H_
#define TALLOWMARCH_PLATFORM_METRICS_EXPOSITION_H_

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/encoding.h"
#include "platform/metrics/metrics.h"

namespace tallowmarch::metrics {

enum class Encoding {
  kText,              // text format 0.0.4
  kProtoDelimited,    // io.prometheus.client.MetricFamily messages, each
                      // varint-length-prefixed
  kProtoText,         // the same messages in protobuf text form, one blank line after
                      // each
  kProtoCompactText,  // the same messages in single-line protobuf text form,
                      // one per line
};

// A chosen exposition format: the encoding and the name-escaping scheme
// announced with it. The registry only admits plain names (letters, digits,
// underscores, colons), which every scheme leaves as they are, so the scheme
// changes the Content-Type and never the body.
struct Format {
  Encoding encoding = Encoding::kText;
  std::string escaping = "underscores";  // "allow-utf-8", "underscores", "dots" or "values"

  // The Content-Type header value, e.g.
  // "text/plain; version=0.0.4; charset=utf-8; escaping=underscores".
  std::string ContentType() const;
};

// Chooses the format from an Accept header value (empty when the request has
// none). Entries are examined by quality, then specificity (concrete type
// before "*", concrete subtype before "*", more parameters before fewer),
// keeping header order among equals; entries with quality 0 or a malformed
// quality are not acceptable and are skipped. The first entry naming a
// supported format decides; with none, text format 0.0.4. The scheme announced
// is "underscores" unless an examined entry (the deciding one or one before it)
// has an "escaping" parameter naming one of the four schemes; the last such one
// wins.
Format NegotiateFormat(std::string_view accept);

// The compression choice and gzip are those of the HTTP layer, shared with its JSON replies.
using http::Compression;
using http::NegotiateCompression;

// A sample value as the text format writes it, and as the protobuf text forms
// write doubles: the shortest digits that read back as the same double, in
// exponent form
// ("9.007199254740992e+15", "1e-05") when the decimal exponent is below -4 or
// at least 6, plain otherwise ("0", "100", "0.25"); "+Inf", "-Inf" and "NaN"
// for the special values.
std::string FormatValue(double v);

// Appends one family to *out in the encoding. A family without samples writes
// nothing. Fails only when the family cannot be encoded; *out is then left as
// it was.
Status WriteFamily(const Family& family, Encoding encoding, std::string* out);

using http::Gzip;

}  // namespace tallowmarch::metrics

#endif  // TALLOWMARCH_PLATFORM_METRICS_EXPOSITION_H_
