// The program's entry: one window, the event loop until it is closed.
#include <QApplication>

#include "app/quolenwebsrv.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  quolen::InitApplicationTitle();
  return quolen::RunMainWindow();
}
