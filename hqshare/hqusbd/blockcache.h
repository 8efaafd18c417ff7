#pragma once
// A few large heap blocks kept for reuse. Bulk transfers of a megabyte and
// more would otherwise take fresh pages from the system for every reply and
// every copy of outgoing data, and fault each page in again; a block handed
// back here goes to the next transfer of about the same size instead.
//
// Blocks are plain malloc() blocks: whoever holds one may also free() it.
// Taken blocks are not cleared.
#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <mutex>

namespace blockcache {

// Smaller blocks come from malloc's own free lists quickly enough.
constexpr size_t kMinBlock = 64 * 1024;
constexpr int kMaxBlocks = 8;
constexpr size_t kMaxBytes = 16 * 1024 * 1024;

struct Cache {
    std::mutex mutex;
    void* blocks[kMaxBlocks] = {};
    size_t sizes[kMaxBlocks] = {};
    int count = 0;
    size_t bytes = 0;
};

inline Cache& cache() {
    static Cache c;
    return c;
}

// A block of at least size bytes, its content undefined.
inline void* take(size_t size) {
    if (size >= kMinBlock) {
        Cache& c = cache();
        std::lock_guard<std::mutex> lock(c.mutex);
        for (int i = c.count - 1; i >= 0; --i) {
            // A block much larger than asked for stays for a larger request.
            if (c.sizes[i] >= size && c.sizes[i] / 4 <= size) {
                void* block = c.blocks[i];
                c.bytes -= c.sizes[i];
                --c.count;
                c.blocks[i] = c.blocks[c.count];
                c.sizes[i] = c.sizes[c.count];
                return block;
            }
        }
    }
    return std::malloc(size ? size : 1);
}

// Hands a block back; it is kept or freed.
inline void give(void* block) {
    if (!block)
        return;
    size_t size = malloc_usable_size(block);
    if (size >= kMinBlock && size <= kMaxBytes) {
        Cache& c = cache();
        std::lock_guard<std::mutex> lock(c.mutex);
        if (c.count < kMaxBlocks && c.bytes + size <= kMaxBytes) {
            c.blocks[c.count] = block;
            c.sizes[c.count] = size;
            ++c.count;
            c.bytes += size;
            return;
        }
    }
    std::free(block);
}

// Frees every kept block.
inline void clear() {
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    for (int i = 0; i < c.count; ++i)
        std::free(c.blocks[i]);
    c.count = 0;
    c.bytes = 0;
}

}  // namespace blockcache
