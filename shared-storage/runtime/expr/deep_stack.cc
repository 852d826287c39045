// The per-thread deep stack. Each run builds a fresh context on it
// (makecontext is cheap) whose function returns through uc_link to the
// caller's context, so no state of a finished run survives on the stack.
#include "runtime/expr/deep_stack.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>

#include "runtime/expr/runner.h"

#if defined(__SANITIZE_ADDRESS__)
#define OVRA_ASAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OVRA_ASAN_FIBERS 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define OVRA_TSAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OVRA_TSAN_FIBERS 1
#endif
#endif

#if defined(OVRA_ASAN_FIBERS)
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(OVRA_TSAN_FIBERS)
#include <sanitizer/tsan_interface.h>
#endif

namespace ovra_internal {
namespace {

size_t page_size() {
  const long n = sysconf(_SC_PAGESIZE);
  return n > 0 ? static_cast<size_t>(n) : 4096;
}

// The mapping: one guard page, then kDeepStackSize bytes of stack.
struct DeepStack {
  unsigned char* mapping = nullptr;
  size_t mapping_size = 0;
  bool failed = false;  // mapping once failed: not tried again on this thread
  bool running = false;
  ucontext_t caller;
  ucontext_t callee;
  void (*fn)(void*) = nullptr;
  void* arg = nullptr;
#if defined(OVRA_ASAN_FIBERS)
  const void* caller_bottom = nullptr;
  size_t caller_size = 0;
#endif
#if defined(OVRA_TSAN_FIBERS)
  void* caller_fiber = nullptr;
  void* callee_fiber = nullptr;
#endif

  ~DeepStack() {
#if defined(OVRA_TSAN_FIBERS)
    if (callee_fiber != nullptr) __tsan_destroy_fiber(callee_fiber);
#endif
    if (mapping != nullptr) munmap(mapping, mapping_size);
  }

  unsigned char* stack_low() const { return mapping + page_size(); }
};

thread_local DeepStack t_deep;

bool map_stack(DeepStack* d) {
  if (d->mapping != nullptr) return true;
  if (d->failed) return false;
  const size_t guard = page_size();
  void* p = mmap(nullptr, guard + kDeepStackSize, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (p == MAP_FAILED) {
    d->failed = true;
    return false;
  }
  // The stack grows down: an overrun faults on the guard page instead of
  // writing over whatever lies below.
  if (mprotect(p, guard, PROT_NONE) != 0) {
    munmap(p, guard + kDeepStackSize);
    d->failed = true;
    return false;
  }
  d->mapping = static_cast<unsigned char*>(p);
  d->mapping_size = guard + kDeepStackSize;
#if defined(OVRA_TSAN_FIBERS)
  d->callee_fiber = __tsan_create_fiber(0);
#endif
  return true;
}

void trampoline() {
  DeepStack* d = &t_deep;
#if defined(OVRA_ASAN_FIBERS)
  __sanitizer_finish_switch_fiber(nullptr, &d->caller_bottom, &d->caller_size);
#endif
  d->fn(d->arg);
#if defined(OVRA_ASAN_FIBERS)
  // This context ends here: a null save slot lets ASan drop its fake stack.
  __sanitizer_start_switch_fiber(nullptr, d->caller_bottom, d->caller_size);
#endif
#if defined(OVRA_TSAN_FIBERS)
  __tsan_switch_to_fiber(d->caller_fiber, 0);
#endif
  // Returning resumes d->caller through uc_link.
}

}  // namespace

unsigned long deep_stack_recursion_limit() {
  static const unsigned long limit = recursion_limit_for_budget(kDeepStackBudget);
  return limit;
}

bool run_on_deep_stack(void (*fn)(void*), void* arg) {
  DeepStack* d = &t_deep;
  if (d->running) {
    fn(arg);
    return true;
  }
  if (!map_stack(d)) return false;
  if (getcontext(&d->callee) != 0) return false;
  d->callee.uc_stack.ss_sp = d->stack_low();
  d->callee.uc_stack.ss_size = kDeepStackSize;
  d->callee.uc_link = &d->caller;
  makecontext(&d->callee, trampoline, 0);
  d->fn = fn;
  d->arg = arg;
  d->running = true;
#if defined(OVRA_ASAN_FIBERS)
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, d->stack_low(), kDeepStackSize);
#endif
#if defined(OVRA_TSAN_FIBERS)
  d->caller_fiber = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(d->callee_fiber, 0);
#endif
  const int rc = swapcontext(&d->caller, &d->callee);
#if defined(OVRA_ASAN_FIBERS)
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
  d->running = false;
  return rc == 0;
}

}  // namespace ovra_internal
