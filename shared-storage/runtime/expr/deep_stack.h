// A stack of known size for work that recurses on the machine stack (PCRE 8
// spends one frame per level of backtracking depth). The caller's own stack
// may be anything: a PHP Fiber's 256 KiB, a coroutine, an alternate signal
// stack. Work handed to run_on_deep_stack() runs on a stack that the calling
// thread owns, kDeepStackSize bytes below a guard page, so a recursion limit
// of deep_stack_recursion_limit() always fits, whatever the caller has left.
//
// The stack is mapped at the thread's first use (MAP_NORESERVE: only pages
// touched are backed) and unmapped when the thread ends. Switching is
// swapcontext(), with the AddressSanitizer and ThreadSanitizer fiber
// annotations in those builds.
#pragma once

#include <cstddef>

namespace ovra_internal {

inline constexpr size_t kDeepStackSize = size_t{16} << 20;
// What a PCRE run may use of it; the rest is for pcre_exec's own frames,
// the switch, and the sanitizers' extra room.
inline constexpr size_t kDeepStackBudget = kDeepStackSize / 4 * 3;

// The recursion limit that fits kDeepStackBudget with this PCRE's frame.
unsigned long deep_stack_recursion_limit();

// Runs fn(arg) on the calling thread's deep stack and returns true, or
// returns false without running it when the stack cannot be mapped. A call
// made while already on the deep stack (a nested run) runs fn directly.
bool run_on_deep_stack(void (*fn)(void*), void* arg);

}  // namespace ovra_internal
