// vkmalloc.cpp: the time-stamp client's allocator. Every block carries one
// guard byte behind the requested size (0xFA after bytes, 'X' after
// characters). A failed allocation sets the sticky low-memory flag. With
// tracking switched on, each block is remembered with where it was
// allocated, and freeing it checks the guard: an overrun is reported, and a
// pointer the allocator never handed out is reported and not freed.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "vkm_crypto.h"
#include "vkm_internal.h"

namespace {

struct VkmUtilAllocNode {
  unsigned char* block;
  int kind;
  size_t size;
  size_t count;
  const char* file;
  int line;
  VkmUtilAllocNode* next;
};

bool g_tracking = false;
VkmUtilAllocNode* g_nodes = nullptr;  // newest first
size_t g_nodeCount = 0;
std::mutex g_nodesLock;

const char* BaseName(const char* file) {
  const char* slash = file != nullptr ? std::strrchr(file, '/') : nullptr;
  return slash != nullptr ? slash + 1 : (file != nullptr ? file : "?");
}

size_t GuardIndex(int kind, size_t size, size_t count) {
  return kind == 1 ? count : size;
}
unsigned char GuardByte(int kind) {
  return kind == 1 ? 'X' : 0xFA;
}

}  // namespace

void* VkmUtilAlloc(int kind, size_t size, size_t count, int line, const char* file) {
  if (VkmUtilLowMemory) {
    VKM_TRACE_ERR(
        "VkmUtil: a new request for memory was not executed because a low-memory situation occurred "
        "before; this is reset with the next call of the manifest interface\n");
    return nullptr;
  }
  const size_t n = GuardIndex(kind, size, count);
  unsigned char* p = static_cast<unsigned char*>(std::malloc(n + 1));
  if (p == nullptr) {
    VKM_TRACE_ERR(kind == 1 ? "Dynamic allocation of %d characters failed" : "Dynamic allocation of %d bytes failed",
                  (int)n);
    VkmUtilLowMemory = 1;
    return nullptr;
  }
  p[n] = GuardByte(kind);
  if (g_tracking) {
    auto* node = static_cast<VkmUtilAllocNode*>(std::malloc(sizeof(VkmUtilAllocNode)));
    if (node == nullptr) {
      VkmUtilTrace(0, nullptr, __FILE__, __LINE__, "Memory management structure cannot be allocated");
      VkmUtilLowMemory = 1;
      return p;
    }
    *node = VkmUtilAllocNode{p, kind, size, count, file, line, nullptr};
    std::lock_guard<std::mutex> lock(g_nodesLock);
    node->next = g_nodes;
    g_nodes = node;
    ++g_nodeCount;
  }
  return p;
}

void VkmUtilFree(void* block, int line, const char* file) {
  if (!g_tracking) {
    std::free(block);
    return;
  }
  if (block == nullptr) {
    VkmUtilTrace(0, nullptr, file, line, "Attempt to free NULL pointer");
    return;
  }
  VkmUtilAllocNode* node = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_nodesLock);
    for (VkmUtilAllocNode** link = &g_nodes; *link != nullptr; link = &(*link)->next) {
      if ((*link)->block == block) {
        node = *link;
        *link = node->next;
        --g_nodeCount;
        break;
      }
    }
  }
  if (node == nullptr) {
    // Not ours (or freed before): freeing it could corrupt the heap.
    VkmUtilTrace(0, nullptr, file, line, "Free for unallocated memory from %s %d\n", BaseName(file), line);
    return;
  }
  if (node->block[GuardIndex(node->kind, node->size, node->count)] != GuardByte(node->kind)) {
    VkmUtilTrace(0, nullptr, file, line, "Memory allocated by %s %d has been corrupted", BaseName(node->file),
                 node->line);
  }
  std::free(node->block);
  std::free(node);
}

void VkmUtilSetAllocTracking(bool on) {
  std::lock_guard<std::mutex> lock(g_nodesLock);
  g_tracking = on;
  if (on) return;
  // The blocks stay with their owners; only the records go.
  while (g_nodes != nullptr) {
    VkmUtilAllocNode* next = g_nodes->next;
    std::free(g_nodes);
    g_nodes = next;
  }
  g_nodeCount = 0;
}

size_t VkmUtilTrackedBlocks() {
  std::lock_guard<std::mutex> lock(g_nodesLock);
  return g_nodeCount;
}
