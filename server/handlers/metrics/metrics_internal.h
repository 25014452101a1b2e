// Pieces of the history endpoint that tests reach directly.
#ifndef TALLOWMARCH_SERVER_HANDLERS_METRICS_METRICS_INTERNAL_H_
#define TALLOWMARCH_SERVER_HANDLERS_METRICS_METRICS_INTERNAL_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/http/http.h"
#include "server/db/db.h"

namespace tallowmarch::history {

// An optional "+" or "-" followed by one or more decimal digits, nothing else, whose value
// fits in a signed 64-bit integer; nullopt otherwise.
std::optional<int64_t> parseInt64(std::string_view text);

// Writes v into [first, last) as the text json::AppendFloat appends for it, when v is 0 or
// its magnitude is at least 1e-6 and below 2^53, and returns the end of that text; returns
// nullptr, with the range's contents unspecified, for any other v or when the range is too
// short.
char* WriteRealFast(char* first, char* last, double v);

}  // namespace tallowmarch::history

#endif  // TALLOWMARCH_SERVER_HANDLERS_METRICS_METRICS_INTERNAL_H_
