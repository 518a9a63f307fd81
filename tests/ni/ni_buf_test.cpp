// Network buffers: size limit, reference counting, heap total, copies that reuse a buffer.
#include "nibuf.h"
#include "ni_test_util.h"

using nitest::NiTest;

namespace {

// Allocates, shares, refills and frees buffers, and checks the pointer, the reference count and
// the global byte total afterwards. That total is shared state, so the tests compare it with a
// value taken at their start instead of with zero. Copies are followed by comparing buffer
// pointers, which tells reuse from replacement.
class NiBuf : public NiTest {};

TEST_F(NiBuf, SizeLimitAndHeapTotal) {
  const uint32_t before = nibuf_heap_total;
  NIBUF* b = nullptr;
  EXPECT_EQ(NiBufIAlloc(&b, NIBUF_MAXALLOC + 1, "t"), NIETOO_BIG);
  EXPECT_EQ(nibuf_heap_total, before);
  EXPECT_EQ(Text(), "Network packet too big");
  ASSERT_EQ(NiBufIAlloc(&b, NIBUF_MAXALLOC, "t"), QOV_O_K);
  EXPECT_EQ(nibuf_heap_total, before + NIBUF_MAXALLOC);
  EXPECT_EQ(b->refCount, 1);
  EXPECT_EQ(b->len, 0u);
  NiBufFree(&b);
  EXPECT_EQ(b, nullptr);
  NiBufFree(&b);  // a second free through the same variable does nothing
  EXPECT_EQ(nibuf_heap_total, before);
  EXPECT_EQ(NiBufAlloc2(&b, -1, "t"), NIEINVAL);
}

TEST_F(NiBuf, ReferencesKeepTheBuffer) {
  NIBUF* a = nullptr;
  ASSERT_EQ(NiBufAlloc2(&a, 16, "t"), QOV_O_K);
  // The second reference is made by hand. Each NiBufFree clears the caller's pointer and takes one
  // reference away.
  a->refCount = 2;
  NIBUF* second = a;
  NiBufFree(&a);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(second->refCount, 1);
  NiBufFree(&second);
  EXPECT_EQ(second, nullptr);
}

TEST_F(NiBuf, CopiesReuseOrReplaceTheBuffer) {
  NIBUF* b = nullptr;
  ASSERT_EQ(NiBufAlloc2(&b, 64, "t"), QOV_O_K);
  std::memcpy(b->bufStart, "0123456789", 10);
  NIBUF* const first = b;
  // Data inside the buffer: only the window moves.
  ASSERT_EQ(NiBufICopyTo(nullptr, nullptr, &b, b->bufStart + 3, 5), QOV_O_K);
  EXPECT_EQ(b, first);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b->data), b->len), "34567");
  // 100 bytes do not fit in 64: a new buffer of 100.
  const std::string hundred(100, 'h');
  ASSERT_EQ(NiBufICopyTo(nullptr, nullptr, &b, reinterpret_cast<const uint8_t*>(hundred.data()), 100), QOV_O_K);
  EXPECT_EQ(b->capacity, 100u);
  NIBUF* const second = b;
  // Five bytes fit the capacity of 100, so the buffer stays although its earlier content was
  // longer.
  ASSERT_EQ(NiBufICopyTo(nullptr, nullptr, &b, reinterpret_cast<const uint8_t*>("fifty"), 5), QOV_O_K);
  EXPECT_EQ(b, second);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b->data), b->len), "fifty");
  NiBufFree(&b);
}

// Ignores the requested size and always supplies 4 bytes.
NI_RC TooSmall(NIBUF** pp, int, const char* tag) {
  return NiBufIAlloc(pp, 4, tag);
}

TEST_F(NiBuf, SmallBufferFromAnAllocationFunctionIsRefused) {
  const uint32_t before = nibuf_heap_total;
  NIBUFHDL bh{};
  bh.mAllocFunc = TooSmall;
  NIBUF* b = nullptr;
  // Ten bytes are asked for and four come back. The undersized buffer must also be released, or
  // the heap total would stay 4 too high.
  EXPECT_EQ(NiBufICallAlloc(nullptr, &bh, &b, 10, "t"), NIETOO_BIG);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(nibuf_heap_total, before);
}

}  // namespace
