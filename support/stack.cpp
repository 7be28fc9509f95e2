// stack.cpp - the high-water mark of a thread's stack.
#include "support/stack.h"

#include <pthread.h>
#include <stdint.h>
#include <sys/mman.h>

size_t stack_used(size_t* size) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    void* addr = nullptr;
    size_t len = 0;
    int rc = pthread_attr_getstack(&attr, &addr, &len);
    pthread_attr_destroy(&attr);
    if (rc != 0 || addr == nullptr) return 0;
    if (size != nullptr) *size = len;
    // The stack grows down: its untouched part is the zero bytes at the
    // bottom.
    const volatile unsigned char* p = static_cast<const unsigned char*>(addr);
    const volatile unsigned char* top = p + len;
    while (p < top && *p == 0) ++p;
    return static_cast<size_t>(top - p);
}

// noinline: the frame whose address bounds the release must be this one,
// below every live frame of the caller.
__attribute__((noinline)) void stack_release_below() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* addr = nullptr;
    size_t len = 0;
    int rc = pthread_attr_getstack(&attr, &addr, &len);
    pthread_attr_destroy(&attr);
    if (rc != 0 || addr == nullptr) return;
    const uintptr_t page = 4096;
    uintptr_t bottom = reinterpret_cast<uintptr_t>(addr);
    uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (here < bottom + 3 * page || here > bottom + len) return;
    // Two pages below this frame stay: its locals and the madvise call's
    // own return address live there while the call runs.
    uintptr_t lo = (bottom + page - 1) & ~(page - 1);
    uintptr_t hi = (here - 2 * page) & ~(page - 1);
    if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
}
