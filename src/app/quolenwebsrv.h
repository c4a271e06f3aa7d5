// The main window: the port field, the reply text box and the start button over a decorative
// gradient panel, and the HTTP server they drive.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>

#include "app/quolenlogic.h"
#include "errors/IdExceptionCore.h"
#include "http/IdHTTPServer.h"
#include "core/IdThreadSafe.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace quolen {

// Sets the application's title (its name) to the program file's name without its extension;
// the error box shows it.
void InitApplicationTitle();

// The program's main loop, run on the main thread once the application object exists: shows
// the main window, runs the event loop until the window is closed, then destroys the window,
// which stops its server and ends every connection. Returns the program's exit code, 0.
int RunMainWindow();

// The panel under the controls: a vertical mirrored gradient with curved corners, a border and
// a drop shadow. Pure decoration.
class TAdvSmoothPanel : public QWidget {
 public:
  explicit TAdvSmoothPanel(QWidget* parent);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class TForm1 : public QWidget {
 public:
  // The program passes nothing and gets the real server; tests hand in a server of their own.
  explicit TForm1(std::unique_ptr<TIdHTTPServer> server = nullptr);
  ~TForm1() override;

  // The start button's handler: port field to port, start the server, disable the button. It
  // handles no error: one raised by the activation leaves it before the button is disabled.
  void Button1Click();

  // The reply text as the connection threads see it: the text box's whole text with CR LF line
  // breaks, as of the last change. Safe to call from any thread.
  IdString ReplyText() const;

  // The server's OnCommandGet handler, run on connection threads: the reply is the reply text.
  // Reads nothing of the request and sets nothing else on the response.
  void IdHTTPServer1CommandGet(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                               TIdHTTPResponseInfo* AResponseInfo);

  // Shows an error that left a handler: (title, text). The default is the modal error box;
  // tests replace it to see what would be shown.
  std::function<void(const QString& title, const QString& text)> ErrorDisplay;

  TAdvSmoothPanel* AdvSmoothPanel1;
  QLabel* Label1;
  QPlainTextEdit* Memo1;
  QLineEdit* Edit1;
  QPushButton* Button1;
  std::unique_ptr<TIdHTTPServer> IdHTTPServer1;

 private:
  void Button1Clicked();
  void Memo1Change();
  void ShowError(const IdString& message);

  mutable TIdCriticalSection FReplyTextLock;
  IdString FReplyText;
};

}  // namespace quolen
