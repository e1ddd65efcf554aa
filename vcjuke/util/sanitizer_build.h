// Whether this is a build under a sanitizer (CMake's HW_SANITIZER, for
// checking runs only): kSanitizedBuild is true under AddressSanitizer or
// ThreadSanitizer (clang's __has_feature or gcc's __SANITIZE_*__). What such
// a build changes is said where it changes it.
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VCJUKE_SANITIZED_BUILD 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VCJUKE_SANITIZED_BUILD 1
#endif

namespace vcjuke {

#ifdef VCJUKE_SANITIZED_BUILD
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif

}  // namespace vcjuke
