#pragma once

// ZORV_THREAD_SANITIZER() is 1 in a unit compiled with ThreadSanitizer. g++
// says so with __SANITIZE_THREAD__, clang only through __has_feature. A
// function-like macro, so that a unit that tests it without this header fails
// to compile instead of reading 0.

#if defined(__SANITIZE_THREAD__)
#define ZORV_THREAD_SANITIZER() 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZORV_THREAD_SANITIZER() 1
#endif
#endif

#if !defined(ZORV_THREAD_SANITIZER)
#define ZORV_THREAD_SANITIZER() 0
#endif
