// Force-included into clang builds older than clang 19 (see fuzz/README.md).
//
// libstdc++ 12 offers <expected> only when __cpp_concepts >= 202002L, because its expected needs
// conditionally trivial special member functions. Clang implements those since clang 16 but kept
// announcing 201907L until clang 19 for unrelated gaps. The check below proves the one feature
// <expected> relies on before the announced level is raised, so a compiler without it fails
// here instead of miscompiling.
#pragma once

#if defined(__clang__) && __cpp_concepts < 202002L

namespace tarnwick_concepts_check {
template <bool Trivial>
struct Holder {
  ~Holder() requires Trivial = default;
  ~Holder() requires(!Trivial) {}
  Holder(const Holder&) requires Trivial = default;
  Holder(const Holder&) requires(!Trivial) {}
  Holder() = default;
};
static_assert(__is_trivially_destructible(Holder<true>));
static_assert(!__is_trivially_destructible(Holder<false>));
static_assert(__is_trivially_copyable(Holder<true>));
static_assert(!__is_trivially_copyable(Holder<false>));
}  // namespace tarnwick_concepts_check

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wbuiltin-macro-redefined"
#undef __cpp_concepts
#define __cpp_concepts 202002L
#pragma clang diagnostic pop

#endif
