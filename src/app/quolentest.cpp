// The program's entry: without arguments one window and the event loop until it is closed; with
// arguments the same server without a window (no GUI application object is made).
#include <QApplication>
#include <string>
#include <vector>

#include "app/quolenlogic.h"
#include "app/quolenwebsrv.h"
#include "headless/quolenheadless.h"

int main(int argc, char* argv[]) {
  if (argc > 1) {
    const std::string path = argv[0];
    const std::string program = path.substr(path.find_last_of('/') + 1);
    return quolen::RunHeadless(program, std::vector<std::string>(argv + 1, argv + argc),
                               quolen::HeadlessRules());
  }
  QApplication app(argc, argv);
  quolen::InitApplicationTitle();
  return quolen::RunMainWindow();
}
