// The program's entry: without arguments one window and the event loop until it is closed; with
// arguments the same server without a window. The window and Qt live in a module loaded only
// for the window, so that the headless mode maps no GUI library at all.
#include <string>
#include <vector>

#include "app/quolenlogic.h"
#include "app/quolenwindowmodule.h"
#include "headless/quolenheadless.h"

int main(int argc, char* argv[]) {
  const std::string path = argc > 0 ? argv[0] : "quolentest";
  const std::string program = path.substr(path.find_last_of('/') + 1);
  if (argc > 1)
    return quolen::RunHeadless(program, std::vector<std::string>(argv + 1, argv + argc),
                               quolen::HeadlessRules());
  return quolen::RunWindowModule(program, argc, argv);
}
