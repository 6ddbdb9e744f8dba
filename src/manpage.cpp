// Build step: writes the manual page vorlik(1) from the command registry and the README's
// settings table, so the page never drifts from the program.
#include <iostream>

#include "cli/man_page.h"
#include "util/fs.h"

int main(int argc, char** argv) {
  using namespace vorlik;
  if (argc != 3) {
    std::cerr << "usage: vorlik-manpage README.md OUTPUT\n";
    return 2;
  }
  auto readme = readFile(argv[1]);
  if (!readme) {
    std::cerr << readme.error().text() << "\n";
    return 1;
  }
  auto settings = settingsTable(*readme);
  if (settings.empty()) {
    std::cerr << argv[1] << ": no settings table\n";
    return 1;
  }
  if (Status st = writeFileAtomic(argv[2], manPage(settings), 0644); st) {
    std::cerr << st->text() << "\n";
    return 1;
  }
  return 0;
}
