#include <fmt/core.h>

int main(int /*argc*/, char** /*argv*/) {
  fmt::print("quorvex 0.1.0\n");
  return 0;
}
