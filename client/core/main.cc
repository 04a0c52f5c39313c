#include <cstdio>
#include <cstdlib>

#include "client/core/entry.h"

int main(int argc, char** argv) {
  int code = client::Main(argc, argv);
  // Background tasks are not awaited: they end with the process, which must not run
  // static destructors under them.
  std::fflush(nullptr);
  std::_Exit(code);
}
