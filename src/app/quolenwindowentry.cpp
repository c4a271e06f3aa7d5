// The window module's entry: the part of the program that needs Qt, loaded only to show the
// window (see quolenwindowmodule.h).
#include <QApplication>

#include "app/quolenwebsrv.h"
#include "app/quolenwindowmodule.h"

extern "C" int QuolenRunWindow(int argc, char** argv) {
  // The application object keeps a reference to argc: it lives in this frame, as long as it.
  QApplication app(argc, argv);
  quolen::InitApplicationTitle();
  return quolen::RunMainWindow();
}
