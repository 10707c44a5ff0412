// Start-up and memory: the instrument's first painted frame against a bare window's, and its peak
// resident memory over the bare window's, each started afresh by the start-up probe
// (keldravon_first_paint, first_paint.cpp).
#pragma once

#include <string>

namespace bench {

// Twenty starts of each, in turns: startup_ratio and rss_over_bare_mb, from their medians.
void startup(const std::string& probe);

}  // namespace bench
