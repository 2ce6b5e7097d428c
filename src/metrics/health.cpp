/*
 * A one-way process flag with relaxed order: seeing true promises nothing about other writes.
 */
#include "metrics/health.hpp"

#include <atomic>

namespace metrics {

namespace {
std::atomic<bool> draining{false};
}

void SetDraining() { draining.store(true, std::memory_order_relaxed); }
bool Draining() { return draining.load(std::memory_order_relaxed); }

}  // namespace metrics
