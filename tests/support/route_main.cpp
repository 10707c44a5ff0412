// The entry point of a test program of routes (tests/support/routes.h).
#include <gtest/gtest.h>

#include "tests/support/routes.h"
#include "tone/graph.h"

int main(int argc, char** argv) {
  // Before anything else: starting over ends this process's image, threads and all.
  if (support::selects_graph_routes_only(argc, argv)) tone::put_graph_library_in_front(argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
