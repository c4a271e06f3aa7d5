#include "app/quolenwebsrv.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "../net/IdNetTestSupport.h"
#include "../net/server/IdThreadTestSupport.h"
#include "app/quolenlogic.h"
#include "errors/IdException.h"
#include "errors/IdResourceStrings.h"
#include "net/stack/IdStack.h"

#if defined(__SANITIZE_ADDRESS__)
// Fontconfig, under Qt's font database, keeps a cache it never frees; that is not ours to fix.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif

#if defined(__SANITIZE_THREAD__)
// Qt's libraries are not built for ThreadSanitizer: the locks and atomics inside them are unseen,
// so what their worker threads allocate and free looks like races. The calls made from inside Qt
// are left unwatched; every access of our own code still is.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libQt6Core.so.6\n"
         "called_from_lib:libQt6Gui.so.6\n"
         "called_from_lib:libQt6Widgets.so.6\n";
}
#endif

namespace quolen {
namespace {

// One application object for the whole test program, as in the real one.
void EnsureApplication() {
  // QApplication keeps a reference to argc and the argv pointer for as long as it lives, so both
  // are static rather than locals of the first call. The tests of the error box expect the name in
  // arg0 as its title.
  static int argc = 1;
  static char arg0[] = "quolen_app_tests";
  static char* argv[] = {arg0, nullptr};
  // The initialiser of a static local runs once, so later calls find the object already there. It
  // is not deleted, which keeps it alive for every window the tests build.
  static QApplication* app = [] {
    auto* created = new QApplication(argc, argv);
    InitApplicationTitle();
    return created;
  }();
  (void)app;
}

// Records what the window hands to the server, and listens nowhere.
class RecordingServer : public TIdHTTPServer {
 public:
  using TIdHTTPServer::TIdHTTPServer;
  // One entry for each start, holding the default port at the moment of the call. A port that was
  // set only after the activation would therefore show up as a wrong entry.
  std::vector<std::uint16_t> PortsAtActivation;
  bool Started = false;
  // The base class is not called, so no socket is bound. That lets the port table below include
  // numbers such as 80, which may need privileges, without depending on the machine.
  void SetActive(bool value) override {
    if (value) PortsAtActivation.push_back(DefaultPort());
    Started = value;
  }
};

// Fails to start, as a server whose port is taken does.
class FailingServer : public TIdHTTPServer {
 public:
  FailingServer(const TIdCreation& creation, std::function<void()> fail)
      : TIdHTTPServer(creation), FFail(std::move(fail)) {}
  // Counted before FFail throws, so a failed start is included.
  int Attempts = 0;
  // FFail is meant to throw, which keeps a start from reaching the base class. A stop skips it and
  // goes straight through.
  void SetActive(bool value) override {
    if (value) {
      ++Attempts;
      FFail();
    }
    TIdHTTPServer::SetActive(value);
  }

 private:
  std::function<void()> FFail;
};

// The arguments of one ErrorDisplay call.
struct ShownError {
  QString title;
  QString text;
};

class TForm1Test : public ::testing::Test {
 protected:
  // A QWidget cannot be constructed before the application object exists, so this has to come
  // before any window.
  void SetUp() override { EnsureApplication(); }

  // A window whose error display records instead of opening a modal box.
  std::unique_ptr<TForm1> MakeForm(std::unique_ptr<TIdHTTPServer> server,
                                   std::vector<ShownError>* shown) {
    auto form = std::make_unique<TForm1>(std::move(server));
    // The lambda keeps the bare pointer, so the vector must outlive the form. The tests declare it
    // first for that reason, as locals are destroyed in reverse order.
    form->ErrorDisplay = [shown](const QString& title, const QString& text) {
      shown->push_back({title, text});
    };
    return form;
  }

  static void Key(QWidget* target, int key, const QString& text = {},
                  Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    // sendEvent delivers directly to the widget and returns when the event has been handled, so a
    // check may follow at once without running the event loop.
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
    QApplication::sendEvent(target, &release);
  }

  static void Type(QWidget* target, const QString& text) {
    // The key code is 0 because a text widget inserts the text the event carries, not its code.
    for (QChar c : text) Key(target, 0, QString(c));
  }
};

TEST_F(TForm1Test, ControlsSitAtTheirPlacesWithTheirTexts) {
  TForm1 form;
  struct Place {
    const char* name;
    QWidget* widget;
    QWidget* parent;
    QRect geometry;
  };
  // Geometry is relative to the parent, so the controls inside the panel count from the panel's
  // corner. Memo1 at (16, 51) in a panel at (6, 4) begins at (22, 55) in the window.
  const Place places[] = {
      {"AdvSmoothPanel1", form.AdvSmoothPanel1, &form, QRect(6, 4, 565, 353)},
      {"Label1", form.Label1, form.AdvSmoothPanel1, QRect(16, 16, 64, 13)},
      {"Memo1", form.Memo1, form.AdvSmoothPanel1, QRect(16, 51, 529, 278)},
      {"Edit1", form.Edit1, form.AdvSmoothPanel1, QRect(80, 13, 41, 21)},
      {"Button1", form.Button1, form.AdvSmoothPanel1, QRect(127, 12, 90, 25)},
  };
  for (const Place& p : places) {
    ASSERT_NE(p.widget, nullptr) << p.name;
    EXPECT_EQ(p.widget->parentWidget(), p.parent) << p.name;
    EXPECT_EQ(p.widget->geometry(), p.geometry) << p.name;
  }

  EXPECT_EQ(form.windowTitle(), QStringLiteral("Quolen test"));
  EXPECT_EQ(form.Label1->text(), QStringLiteral("Serveri port: "));
  EXPECT_EQ(form.Edit1->text(), QStringLiteral("8080"));
  EXPECT_TRUE(form.Edit1->alignment() & Qt::AlignRight);
  EXPECT_FALSE(form.Edit1->isReadOnly());
  EXPECT_EQ(form.Button1->text(), QString::fromUtf8("K\xC3\xA4ivita server"));
  EXPECT_TRUE(form.Button1->isEnabled());
  EXPECT_EQ(form.Memo1->lineWrapMode(), QPlainTextEdit::WidgetWidth);
  EXPECT_EQ(form.Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(form.Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_FALSE(form.Memo1->isReadOnly());
  // pixelSize() is -1 for a font whose size was set in points, so this also shows that the text
  // size does not follow the screen's resolution.
  EXPECT_EQ(form.font().pixelSize(), 11);
  EXPECT_EQ(form.font().families().value(0), QStringLiteral("Tahoma"));
  EXPECT_EQ(form.Memo1->font().pixelSize(), 11);  // the controls inherit the window's font
  EXPECT_FALSE(form.IdHTTPServer1->Active());
}

// With the font the program actually got, every text fits the size its control was given: the
// label's colon is not cut off by the port field, the button's text fits inside its frame.
TEST_F(TForm1Test, TextsFitTheirControlsInTheFontTheWindowGot) {
  TForm1 form;
  // A QFont holds only what was asked for; QFontInfo tells which font was matched. With a
  // substitute font the widths measured below would say nothing about the intended layout.
  EXPECT_EQ(QFontInfo(form.font()).family(), QStringLiteral("Tahoma"))
      << "the layout's font is not installed (Debian's fonts-wine)";
  const QFontMetrics label(form.Label1->font());
  // The label's own text ends in a blank, which is left out here: only the visible part up to the
  // colon has to fit into the 64 pixels.
  EXPECT_LE(label.horizontalAdvance(QStringLiteral("Serveri port:")), form.Label1->width());
  EXPECT_LE(label.height(), form.Label1->height() + 1);
  // With 6 pixels set aside on each side, the 90 pixels of the button leave 78 for its text.
  const QFontMetrics button(form.Button1->font());
  // A push button's frame and margins take a few pixels on each side.
  EXPECT_LE(button.horizontalAdvance(form.Button1->text()), form.Button1->width() - 2 * 6);
  EXPECT_FALSE(form.windowIcon().isNull());
}

TEST_F(TForm1Test, WindowHasAFixedClientAreaAndOnlyACloseBox) {
  TForm1 form;
  form.show();
  QApplication::processEvents();
  EXPECT_EQ(form.size(), QSize(570, 358));
  EXPECT_EQ(form.minimumSize(), QSize(570, 358));
  EXPECT_EQ(form.maximumSize(), QSize(570, 358));
  // Qt keeps a resize between the minimum and maximum size; as the two are equal, the request for
  // 800 by 600 changes nothing.
  form.resize(800, 600);
  EXPECT_EQ(form.size(), QSize(570, 358));

  const Qt::WindowFlags flags = form.windowFlags();
  EXPECT_TRUE(form.isWindow());
  // The window type is a value of several bits, and a dialog's type contains the Qt::Window bit as
  // well. Comparing the whole masked value tells the two apart, which testing the single bit would
  // not.
  EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Window);  // a main window with a task-bar entry
  // This hint switches off Qt's default set of title bar controls, so that only those asked for
  // explicitly remain.
  EXPECT_TRUE(flags & Qt::CustomizeWindowHint);
  EXPECT_TRUE(flags & Qt::WindowTitleHint);
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
  EXPECT_FALSE(flags & Qt::WindowContextHelpButtonHint);
}

TEST_F(TForm1Test, TextBoxHasTheFocusWhenShownAndTabGoesToPortFieldThenButton) {
  TForm1 form;
  form.show();
  form.activateWindow();
  QApplication::processEvents();
  // Without an active window focusWidget() is null, and the key events below would have no target,
  // so the test stops here instead of going on.
  ASSERT_EQ(QApplication::activeWindow(), &form);
  EXPECT_EQ(QApplication::focusWidget(), form.Memo1);

  // Tab walks Memo1, Edit1, Button1 and round again; the text box lets Tab go rather than
  // inserting it.
  const QString before = form.Memo1->toPlainText();
  // Starting from Memo1, the first three steps close the circle and the fourth moves on to Edit1,
  // from where Shift+Tab has to lead back to Memo1.
  QWidget* const expected[] = {form.Edit1, form.Button1, form.Memo1, form.Edit1};
  for (QWidget* next : expected) {
    // The event carries the tab character as a keyboard's would, so a text box that took Tab as
    // input would insert it and fail the comparison at the end.
    Key(QApplication::focusWidget(), Qt::Key_Tab, QStringLiteral("\t"));
    EXPECT_EQ(QApplication::focusWidget(), next) << next->metaObject()->className();
  }
  Key(QApplication::focusWidget(), Qt::Key_Backtab, {}, Qt::ShiftModifier);
  EXPECT_EQ(QApplication::focusWidget(), form.Memo1);
  EXPECT_EQ(form.Memo1->toPlainText(), before);
}

// The port field's text and the port the server is given when the button is pressed.
TEST_F(TForm1Test, StartButtonGivesTheServerThePortOfThePortField) {
  struct Case {
    const char16_t* text;
    std::uint16_t port;
  };
  // Text that cannot be read gives 8080. A number that can be read is cut to its low 16 bits: -1
  // becomes 65535, 65536 becomes 0 and 70000 becomes 70000 - 65536 = 4464.
  const Case cases[] = {
      {u"8080", 8080}, {u"", 8080},           {u" 8081", 8081},      {u"8081 ", 8080},
      {u"+80", 80},    {u"- 80", 8080},       {u"0080", 80},         {u"0x50", 80},
      {u"x50", 80},    {u"$50", 80},          {u"$1F90", 8080},      {u"abc", 8080},
      {u"80.5", 8080}, {u"-1", 65535},        {u"65536", 0},         {u"70000", 4464},
      {u"0", 0},       {u"$FFFFFFFF", 65535}, {u"2147483648", 8080}, {u"$100000000", 8080},
  };
  for (const Case& c : cases) {
    const std::string label = "port field \"" + Utf16ToUtf8(c.text) + "\"";
    // The conversion is checked by itself first, so that a failure shows whether the parsing or
    // the way from the field to the server is wrong.
    EXPECT_EQ(static_cast<std::uint16_t>(ParseIntOrDefault(c.text, 8080)), c.port) << label;

    auto server = MakeComponent<RecordingServer>();
    // The form takes over the server, so the bare pointer is taken before the move and may be used
    // only while the form lives.
    RecordingServer* const recorder = server.get();
    std::vector<ShownError> shown;
    auto form = MakeForm(std::move(server), &shown);
    form->Edit1->setText(QString::fromStdU16String(c.text));
    form->Button1->click();

    // The stop on a wrong count protects the next line, which reads the first entry.
    ASSERT_EQ(recorder->PortsAtActivation.size(), 1u) << label;
    EXPECT_EQ(recorder->PortsAtActivation[0], c.port) << label;
    EXPECT_EQ(recorder->DefaultPort(), c.port) << label;
    EXPECT_TRUE(recorder->Started) << label;
    EXPECT_FALSE(form->Button1->isEnabled()) << label;
    EXPECT_TRUE(shown.empty()) << label;
  }
}

TEST_F(TForm1Test, AfterAStartThePortFieldAndTextBoxStayEditable) {
  TForm1 form;
  form.Edit1->setText(QStringLiteral("0"));  // a free port of the system's choice
  form.Button1Click();
  EXPECT_TRUE(form.IdHTTPServer1->Active());
  EXPECT_FALSE(form.Button1->isEnabled());
  EXPECT_TRUE(form.Edit1->isEnabled());
  EXPECT_FALSE(form.Edit1->isReadOnly());
  EXPECT_TRUE(form.Memo1->isEnabled());
  EXPECT_FALSE(form.Memo1->isReadOnly());
}

TEST_F(TForm1Test, HandlerLetsAnActivationErrorThroughBeforeDisablingTheButton) {
  auto server =
      MakeComponent<FailingServer>([] { EIdCouldNotBindSocket::Toss(RSCouldNotBindSocket); });
  std::vector<ShownError> shown;
  auto form = MakeForm(std::move(server), &shown);
  // Calling the handler directly goes around the code that catches and shows errors after a click,
  // so the exception arrives here. The button is still enabled afterwards because the handler
  // disables it only once the start has succeeded.
  EXPECT_THROW(form->Button1Click(), EIdCouldNotBindSocket);
  EXPECT_TRUE(form->Button1->isEnabled());
  EXPECT_FALSE(form->IdHTTPServer1->Active());
  EXPECT_TRUE(shown.empty());  // the handler itself shows nothing
}

TEST_F(TForm1Test, FailedStartIsShownAndLeavesTheButtonEnabledForAnotherTry) {
  struct Case {
    std::function<void()> fail;
    QString text;
  };
  // The expected texts include the full stop rule: "Socket Error # 98" gains one, "Stop!" does
  // not. An empty message still counts as an error and must be shown once, and an exception from
  // the standard library is shown like the server's own.
  const Case cases[] = {
      {[] { EIdCouldNotBindSocket::Toss(RSCouldNotBindSocket); },
       QStringLiteral("Could not bind socket. Address and port are already in use.")},
      {[] { EIdSocketError::Toss(u"Socket Error # 98"); }, QStringLiteral("Socket Error # 98.")},
      {[] { EIdException::Toss(u"Stop!"); }, QStringLiteral("Stop!")},
      {[] { EIdException::Toss(u""); }, QString()},
      {[] { throw std::runtime_error("out of memory"); }, QStringLiteral("out of memory.")},
  };
  for (const Case& c : cases) {
    auto server = MakeComponent<FailingServer>(c.fail);
    FailingServer* const failing = server.get();
    std::vector<ShownError> shown;
    auto form = MakeForm(std::move(server), &shown);

    // The exception must be caught before it gets back out of click(), otherwise the test would
    // end here.
    form->Button1->click();
    ASSERT_EQ(shown.size(), 1u) << c.text.toStdString();
    EXPECT_EQ(shown[0].text, c.text);
    EXPECT_EQ(shown[0].title, QStringLiteral("quolen_app_tests"));
    EXPECT_EQ(shown[0].title, QCoreApplication::applicationName());
    EXPECT_TRUE(form->Button1->isEnabled());
    EXPECT_FALSE(failing->Active());

    form->Button1->click();  // the window stays usable: the user can press again
    EXPECT_EQ(failing->Attempts, 2);
    EXPECT_EQ(shown.size(), 2u);
  }
}

TEST_F(TForm1Test, SilentAbortIsNotShown) {
  std::vector<ShownError> shown;
  auto form =
      MakeForm(MakeComponent<FailingServer>([] { EAbort::Toss(u"Operation aborted"); }), &shown);
  // EAbort takes the same way as the other errors but is dropped instead of shown. The button
  // stays enabled all the same, since the start did not succeed.
  form->Button1->click();
  EXPECT_TRUE(shown.empty());
  EXPECT_TRUE(form->Button1->isEnabled());
}

TEST_F(TForm1Test, DefaultErrorDisplayIsAModalCriticalBox) {
  TForm1 form(MakeComponent<FailingServer>([] { EIdException::Toss(u"No socket"); }));
  form.show();
  QApplication::processEvents();

  // The box runs its own event loop; this timer answers it from inside that loop.
  QString title, text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  bool modal = false;
  QMessageBox::StandardButtons buttons;
  QTimer closer;
  // The timer keeps firing every millisecond, because the first ticks may come before the box is
  // on the screen. click() below does not return until the box has been answered, so the answer
  // has to come from here.
  QObject::connect(&closer, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(w);
      // The list of top-level widgets holds the form as well; the cast gives null for it.
      if (box == nullptr || !box->isVisible()) continue;
      // Everything is copied out before accept(), since the box belongs to the code that opened it
      // and may be gone once click() returns.
      title = box->windowTitle();
      text = box->text();
      icon = box->icon();
      modal = box->isModal();
      buttons = box->standardButtons();
      box->accept();
    }
  });
  closer.start(1);
  form.Button1->click();
  closer.stop();

  EXPECT_EQ(title, QStringLiteral("quolen_app_tests"));
  EXPECT_EQ(text, QStringLiteral("No socket."));
  EXPECT_EQ(icon, QMessageBox::Critical);
  EXPECT_TRUE(modal);
  EXPECT_EQ(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
  EXPECT_TRUE(form.isVisible());
  EXPECT_TRUE(form.Button1->isEnabled());
}

TEST_F(TForm1Test, ReplyTextStartsWithGreetingAndAddressAndOneLineBreak) {
  TForm1 form;
  // The text is spelled out here so that a change of InitialReplyLine does not pass unnoticed; the
  // next line ties the constant to the same reply.
  EXPECT_EQ(form.ReplyText(), u"Tere Quolen  poolt !  https://quolen.example/\r\n");
  EXPECT_EQ(form.ReplyText(), IdString(InitialReplyLine) + u"\r\n");
}

TEST_F(TForm1Test, ReplyTextFollowsTypingWithCrLfForEveryEnter) {
  TForm1 form;
  form.show();
  form.activateWindow();
  QApplication::processEvents();
  form.Memo1->selectAll();
  Key(form.Memo1, Qt::Key_Delete);
  EXPECT_EQ(form.ReplyText(), u"");

  Type(form.Memo1, QStringLiteral("line1"));
  Key(form.Memo1, Qt::Key_Return, QStringLiteral("\r"));
  Type(form.Memo1, QStringLiteral("line2"));
  EXPECT_EQ(form.ReplyText(), u"line1\r\nline2");
  Key(form.Memo1, Qt::Key_Return, QStringLiteral("\r"));
  EXPECT_EQ(form.ReplyText(), u"line1\r\nline2\r\n");

  // Shift+Enter breaks the line too; blanks, even no-break ones, stay as typed.
  Type(form.Memo1, QString::fromUtf16(u"  a\u00A0 "));
  // Enter starts a new paragraph in Qt's text document, while Shift+Enter puts a line separator
  // inside the paragraph. Both have to come out as CR LF.
  Key(form.Memo1, Qt::Key_Return, QStringLiteral("\r"), Qt::ShiftModifier);
  Type(form.Memo1, QStringLiteral("b"));
  EXPECT_EQ(form.ReplyText(), u"line1\r\nline2\r\n  a\u00A0 \r\nb");

  // The first Backspace removes the "b", the second the whole line break: it is one character in
  // the box although it is two in the reply.
  Key(form.Memo1, Qt::Key_Backspace);
  Key(form.Memo1, Qt::Key_Backspace);
  EXPECT_EQ(form.ReplyText(), u"line1\r\nline2\r\n  a\u00A0 ");
}

TEST_F(TForm1Test, WordWrapAddsNoLineBreaksToTheReplyText) {
  TForm1 form;
  form.show();
  QApplication::processEvents();
  // 200 times five characters make 1000, far more than fits on one line of a box 529 pixels wide.
  const QString longLine = QStringLiteral("word ").repeated(200);
  form.Memo1->setPlainText(longLine);
  QApplication::processEvents();
  // If the text were not shown wrapped, the comparison below would prove nothing about word wrap.
  ASSERT_GT(form.Memo1->document()->firstBlock().layout()->lineCount(), 1);  // shown wrapped
  EXPECT_EQ(form.ReplyText(), longLine.toStdU16String());
}

TEST_F(TForm1Test, ReplyTextIsReadWholeFromAnotherThreadWhileTheBoxChanges) {
  TForm1 form;
  // The two texts differ in length and in number of lines, so a mixture of them, or one with its
  // line breaks half converted, equals none of the three replies allowed.
  const QString a = QStringLiteral("first\nreply\n");
  const QString b = QStringLiteral("a second, longer reply text\n");
  const IdString initial = IdString(InitialReplyLine) + u"\r\n";
  const IdString aReply = u"first\r\nreply\r\n";
  const IdString bReply = u"a second, longer reply text\r\n";

  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    started = true;
    while (!done.load()) {
      const IdString seen = form.ReplyText();
      // The initial text is allowed too, because the reader may look before the first change.
      // Failures are only counted here and checked on the main thread after the join.
      if (seen != initial && seen != aReply && seen != bReply) ++torn;
    }
  });
  while (!started.load()) std::this_thread::yield();
  // The edits stay on the main thread, as Qt requires for widgets. The last round has i = 1999,
  // which is odd, so the box ends with b, as the final check expects.
  for (int i = 0; i < 2000; ++i) form.Memo1->setPlainText(i % 2 == 0 ? a : b);
  done = true;
  reader.join();

  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(form.ReplyText(), bReply);
}

// ---------------------------------------------------------------------------------------------
// The real server behind the window

// Port 0 lets the system choose; each default binding gets a port of its own.
std::uint16_t BoundPort(TIdHTTPServer& server, TIdIPVersion version) {
  // The first binding of the wanted version decides. A result of 0 means that there is none, as a
  // bound socket has a real port number.
  for (int i = 0; i < server.Bindings()->Count(); ++i)
    if (server.Bindings()->Items(i)->IPVersion() == version)
      return server.Bindings()->Items(i)->Port();
  return 0;
}

TEST_F(TForm1Test, StartListensOnIPv4AndIPv6AndClosingTheWindowEndsEveryConnection) {
  std::vector<ShownError> shown;
  // Without a server passed in, the window works with its own real one.
  auto form = MakeForm(nullptr, &shown);
  // The port field reaches the server only when the button is pressed; until then the server has
  // its own default.
  EXPECT_EQ(form->IdHTTPServer1->DefaultPort(), 80);
  form->Edit1->setText(QStringLiteral("0"));
  form->Button1->click();
  ASSERT_TRUE(shown.empty());
  ASSERT_TRUE(form->IdHTTPServer1->Active());
  EXPECT_FALSE(form->Button1->isEnabled());
  const bool ipv6 = GSocketStack()->SupportsIPv6();
  // The number of bindings depends on the machine: without IPv6 support only the IPv4 one is made,
  // and the IPv6 client below is left out.
  ASSERT_EQ(form->IdHTTPServer1->Bindings()->Count(), ipv6 ? 2 : 1);

  std::vector<int> clients{ConnectLoopback(BoundPort(*form->IdHTTPServer1, Id_IPv4))};
  if (ipv6) clients.push_back(ConnectLoopback(BoundPort(*form->IdHTTPServer1, Id_IPv6), true));
  for (int client : clients) {
    ASSERT_GE(client, 0);
    SendText(client, "GET / HTTP/1.0\r\n");  // the header block never ends: no reply is due
  }
  // Both connections run on threads of their own, which wait in a read.
  ASSERT_TRUE(
      WaitUntil([&] { return form->IdHTTPServer1->Contexts()->Count() == clients.size(); }));

  const auto start = std::chrono::steady_clock::now();
  // Destroying the form must stop the server and wake threads that are blocked in a read. If it
  // waited for the clients instead, it would hang, since they neither send more nor close.
  form.reset();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(10)) << "closing the window waited for the clients";
  for (int client : clients) {
    std::string received;
    // The client has to see an orderly end of the connection, and no reply may have been made up
    // for the unfinished request.
    EXPECT_EQ(ReadToEnd(client, received), TReadEnd::Eof);
    EXPECT_EQ(received, "");
    close(client);
  }
}

// Notes, as its own destructor begins, whether it still serves: one destroyed while active is
// taken apart under connection threads that still call its virtual steps.
class DestructionWatchingServer : public TIdHTTPServer {
 public:
  DestructionWatchingServer(const TIdCreation& creation, int* activeAtDestruction)
      : TIdHTTPServer(creation), FActiveAtDestruction(activeAtDestruction) {}
  ~DestructionWatchingServer() override {
    *FActiveAtDestruction = Active() ? 1 : 0;
  }

 private:
  int* FActiveAtDestruction;
};

// Closing the window stops its server, every connection thread ended, before the server is
// destroyed.
TEST_F(TForm1Test, ClosingTheWindowStopsTheServerBeforeDestroyingIt) {
  int activeAtDestruction = -1;
  std::vector<ShownError> shown;
  auto form = MakeForm(MakeComponent<DestructionWatchingServer>(&activeAtDestruction), &shown);
  form->Edit1->setText(QStringLiteral("0"));
  form->Button1->click();
  ASSERT_TRUE(form->IdHTTPServer1->Active());
  // A connection whose thread waits in a read, inside the server's steps.
  const int client = ConnectLoopback(BoundPort(*form->IdHTTPServer1, Id_IPv4));
  ASSERT_GE(client, 0);
  SendText(client, "GET / HTTP/1.1\r\nHost: localhost\r\n");
  ASSERT_TRUE(WaitUntil([&] { return form->IdHTTPServer1->Contexts()->Count() == 1; }));

  form.reset();
  EXPECT_EQ(activeAtDestruction, 0) << "the server was destroyed while it still served";
  std::string received;
  EXPECT_EQ(ReadToEnd(client, received), TReadEnd::Eof);
  EXPECT_EQ(received, "");
  close(client);
}

TEST_F(TForm1Test, APortInUseIsShownAndTheNextPressBindsTheSamePortAgain) {
  // A port outside the kernel's own range, so that once freed no other test's connection can
  // take it (in either family) before the second press binds it again.
  const int taken = RawListenerBelowEphemeralRange();
  ASSERT_GE(taken, 0);
  const std::uint16_t port = LocalPort(taken);
  std::vector<ShownError> shown;
  auto form = MakeForm(nullptr, &shown);
  form->Edit1->setText(QString::number(port));
  form->Button1->click();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text,
            QStringLiteral("Could not bind socket. Address and port are already in use."));
  EXPECT_TRUE(form->Button1->isEnabled());
  EXPECT_FALSE(form->IdHTTPServer1->Active());

  // The bindings of the failed start stay, with their port, whatever the field says now.
  close(taken);
  form->Edit1->setText(QStringLiteral("0"));
  form->Button1->click();
  EXPECT_EQ(shown.size(), 1u);
  EXPECT_TRUE(form->IdHTTPServer1->Active());
  EXPECT_FALSE(form->Button1->isEnabled());
  EXPECT_EQ(BoundPort(*form->IdHTTPServer1, Id_IPv4), port);
  const int client = ConnectLoopback(port);
  EXPECT_GE(client, 0);
  if (client >= 0) close(client);
}

// The exact reply of the program: status line, Connection, Content-Type, Content-Length, an
// empty line and the reply text in ISO 8859-1; then the server closes.
std::string ExpectedReply(const std::string& latin1Body) {
  // Content-Length counts bytes, and ISO 8859-1 uses one byte for each character, so the size of
  // the string is the right number.
  return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=ISO-8859-1"
         "\r\nContent-Length: " +
         std::to_string(latin1Body.size()) + "\r\n\r\n" + latin1Body;
}

std::string Ask(std::uint16_t port, const std::string& request, bool ipv6 = false) {
  const int client = ConnectLoopback(port, ipv6);
  // Failures come back as text that equals no expected reply, so the comparison in the test shows
  // what went wrong.
  if (client < 0) return "(refused)";
  SendText(client, request);
  std::string received;
  // Reading to the end works as a way to get the reply only because the server closes after each
  // one. A connection left open is marked in the result and fails the comparison.
  const TReadEnd end = ReadToEnd(client, received);
  close(client);
  return end == TReadEnd::Eof ? received : "(not closed) " + received;
}

TEST_F(TForm1Test, AStartedWindowAnswersEveryRequestWithTheReplyText) {
  std::vector<ShownError> shown;
  auto form = MakeForm(nullptr, &shown);
  form->Edit1->setText(QStringLiteral("0"));
  form->Button1->click();
  ASSERT_TRUE(form->IdHTTPServer1->Active());
  const std::uint16_t port = BoundPort(*form->IdHTTPServer1, Id_IPv4);
  const std::string initial = "Tere Quolen  poolt !  https://quolen.example/\r\n";

  // Path, query, headers and body make no difference; HEAD and POST get the body too.
  const char* requests[] = {
      "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n",
      "GET /any/path?x=1 HTTP/1.0\r\nAccept: */*\r\n\r\n",
      "HEAD / HTTP/1.1\r\nHost: localhost\r\n\r\n",
      "POST /form HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\na=b",
      "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive\r\n\r\n",
  };
  // Each request gets a connection of its own, and the full bytes are compared, so even the
  // request with keep-alive must be answered with "Connection: close".
  for (const char* request : requests) EXPECT_EQ(Ask(port, request), ExpectedReply(initial));
  if (GSocketStack()->SupportsIPv6()) {
    EXPECT_EQ(Ask(BoundPort(*form->IdHTTPServer1, Id_IPv6),
                  "GET / HTTP/1.1\r\nHost: [::1]\r\n\r\n", true),
              ExpectedReply(initial));
  }

  // Other methods get an empty 200; a 1.1 request without Host a 400.
  EXPECT_EQ(Ask(port, "DELETE / HTTP/1.1\r\nHost: localhost\r\n\r\n"), ExpectedReply(""));
  EXPECT_EQ(Ask(port, "GET / HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Type: text/html; "
            "charset=ISO-8859-1\r\nContent-Length: 0\r\n\r\n");

  // An edit of the text box is in the next reply, with CR LF line breaks and in ISO 8859-1.
  form->Memo1->setPlainText(QString::fromUtf16(u"Hello \u00e9l\u00e8ve\nsecond line"));
  // The body has 11 + 2 + 11 = 24 bytes, whereas UTF-8 would need 26. The hexadecimal escapes end
  // where they should because neither "l" nor "v" is a hexadecimal digit.
  EXPECT_EQ(Ask(port, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"),
            ExpectedReply("Hello \xE9l\xE8ve\r\nsecond line"));
  form->Memo1->clear();
  EXPECT_EQ(Ask(port, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"), ExpectedReply(""));
}

TEST_F(TForm1Test, TheMainLoopEndsWithZeroWhenTheWindowIsClosedWhileAClientIsConnected) {
  // Stays -1 if the window is not found or the connection fails, which the check after the loop
  // catches.
  int client = -1;
  bool closed = false;
  // Runs inside the event loop: start the server, connect, close the window.
  QTimer::singleShot(0, [&] {
    TForm1* form = nullptr;
    // RunMainWindow() makes the window itself and hands out no pointer, so it has to be looked up
    // among the application's top-level widgets.
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (auto* candidate = dynamic_cast<TForm1*>(widget)) form = candidate;
    if (form == nullptr) return;
    form->Edit1->setText(QStringLiteral("0"));
    form->Button1->click();
    client = ConnectLoopback(BoundPort(*form->IdHTTPServer1, Id_IPv4));
    WaitUntil([&] { return form->IdHTTPServer1->Contexts()->Count() == 1; });
    // Closing the last window makes Qt leave the event loop, which lets RunMainWindow() below
    // return.
    closed = form->close();
  });
  // Should the window never be found, the loop still ends, and the test fails below.
  QTimer fallback;
  bool fellBack = false;
  fallback.setSingleShot(true);
  QObject::connect(&fallback, &QTimer::timeout, [&] {
    fellBack = true;
    QApplication::quit();
  });
  fallback.start(30000);

  // This call blocks until the event loop ends, so both timers have to be set up before it.
  EXPECT_EQ(RunMainWindow(), 0);
  fallback.stop();
  EXPECT_FALSE(fellBack);
  EXPECT_TRUE(closed);
  ASSERT_GE(client, 0);
  std::string received;
  // The client sent nothing and did not close, so the end it reads here comes from the server's
  // side shutting down.
  EXPECT_EQ(ReadToEnd(client, received), TReadEnd::Eof);
  close(client);
}

}  // namespace
}  // namespace quolen
