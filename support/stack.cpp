// stack.cpp - the high-water mark of a thread's stack.
#include "support/stack.h"

#include <pthread.h>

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
