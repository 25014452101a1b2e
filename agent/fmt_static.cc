// The compiled part of {fmt}, built into the agent from the library's own headers: Debian
// ships {fmt} only as a shared library, and the agent links every C++ dependency statically
// so that it maps neither libfmt nor the shared libstdc++ that libfmt would load (their clean
// pages are most of a small agent's resident memory). The server keeps the shared library.
//
// Without FMT_HEADER_ONLY, format-inl.h defines the library's out-of-line functions here as
// ordinary external ones; format.h declares a few templates as instantiated in the library,
// so this file instantiates them.
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {

template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<wchar_t>;
template FMT_API auto decimal_point_impl(locale_ref) -> char;
template FMT_API auto decimal_point_impl(locale_ref) -> wchar_t;

}  // namespace detail
FMT_END_NAMESPACE
