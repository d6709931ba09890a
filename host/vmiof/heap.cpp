// Heaps with a real budget.  Every block is its own malloc'd block, so the
// address sanitizer sees each one; the heap only does the accounting that
// makes an allocation past the budget fail as the host's would.
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_map>

#include "host/vmiof.h"
#include "host/vmiof/internal.h"
#include "host/vmiof_host.h"

// budget is what allocations may charge, used the charges outstanding, and bytes the sizes asked
// for. blocks maps each live pointer to its size and charge, so a free gives back exactly what its
// allocation took. mu guards all four.
struct VMIOF_Heap {
   struct Block {
      size_t size;
      size_t charged;
   };
   std::mutex mu;
   size_t budget = 0;
   size_t used = 0;
   size_t bytes = 0;
   std::unordered_map<void *, Block> blocks;
};

namespace {

// Heaps created and not yet destroyed, as vmiofHostHeapsLive reports.
std::atomic<uint32_t> g_live_heaps{0};

bool power_of_two(size_t v)
{
   return v != 0 && (v & (v - 1)) == 0;
}

// What one block of `size` bytes aligned to `alignment` takes from a budget;
// SIZE_MAX when it cannot fit any budget.
size_t charge(size_t size, size_t alignment)
{
   // With granule g, 1 byte charges g plus VMIOF_HEAP_BLOCK_OVERHEAD, and g+1 bytes charges 2g
   // plus it. An alignment of 4g adds 3g more.
   const size_t g = VMIOF_HEAP_GRANULE;
   // Above half the range the rounding could wrap, so such sizes charge SIZE_MAX instead.
   if (size > SIZE_MAX / 2) {
      return SIZE_MAX;
   }
   size_t c = (size + g - 1) / g * g + VMIOF_HEAP_BLOCK_OVERHEAD;
   if (alignment > g) {
      c += alignment - g;
   }
   return c;
}

// Saturating, so an estimate that overflows reports SIZE_MAX rather than a small wrapped total.
size_t add_sat(size_t a, size_t b)
{
   return a > SIZE_MAX - b ? SIZE_MAX : a + b;
}

size_t mul_sat(size_t a, size_t b)
{
   return b != 0 && a > SIZE_MAX / b ? SIZE_MAX : a * b;
}

void *allocate(VMIOF_HeapHandle heap, size_t size, size_t alignment, const char *call)
{
   VMIOF_Status st;
   if (heap == nullptr) {
      return nullptr;
   }
   // Alignment 0 means the default of one granule.
   if (alignment == 0) {
      alignment = VMIOF_HEAP_GRANULE;
   }
   if (!power_of_two(alignment)) {
      VMIOF_Log(VMIOF_LOG_ERROR, "vmiof: %s: alignment %zu is not a power of two\n",
                call != nullptr ? call : "heap", alignment);
      return nullptr;
   }
   // Checked after the arguments and before the budget is touched, so an injected failure charges
   // nothing. heap_alloc_own passes a null call to skip the fault point.
   if (call != nullptr && vmiofi::fault_hit(call, &st)) {
      return nullptr;
   }
   // The charge is reserved under the lock, but malloc runs outside it, so two concurrent
   // allocations cannot both pass the check against the same remaining budget.
   const size_t charged = charge(size, alignment);
   {
      std::lock_guard<std::mutex> lock(heap->mu);
      // used never exceeds budget, so the subtraction cannot wrap.
      if (charged > heap->budget - heap->used) {
         return nullptr;
      }
      heap->used += charged;
   }
   void *p = nullptr;
   // A zero-byte request still gets a distinct block so its pointer can key the map, while bytes
   // counts it as 0.
   const size_t n = size == 0 ? 1 : size;
   if (alignment <= VMIOF_HEAP_GRANULE) {
      p = malloc(n);
   } else if (posix_memalign(&p, alignment, n) != 0) {
      p = nullptr;
   }
   std::lock_guard<std::mutex> lock(heap->mu);
   // A failed malloc gives back the charge reserved above.
   if (p == nullptr) {
      heap->used -= charged;
      return nullptr;
   }
   heap->bytes += size;
   heap->blocks.emplace(p, VMIOF_Heap::Block{size, charged});
   return p;
}

} // namespace

namespace vmiofi {

void *heap_alloc_own(VMIOF_HeapHandle heap, size_t size)
{
   return allocate(heap, size, 0, nullptr);
}

} // namespace vmiofi

extern "C" size_t VMIOF_HeapEstimateRequiredSize(const VMIOF_HeapAllocationParam *list, uint32_t n)
{
   // For example, a 12-byte block with alignment 12 is estimated as if aligned to 16.
   size_t total = VMIOF_HEAP_FIXED_OVERHEAD;
   for (uint32_t i = 0; list != nullptr && i < n; i++) {
      size_t alignment = list[i].alignment;
      // Round a bad alignment up, as an estimate must never be too small.
      while (alignment != 0 && !power_of_two(alignment)) {
         // Adding the lowest set bit climbs to the next power of two: 12 becomes 16, and 5 becomes
         // 6, then 8.
         alignment += alignment & -alignment;
      }
      total = add_sat(total, mul_sat(list[i].count, charge(list[i].size, alignment)));
   }
   return total;
}

extern "C" VMIOF_Status VMIOF_HeapCreate(size_t bytes, VMIOF_HeapHandle *heap)
{
   VMIOF_Status st;
   if (heap == nullptr || bytes < VMIOF_HEAP_FIXED_OVERHEAD) {
      return VMIOF_BAD_PARAM;
   }
   if (vmiofi::fault_hit("VMIOF_HeapCreate", &st)) {
      return st;
   }
   VMIOF_Heap *h = new (std::nothrow) VMIOF_Heap;
   if (h == nullptr) {
      return VMIOF_NO_MEMORY;
   }
   // The fixed overhead comes off the top, so a heap of exactly VMIOF_HEAP_FIXED_OVERHEAD bytes
   // has a budget of zero.
   h->budget = bytes - VMIOF_HEAP_FIXED_OVERHEAD;
   g_live_heaps.fetch_add(1, std::memory_order_relaxed);
   *heap = h;
   return VMIOF_SUCCESS;
}

extern "C" void VMIOF_HeapDestroy(VMIOF_HeapHandle heap)
{
   if (heap == nullptr) {
      return;
   }
   // Leftover blocks are logged and then freed along with the heap.
   if (!heap->blocks.empty()) {
      VMIOF_Log(VMIOF_LOG_WARNING,
                "vmiof: heap %p destroyed with %zu allocations (%zu bytes) outstanding\n",
                static_cast<void *>(heap), heap->blocks.size(), heap->bytes);
      for (auto &b : heap->blocks) {
         free(b.first);
      }
   }
   delete heap;
   g_live_heaps.fetch_sub(1, std::memory_order_relaxed);
}

extern "C" void *VMIOF_HeapAllocate(VMIOF_HeapHandle heap, size_t size)
{
   return allocate(heap, size, 0, "VMIOF_HeapAllocate");
}

extern "C" void *VMIOF_HeapAllocateAligned(VMIOF_HeapHandle heap, size_t size, size_t alignment)
{
   return allocate(heap, size, alignment, "VMIOF_HeapAllocateAligned");
}

extern "C" void VMIOF_HeapFree(VMIOF_HeapHandle heap, void *p)
{
   if (heap == nullptr || p == nullptr) {
      return;
   }
   bool owned = false;
   {
      std::lock_guard<std::mutex> lock(heap->mu);
      auto it = heap->blocks.find(p);
      if (it != heap->blocks.end()) {
         heap->used -= it->second.charged;
         heap->bytes -= it->second.size;
         heap->blocks.erase(it);
         owned = true;
      }
   }
   if (!owned) {
      // Freeing a block of another heap (or twice) would corrupt two budgets:
      // refuse it loudly rather than free what this heap does not own.
      VMIOF_Log(VMIOF_LOG_ERROR, "vmiof: VMIOF_HeapFree: %p is not a block of heap %p\n", p,
                static_cast<void *>(heap));
      return;
   }
   free(p);
}

extern "C" VMIOF_Status vmiofHostHeapInfoGet(VMIOF_HeapHandle heap, vmiofHostHeapInfo *info)
{
   if (heap == nullptr || info == nullptr) {
      return VMIOF_BAD_PARAM;
   }
   // All four figures are read under one lock, so they agree with each other.
   std::lock_guard<std::mutex> lock(heap->mu);
   info->budget = heap->budget;
   info->used = heap->used;
   info->count = heap->blocks.size();
   info->bytes = heap->bytes;
   return VMIOF_SUCCESS;
}

extern "C" uint32_t vmiofHostHeapsLive(void)
{
   return g_live_heaps.load(std::memory_order_relaxed);
}
