// Whether the process still takes work: /healthz answers 503 once draining.
#pragma once

namespace metrics {

// Called by the drain on SIGTERM, from any thread; there is no way back.
void SetDraining();
bool Draining();

}  // namespace metrics
