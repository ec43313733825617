#include "core/console.h"

int main() {
  core::Console("[main] start agent");
  return 0;
}
