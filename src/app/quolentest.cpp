// The program's entry: one window, the event loop until it is closed.
#include <QApplication>

#include "app/quolenwebsrv.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  quolen::InitApplicationTitle();
  {
    quolen::TForm1 Form1;
    Form1.show();
    app.exec();
  }  // the window and its server go before the application object
  return 0;
}
