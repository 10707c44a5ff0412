// Build tool: writes the application's SVG icon to the path given.
#include <cstdio>
#include <fstream>

#include "arc/icon.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_icon OUTPUT.svg\n");
    return 2;
  }
  std::ofstream(argv[1]) << arc::icon_svg();
  return 0;
}
