// What a build under a sanitizer (CMake's HW_SANITIZER, for checking runs
// only) changes in the program, and the hints ThreadSanitizer needs where it
// cannot see an ordering the kernel gives.
//
// kSanitizedBuild is true under AddressSanitizer or ThreadSanitizer (clang's
// __has_feature or gcc's __SANITIZE_*__). The hand-off hints do nothing in
// any other build. Thread-safe.
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VCJUKE_SANITIZED_BUILD 1
#endif
#if __has_feature(thread_sanitizer)
#define VCJUKE_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VCJUKE_SANITIZED_BUILD 1
#endif
#if defined(__SANITIZE_THREAD__)
#define VCJUKE_THREAD_SANITIZER 1
#endif

#ifdef VCJUKE_THREAD_SANITIZER
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace vcjuke {

#ifdef VCJUKE_SANITIZED_BUILD
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif

// A thread hands `object` to another through the kernel (an epoll set
// re-armed with EPOLL_CTL_MOD, which ThreadSanitizer does not take for the
// ordering it is): HandOff before the call that hands it over, TakeOver
// once the other thread got it.
inline void HandOff([[maybe_unused]] void* object) {
#ifdef VCJUKE_THREAD_SANITIZER
    __tsan_release(object);
#endif
}
inline void TakeOver([[maybe_unused]] void* object) {
#ifdef VCJUKE_THREAD_SANITIZER
    __tsan_acquire(object);
#endif
}

}  // namespace vcjuke
