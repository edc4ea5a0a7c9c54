// The C library's own entry points. The library serves every request through these,
// never through the exported names, so it never calls itself.
#pragma once

#include <sys/types.h>

#include <cstddef>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_valloc(std::size_t size);
void* __libc_pvalloc(std::size_t size);
void __libc_free(void* pointer);
std::size_t malloc_usable_size(void* pointer) noexcept;
void* __mmap(void* address, std::size_t length, int protection, int flags, int descriptor, off_t offset);
int __munmap(void* address, std::size_t length);
}
