// The reference for start-up time: a minimal C++ program built with the same flags.
#include <iostream>

int main() {
  std::cout << "vorlik 0.8.5\n";
  return 0;
}
