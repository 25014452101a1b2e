// Test helpers: read the exposition formats back into Family values,
// independently of the writers, so tests can compare what every format carries.
#ifndef TALLOWMARCH_PLATFORM_METRICS_TESTING_READ_EXPOSITION_H_
#define TALLOWMARCH_PLATFORM_METRICS_TESTING_READ_EXPOSITION_H_

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/text_format.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/text.h"
#include "platform/http/http.h"
#include "platform/metrics/metrics.h"
#include "platform/metrics/metrics.pb.h"
#include "tests/support/gzip.h"

namespace tallowmarch::metrics::testing {

namespace pb = ::io::prometheus::client;

inline std::optional<std::string> Header(const http::Response& r, std::string_view name) {
  for (const http::Header& h : r.headers) {
    if (text::EqualFoldASCII(h.name, name)) return h.value;
  }
  return std::nullopt;
}

inline http::Request MakeRequest(std::vector<http::Header> headers = {}) {
  http::Request r;
  r.method = "GET";
  r.target = "/metrics";
  r.path = "/metrics";
  r.headers = std::move(headers);
  return r;
}

using testsupport::Gunzip;

inline std::string unescapeText(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      ++i;
      out += s[i] == 'n' ? '\n' : s[i];
    } else {
      out += s[i];
    }
  }
  return out;
}

inline MetricType typeFromText(std::string_view t) {
  if (t == "counter") return MetricType::kCounter;
  if (t == "gauge") return MetricType::kGauge;
  return MetricType::kUntyped;
}

// Reads the text format 0.0.4 as this server writes it: HELP, TYPE, then the
// samples.
inline std::vector<Family> ParseText(std::string_view body) {
  std::vector<Family> out;
  while (!body.empty()) {
    size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    body.remove_prefix(nl == std::string_view::npos ? body.size() : nl + 1);
    if (line.starts_with("# HELP ")) {
      line.remove_prefix(7);
      size_t sp = line.find(' ');
      out.push_back(Family{std::string(line.substr(0, sp)),
                           unescapeText(line.substr(sp + 1)),
                           MetricType::kUntyped,
                           {}});
    } else if (line.starts_with("# TYPE ")) {
      line.remove_prefix(7);
      size_t sp = line.find(' ');
      std::string name(line.substr(0, sp));
      if (out.empty() || out.back().name != name) out.push_back(Family{name, "", {}, {}});
      out.back().type = typeFromText(line.substr(sp + 1));
    } else if (!line.empty() && !out.empty()) {
      Sample s;
      size_t i = line.find_first_of("{ ");
      if (line[i] == '{') {
        ++i;
        while (line[i] != '}') {
          size_t eq = line.find('=', i);
          LabelPair l;
          l.name = std::string(line.substr(i, eq - i));
          i = eq + 2;  // past ="
          std::string raw;
          while (line[i] != '"') {
            if (line[i] == '\\') raw += line[i++];
            raw += line[i++];
          }
          l.value = unescapeText(raw);
          s.labels.push_back(std::move(l));
          ++i;  // past the closing quote
          if (line[i] == ',') ++i;
        }
        ++i;  // past }
      }
      s.value = std::strtod(std::string(line.substr(i + 1)).c_str(), nullptr);
      out.back().samples.push_back(std::move(s));
    }
  }
  return out;
}

inline Family FromProto(const pb::MetricFamily& m) {
  Family f;
  f.name = m.name();
  f.help = m.help();
  f.type = m.type() == pb::COUNTER ? MetricType::kCounter
           : m.type() == pb::GAUGE ? MetricType::kGauge
                                   : MetricType::kUntyped;
  for (const pb::Metric& metric : m.metric()) {
    Sample s;
    for (const pb::LabelPair& l : metric.label()) s.labels.push_back({l.name(), l.value()});
    s.value = metric.has_counter() ? metric.counter().value()
              : metric.has_gauge() ? metric.gauge().value()
                                   : metric.untyped().value();
    f.samples.push_back(std::move(s));
  }
  return f;
}

// Reads varint-length-prefixed MetricFamily messages; nullopt when the bytes
// don't parse.
inline std::optional<std::vector<Family>> ParseDelimited(std::string_view body) {
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(body.data()),
                                            static_cast<int>(body.size()));
  std::vector<Family> out;
  uint32_t size = 0;
  while (in.ReadVarint32(&size)) {
    auto limit = in.PushLimit(static_cast<int>(size));
    pb::MetricFamily m;
    if (!m.ParseFromCodedStream(&in) || !in.ConsumedEntireMessage()) return std::nullopt;
    in.PopLimit(limit);
    out.push_back(FromProto(m));
  }
  if (in.CurrentPosition() != static_cast<int>(body.size())) return std::nullopt;
  return out;
}

// Reads protobuf text messages separated by `separator` (a blank line or a
// newline).
inline std::optional<std::vector<Family>> ParseProtoText(std::string_view body,
                                                         std::string_view separator) {
  std::vector<Family> out;
  while (!body.empty()) {
    size_t end = body.find(separator);
    if (end == std::string_view::npos) return std::nullopt;  // every message ends with one
    pb::MetricFamily m;
    if (!google::protobuf::TextFormat::ParseFromString(std::string(body.substr(0, end)), &m)) {
      return std::nullopt;
    }
    out.push_back(FromProto(m));
    body.remove_prefix(end + separator.size());
  }
  return out;
}

// Exact equality, NaN equal to NaN and the sign of zero significant.
inline bool SameValue(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

inline std::string Describe(const std::vector<Family>& fams) {
  std::string out;
  for (const Family& f : fams) {
    out += f.name + " [" + f.help + "] type " + std::to_string(static_cast<int>(f.type)) + "\n";
    for (const Sample& s : f.samples) {
      out += "  {";
      for (const LabelPair& l : s.labels) out += l.name + "=" + l.value + ";";
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.17g", s.value);
      out += std::string("} ") + buf + "\n";
    }
  }
  return out;
}

inline bool SameFamilies(const std::vector<Family>& a, const std::vector<Family>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].help != b[i].help || a[i].type != b[i].type ||
        a[i].samples.size() != b[i].samples.size()) {
      return false;
    }
    for (size_t k = 0; k < a[i].samples.size(); ++k) {
      const Sample& x = a[i].samples[k];
      const Sample& y = b[i].samples[k];
      if (!SameValue(x.value, y.value) || x.labels.size() != y.labels.size()) return false;
      for (size_t j = 0; j < x.labels.size(); ++j) {
        if (x.labels[j].name != y.labels[j].name || x.labels[j].value != y.labels[j].value) {
          return false;
        }
      }
    }
  }
  return true;
}

}  // namespace tallowmarch::metrics::testing

#endif  // TALLOWMARCH_PLATFORM_METRICS_TESTING_READ_EXPOSITION_H_
