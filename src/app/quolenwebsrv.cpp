#include "app/quolenwebsrv.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QFontDatabase>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextDocument>

#include "app/quolenlogic.h"

// The icon's resource lives in a static library, where nothing would otherwise keep it.
static void InitWindowResources() { Q_INIT_RESOURCE(quolentest); }

namespace quolen {

namespace {

QString ToQString(const IdString& text) { return QString::fromStdU16String(text); }

// The layout was made for Tahoma; wider faces cut the label's colon off. Debian's Tahoma (in
// fonts-wine) lies outside fontconfig's folders, so it is loaded from its file when no Tahoma
// is listed.
void LoadDialogFont() {
  static const bool loaded = [] {
    if (QFontDatabase::hasFamily(QStringLiteral("Tahoma"))) return true;
    for (const char* file : {"/usr/share/wine/fonts/tahoma.ttf", "/usr/share/fonts/truetype/wine/tahoma.ttf"})
      if (QFontDatabase::addApplicationFont(QString::fromUtf8(file)) >= 0) return true;
    return false;
  }();
  (void)loaded;
}

}  // namespace

void InitApplicationTitle() {
  QCoreApplication::setApplicationName(
      QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName());
}

// ---------------------------------------------------------------------------------------------

TAdvSmoothPanel::TAdvSmoothPanel(QWidget* parent) : QWidget(parent) {}

void TAdvSmoothPanel::paintEvent(QPaintEvent*) {
  constexpr qreal radius = 10;
  constexpr int shadowOffset = 10;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);

  // The body leaves room for the shadow on the right and at the bottom.
  const QRectF body(0.5, 0.5, width() - shadowOffset - 1, height() - shadowOffset - 1);

  // A soft shadow: nested rounded rectangles, darkest in the middle.
  painter.setPen(Qt::NoPen);
  constexpr int blur = 5;
  for (int i = blur; i >= 1; --i) {
    const qreal grow = i - 1;
    painter.setBrush(QColor(0, 0, 0, 14));
    painter.drawRoundedRect(body.translated(shadowOffset - blur / 2.0, shadowOffset - blur / 2.0)
                                .adjusted(-grow, -grow, grow, grow)
                                .intersected(QRectF(rect())),
                            radius + grow, radius + grow);
  }

  QLinearGradient gradient(body.topLeft(), body.bottomLeft());
  gradient.setColorAt(0.0, QColor(0xE9, 0xF1, 0xFA));
  gradient.setColorAt(0.5, QColor(0xC7, 0xD8, 0xED));
  gradient.setColorAt(1.0, QColor(0xE7, 0xF2, 0xFF));
  painter.setBrush(gradient);
  painter.setPen(QPen(QColor(0x8D, 0xB2, 0xE3), 1));
  painter.drawRoundedRect(body, radius, radius);
}

// ---------------------------------------------------------------------------------------------

TForm1::TForm1(std::unique_ptr<TIdHTTPServer> server)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      IdHTTPServer1(server ? std::move(server) : MakeComponent<TIdHTTPServer>()) {
  // Its threads are named after it: "IdHTTPServer1 Listener #1", "IdHTTPServer1Scheduler User".
  IdHTTPServer1->SetName(u"IdHTTPServer1");
  IdHTTPServer1->OnCommandGet = [this](TIdContext* context, TIdHTTPRequestInfo* request,
                                        TIdHTTPResponseInfo* response) {
    IdHTTPServer1CommandGet(context, request, response);
  };
  setWindowTitle(QStringLiteral("Quolen test"));
  InitWindowResources();
  setWindowIcon(QIcon(QStringLiteral(":/quolentest.png")));
  setFixedSize(570, 358);
  // Tahoma where it is installed (or its file is found), else the closest sans-serif faces.
  LoadDialogFont();
  QFont font;
  font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("Liberation Sans"),
                    QStringLiteral("Arial"), QStringLiteral("Nimbus Sans"),
                    QStringLiteral("DejaVu Sans")});
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(11);
  setFont(font);
  setBackgroundRole(QPalette::Button);
  setAutoFillBackground(true);

  AdvSmoothPanel1 = new TAdvSmoothPanel(this);
  AdvSmoothPanel1->setGeometry(6, 4, 565, 353);

  Label1 = new QLabel(QStringLiteral("Serveri port: "), AdvSmoothPanel1);
  Label1->setGeometry(16, 16, 64, 13);

  Memo1 = new QPlainTextEdit(AdvSmoothPanel1);
  Memo1->setGeometry(16, 51, 529, 278);
  Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Tab moves on to the port field as in any dialog; Enter still breaks the line.
  Memo1->setTabChangesFocus(true);

  Edit1 = new QLineEdit(QStringLiteral("8080"), AdvSmoothPanel1);
  Edit1->setGeometry(80, 13, 41, 21);
  Edit1->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

  Button1 = new QPushButton(QStringLiteral("Käivita server"), AdvSmoothPanel1);
  Button1->setGeometry(127, 12, 90, 25);

  setTabOrder(Memo1, Edit1);
  setTabOrder(Edit1, Button1);
  Memo1->setFocus();

  connect(Memo1, &QPlainTextEdit::textChanged, this, &TForm1::Memo1Change);
  connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Clicked);
  Memo1->setPlainText(ToQString(InitialReplyLine) + u'\n');
  Memo1Change();

  ErrorDisplay = [this](const QString& title, const QString& text) {
    QMessageBox::critical(this, title, text);
  };
}

TForm1::~TForm1() {
  // The child widgets outlive this destructor's body; none of them may call back into it.
  disconnect(Memo1, nullptr, this, nullptr);
  disconnect(Button1, nullptr, this, nullptr);
  // Stopping the server ends every connection thread before the reply text goes away. It is
  // stopped before it is destroyed: its own destructor would stop it only once the derived
  // parts were gone, while connection threads still call its virtual steps.
  try {
    IdHTTPServer1->SetActive(false);
  } catch (...) {
    // Destruction goes on; the deactivation has done what it could.
  }
  IdHTTPServer1.reset();
}

int RunMainWindow() {
  {
    TForm1 Form1;
    Form1.show();
    QApplication::exec();
  }  // the window and its server go before the caller's application object
  return 0;
}

void TForm1::Button1Click() {
  const std::int32_t port = ParseIntOrDefault(Edit1->text().toStdU16String(), 8080);
  IdHTTPServer1->SetDefaultPort(static_cast<std::uint16_t>(port));
  IdHTTPServer1->SetActive(true);
  Button1->setEnabled(false);
}

IdString TForm1::ReplyText() const {
  TIdLock lock(FReplyTextLock);
  return FReplyText;
}

void TForm1::IdHTTPServer1CommandGet(TIdContext*, TIdHTTPRequestInfo*,
                                     TIdHTTPResponseInfo* AResponseInfo) {
  AResponseInfo->SetContentText(ReplyText());
}

void TForm1::Button1Clicked() {
  // The application's default error display: an error leaving the handler is shown, and the
  // window goes on. The silent abort is, as its name says, not shown.
  try {
    Button1Click();
  } catch (const EAbort&) {
  } catch (const Exception& e) {
    ShowError(e.Message());
  } catch (const std::exception& e) {
    ShowError(QString::fromUtf8(e.what()).toStdU16String());
  }
}

void TForm1::Memo1Change() {
  // The raw text keeps no-break spaces, which toPlainText would turn into blanks; its paragraph
  // and line separators become CR LF.
  IdString text = ToCrLfLineBreaks(Memo1->document()->toRawText().toStdU16String());
  TIdLock lock(FReplyTextLock);
  FReplyText.swap(text);
}

void TForm1::ShowError(const IdString& message) {
  if (ErrorDisplay)
    ErrorDisplay(QCoreApplication::applicationName(), ToQString(ErrorBoxText(message)));
}

}  // namespace quolen
