// The sign-in screen and its two ways in (system browser with a loopback callback, or a code
// pasted from the browser), the storing of the tokens, completing a sign-in, and sign-out.
#include <QLabel>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QSvgRenderer>
#include <QTimer>
#include <QVBoxLayout>

#include "cliauth/cliauth.h"
#include "cliconfig/context.h"
#include "cliconfig/tokens.h"
#include "clilog/clilog.h"
#include "clilog/format.h"
#include "quibo-gui/account/elided.h"
#include "quibo-gui/account/tasks.h"
#include "quibo-gui/account/widgets.h"
#include "quibo-gui/kit/icons.h"
#include "quibo-gui/kit/palette.h"
#include "quibo-gui/kit/widgets.h"
#include "quibo-gui/shell/buildinfo.h"
#include "quibo-gui/shell/hosts.h"
#include "quibo-gui/shell/last_error.h"
#include "quibo-gui/shell/reasons.h"
#include "quibo-gui/shell/startup.h"
#include "quibo-gui/shell/ui.h"

namespace quibo::gui {
namespace {

using namespace std::chrono_literals;
// plainSignInReason tells the user "within 5 minutes", so this value and that text have to change
// together.
constexpr auto kBrowserSignInDeadline = 300s;
// Covers only the exchange of a code that is already pasted, with no wait for a person in it, so
// it can be far shorter than the browser deadline.
constexpr auto kPasteDeadline = 30s;

// The provider's four-colour mark, 48 x 48.
constexpr char kGoogleMarkSVG[] =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 48 48">)"
    R"(<path fill="#EA4335" d="M24 9.5c3.5 0 6.7 1.2 9.2 3.6l6.9-6.9C35.9 2.4 30.4 0 24 0 14.6 0 6.6 5.4 2.7 13.3l8 6.2C12.6 13.6 17.8 9.5 24 9.5z"/>)"
    R"(<path fill="#4285F4" d="M46.5 24.5c0-1.6-.1-3.1-.4-4.5H24v9h12.7c-.6 2.9-2.2 5.4-4.7 7.1l7.6 5.9c4.4-4.1 6.9-10.1 6.9-17.5z"/>)"
    R"(<path fill="#FBBC05" d="M10.7 28.5c-.5-1.4-.8-2.9-.8-4.5s.3-3.1.8-4.5l-8-6.2C1 16.6 0 20.2 0 24s1 7.4 2.7 10.7l8-6.2z"/>)"
    R"(<path fill="#34A853" d="M24 48c6.5 0 11.9-2.1 15.9-5.8l-7.6-5.9c-2.1 1.4-4.9 2.3-8.3 2.3-6.2 0-11.4-4.1-13.3-9.8l-8 6.2C6.6 42.6 14.6 48 24 48z"/>)"
    R"(</svg>)";

// Parses the SVG once, in the constructor, and draws it at the widget's current size on each
// paint.
class svgMark : public QWidget {
 public:
  explicit svgMark(const QByteArray& svg) : renderer_(svg) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // QSvgRenderer stretches a drawing to fill the rectangle by default; this keeps its
    // proportions when the widget is not square.
    renderer_.setAspectRatioMode(Qt::KeepAspectRatio);
    renderer_.render(&p, QRectF(rect()));
  }

 private:
  QSvgRenderer renderer_;
};

QWidget* googleMark() {
  auto* m = new svgMark(QByteArray(kGoogleMarkSVG));
  m->setObjectName(QStringLiteral("google.svg"));
  return fixed(m, 16, 16);
}

// A small rotating arc.
class spinner : public QWidget {
 public:
  spinner() {
    // 30 degrees every 80 ms makes 12 steps, so one full turn takes 960 ms.
    timer_.setInterval(80);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
      angle_ = (angle_ + 30) % 360;
      update();
    });
    timer_.start();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Half of the 2-wide pen falls outside the path, and the inset keeps it from being cut off at
    // the widget's edge. At the 15 x 15 used on the waiting card the circle is 11 across.
    const QRectF r = QRectF(rect()).adjusted(2, 2, -2, -2);
    p.setPen(QPen(colLine2.q(), 2));
    p.drawEllipse(r);
    p.setPen(QPen(colOlive.q(), 2, Qt::SolidLine, Qt::RoundCap));
    // Qt counts arc angles in sixteenths of a degree and counter-clockwise, so the minus sign
    // makes the arc run clockwise. With angle_ at 30 it starts at -480 and spans 1600, which is
    // 100 degrees.
    p.drawArc(r, -angle_ * 16, 100 * 16);
  }

 private:
  QTimer timer_;
  int angle_ = 0;
};

QWidget* vgap(int h) { return hbar(colTransparent.q(), h); }

// Equal stretches on both sides share the spare width, so w stays in the middle at its own size.
// The layout makes w a child of the returned box, which then owns it.
QWidget* centred(QWidget* w) {
  auto* box = new QWidget;
  auto* h = new QHBoxLayout(box);
  h->setContentsMargins(0, 0, 0, 0);
  h->addStretch(1);
  h->addWidget(w);
  h->addStretch(1);
  return box;
}

// The phase is set before the rebuild because refreshSignInCard picks the card by it: "paste" and
// "waiting" have their own, and anything else, such as "", gives the card with the Google button.
void setPhase(Ui& ui, const char* phase) {
  ui.signInPhase = phase;
  refreshSignInCard(ui);
}

// The failure line of a way in, kept on the card until the next attempt.
void noteFailure(Ui& ui, const std::string& line, const std::string& detail = {}) {
  // Only stores the text; the caller has to refresh the card for it to show.
  if (!ui.account) return;
  ui.account->signInNote = line;
  ui.account->signInNoteDetail = detail;
}

// A new attempt clears what the last one left on the card.
void clearNotes(Ui& ui) {
  if (!ui.account) return;
  ui.account->signInNote.clear();
  ui.account->signInNoteDetail.clear();
  ui.account->signInAddress.clear();
}

// The pasted code never shows in a line about it.
std::string withoutCode(std::string line, const std::string& code) {
  // An empty code would match at every position, and the loop below would never end.
  if (code.empty()) return line;
  // Each occurrence is replaced, not just the first: with code "ab1", the line "ab1 refused: ab1"
  // becomes "••• refused: •••".
  for (std::size_t at = line.find(code); at != std::string::npos; at = line.find(code, at)) {
    line.replace(at, code.size(), "•••");
  }
  return line;
}

// Cancelling the scope makes the waiting Login fail. The failure post in onSignIn then finds the
// scope cancelled and puts no note on the card.
void cancelSignIn(Ui& ui) {
  if (ui.account && ui.account->signInScope) ui.account->signInScope->Cancel();
  if (ui.account) ui.account->signInAddress.clear();
  setPhase(ui, "");
}

// The address to open by hand: selectable, with a button that copies it.
QWidget* addressRow(const std::string& url) {
  auto* field = new QLineEdit(QString::fromStdString(url));
  field->setObjectName(QStringLiteral("signInAddress"));
  field->setReadOnly(true);
  // An address longer than the field would otherwise show its end; this brings the start into
  // view.
  field->setCursorPosition(0);
  auto* copy = new QPushButton(QStringLiteral("Copy"));
  copy->setObjectName(QStringLiteral("copyAddress"));
  // With field as the context object the connection ends when the field is destroyed, so the
  // handler never touches a deleted one.
  QObject::connect(copy, &QPushButton::clicked, field, [field] {
    QGuiApplication::clipboard()->setText(field->text());
    field->selectAll();
  });
  auto* row = new QWidget;
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  h->addWidget(field, 1);
  h->addWidget(copy);
  return row;
}

// The GUI half of a finished sign-in task: tokens are already stored under acct.name.
void finishSignIn(Ui& ui, const TaskAccount& acct, const serverapi::TokenPair& pair) {
  // acct holds the server that was active when the task started. If the user picked another one in
  // the meantime, going on would sign the shell in to the new server with the old server's tokens.
  if (acct.name != activeServerName()) {
    clilog::Logf("[auth] signed in to %s, which is no longer the active server; tokens kept for it",
                 acct.name);
    return;
  }
  if (ui.signedIn) return;  // a second sign-in finished; the first one already holds the shell
  completeSignIn(ui, pair);
}

}  // namespace

// Errors that only the browser way can produce are named here first; whatever is left goes to
// plainCloudReason, the wording shared with the paste way.
std::string plainSignInReason(const Error& err, const std::string& server) {
  if (err.Is(serverapi::ErrDeadlineExceeded)) return "The sign-in was not finished within 5 minutes";
  if (err.Is(cliauth::ErrStateMismatch) || err.Is(cliauth::ErrMissingCode) ||
      err.Is(cliauth::ErrMissingState)) {
    return "The browser came back without a valid sign-in";
  }
  if (err.Is(cliauth::ErrLoopbackBind) || err.Is(cliauth::ErrLoopbackServe)) {
    return "This machine could not take the browser's answer";
  }
  if (err.Is(cliauth::ErrGenerateState)) return "This machine could not start a secure sign-in";
  return plainCloudReason(err, server, CloudCall::browserSignIn);
}

// The whole padded rectangle is the tap target, not just the text and the mark inside it.
QWidget* googleButton(Ui&, std::function<void()> onTap) {
  QWidget* row = iconRow(11, {googleMark(), txt(QStringLiteral("Continue with Google"), colT1.q(), false, 13)});
  QWidget* body = stackOf({roundedRect(colSurface2.q(), colLine2.q(), 7, 1),
                           padded(centred(row), 11, 11, 14, 14)});
  tappable* t = newTappable(body, std::move(onTap));
  t->setObjectName(QStringLiteral("googleButton"));
  return t;
}

// Sets no object name, because the back, cancel and paste links are all made here; each caller
// gives its own.
QWidget* signInFallbtn(Ui&, const QString& label, std::function<void()> onTap) {
  tappable* t = newTappable(txt(label, colT3.q(), false, 11.5), std::move(onTap));
  return t;
}

// Builds the fixed parts once and leaves the card to a host kept in ui.signInCardHost, so a change
// of phase swaps only the card and not the screen around it.
QWidget* signInScreen(Ui& ui) {
  auto* brand = new QWidget;
  auto* bv = new QVBoxLayout(brand);
  bv->setContentsMargins(0, 0, 0, 0);
  bv->setSpacing(0);
  bv->addWidget(centred(quiboMark(30)));
  bv->addWidget(vgap(8));
  bv->addWidget(centred(txt(QStringLiteral("Quibo Relay"), colT1.q(), true, 22)));
  bv->addWidget(vgap(2));
  bv->addWidget(centred(txt(QStringLiteral("Sign in to bring up the relay on this machine."),
                            colT3.q(), false, 13)));

  // The host has to be in place before the refresh, which returns without drawing when there is
  // none.
  ui.signInCardHost = newHost("signInCardHost");
  refreshSignInCard(ui);

  auto* col = new QWidget;
  auto* v = new QVBoxLayout(col);
  v->setContentsMargins(0, 0, 0, 0);
  v->addWidget(brand);
  v->addWidget(vgap(18));
  v->addWidget(centred(fixW(ui.signInCardHost, 360)));
  v->addWidget(vgap(16));
  QLabel* footer = monoTxt(QString::fromStdString(buildinfo::FooterText()), colT4.q(), 11);
  footer->setObjectName(QStringLiteral("signInFooter"));
  v->addWidget(centred(footer));
  // Three outcomes: an unreadable configuration shows the fallback server and a note, two or more
  // saved servers show the drop-down, and fewer show nothing below the footer.
  Result<cliconfig::Context> ctx = cliconfig::LoadContext();
  if (!ctx) {
    // Without its configuration the program signs in to the server it falls back on: the user
    // has no console here, so the screen says which one, and what became of the file.
    Result<std::string> kept = cliconfig::KeepUnreadableContext();
    // The text claims a kept copy only when KeepUnreadableContext succeeded and returned a
    // non-empty string.
    const std::string file = kept && !kept->empty() ? "config.json could not be read and was kept as config.json.bad"
                                                    : "config.json could not be read";
    v->addWidget(vgap(14));
    QWidget* row = iconRow(8, {txt(QStringLiteral("Control server"), colT3.q(), false, 12),
                               monoTxt(QString::fromStdString(hostOnly(ui.server)), colT1.q(), 12)});
    row->setObjectName(QStringLiteral("signInServerRow"));
    v->addWidget(centred(row));
    auto* note = new elidedLabel(QString::fromStdString(file + "; signing in to " + hostOnly(ui.server)),
                                 colAmber.q(), false, 11.5);
    note->setObjectName(QStringLiteral("signInConfigNote"));
    // The label carries the short message; the loader's own error text goes into its detail.
    note->setDetail(QString::fromStdString(ctx.error().Message()));
    note->setAlignment(Qt::AlignHCenter);
    v->addWidget(centred(fixW(note, 360)));
  } else if (ctx && ctx->Servers.size() > 1) {
    v->addWidget(vgap(14));
    QWidget* row = iconRow(8, {txt(QStringLiteral("Control server"), colT3.q(), false, 12),
                               serverSelect(ui, ctx->Servers, ctx->ActiveServer)});
    row->setObjectName(QStringLiteral("signInServerRow"));
    v->addWidget(centred(row));
  }

  auto* screen = new QWidget;
  screen->setObjectName(QStringLiteral("signInScreen"));
  auto* outer = new QVBoxLayout(screen);
  // This stretch and the one after the column share the spare height, which keeps the column in
  // the middle of the window.
  outer->addStretch(1);
  outer->addWidget(col);
  outer->addStretch(1);
  return screen;
}

// Builds the card anew from ui.signInPhase and the account's note and address, so those fields
// must be up to date before the call. Anything typed into the old card is lost;
// refreshSignInCardKeepingEntry is the way to keep it. Without a host it does nothing.
void refreshSignInCard(Ui& ui) {
  if (!ui.signInCardHost) return;
  // The handlers below run long after this call returns, so they hold this pointer, and the Ui has
  // to outlive the card.
  Ui* u = &ui;
  auto* items = new QWidget;
  auto* v = new QVBoxLayout(items);
  v->setContentsMargins(0, 0, 0, 0);
  QString name;
  if (ui.signInPhase == "paste") {
    name = QStringLiteral("signInCard-paste");
    v->addWidget(wrappedLeft2(
        QStringLiteral("After signing in, your browser shows a code. Paste it here:"), colT3.q(), 320));
    auto* row = new QWidget;
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    auto* entry = new QLineEdit;
    entry->setObjectName(QStringLiteral("pasteEntry"));
    entry->setPlaceholderText(QStringLiteral("Paste code"));
    auto* button = new QPushButton(QStringLiteral("Sign in"));
    button->setObjectName(QStringLiteral("pasteSignIn"));
    button->setDefault(true);
    // High importance: the accent fill with dark text.
    button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; "
                                         "border-radius: 6px; padding: 5px 12px; font-weight: 600; }")
                              .arg(colourText(colOlive.q()), colourText(colDarkInk.q())));
    QObject::connect(button, &QPushButton::clicked, entry,
                     [u, entry] { onPasteSignIn(*u, entry->text().toStdString()); });
    // Enter goes through the button's click, so both ways of submitting share the one handler
    // above.
    QObject::connect(entry, &QLineEdit::returnPressed, button, &QPushButton::click);
    h->addWidget(entry, 1);
    h->addWidget(button);
    v->addWidget(row);
    // Typing goes to the entry at once; the window may only take focus once it is shown.
    entry->setFocus(Qt::OtherFocusReason);
    // Runs on the next turn of the event loop. With entry as the context, the call is dropped if
    // the card has been replaced and its entry deleted by then.
    QTimer::singleShot(0, entry, [entry] { entry->setFocus(Qt::OtherFocusReason); });
    QWidget* back = signInFallbtn(ui, QStringLiteral("\u2190 Back to Google sign-in"),
                                  [u] { setPhase(*u, ""); });
    back->setObjectName(QStringLiteral("backLink"));
    v->addWidget(centred(back));
  } else if (ui.signInPhase == "waiting") {
    name = QStringLiteral("signInCard-waiting");
    auto* spin = new spinner;
    spin->setObjectName(QStringLiteral("signInSpinner"));
    // Empty while the browser is being opened and also after it opened; the opener in onSignIn
    // fills it in only when opening failed. The wait text and the instructions below both follow
    // from it.
    const std::string address = ui.account ? ui.account->signInAddress : std::string();
    const QString waitText = address.empty() ? QStringLiteral("Opening your browser\u2026")
                                             : QStringLiteral("Waiting for sign-in\u2026");
    QLabel* waitLabel = txt(waitText, colT3.q(), false, 12);
    waitLabel->setObjectName(QStringLiteral("signInWaitText"));
    v->addWidget(centred(iconRow(9, {fixed(spin, 15, 15), waitLabel})));
    if (address.empty()) {
      v->addWidget(wrappedText(QStringLiteral("Finish signing in there \u2014 this window signs in "
                                              "automatically the moment you're done."),
                               colT4.q(), Qt::AlignHCenter, 320));
    } else {
      v->addWidget(wrappedLeft2(QStringLiteral("No browser could be opened. Open this address in a "
                                               "browser to sign in; this window signs in "
                                               "automatically the moment you're done."),
                                colT4.q(), 320));
      v->addWidget(addressRow(address));
    }
    QWidget* cancel = signInFallbtn(ui, QStringLiteral("Cancel"), [u] { cancelSignIn(*u); });
    cancel->setObjectName(QStringLiteral("cancelSignIn"));
    v->addWidget(centred(cancel));
    // Moving to the paste card does not cancel the browser attempt. Both can be under way at once,
    // and finishSignIn lets the first to finish take the shell.
    QWidget* paste = signInFallbtn(ui, QStringLiteral("Browser didn't bring you back? Paste the code"),
                                   [u] { setPhase(*u, "paste"); });
    paste->setObjectName(QStringLiteral("pasteLink"));
    v->addWidget(centred(paste));
  } else {
    name = QStringLiteral("signInCard-choose");
    v->addWidget(googleButton(ui, [u] {
      // The phase comes first because onSignIn redraws the card only while the phase is "waiting".
      // This call already replaces the card that holds the tapped button; the old one is deleted
      // later, so the handler can go on to the next line.
      setPhase(*u, "waiting");
      onSignIn(*u);
    }));
    QWidget* paste = signInFallbtn(ui, QStringLiteral("Browser didn't bring you back? Paste the code"),
                                   [u] { setPhase(*u, "paste"); });
    paste->setObjectName(QStringLiteral("pasteLink"));
    v->addWidget(centred(paste));
  }
  // Shown below whichever card is up, so a failure stays readable when the user changes to the
  // other way in.
  if (ui.account && !ui.account->signInNote.empty()) {
    auto* note = new elidedLabel(QString::fromStdString(ui.account->signInNote), colDanger.q(), false, 11.5);
    note->setObjectName(QStringLiteral("signInNote"));
    note->setDetail(QString::fromStdString(ui.account->signInNoteDetail));
    // Lets the user select the failure text and copy it.
    note->setTextInteractionFlags(Qt::TextSelectableByMouse);
    v->addWidget(note);
  }
  QWidget* card = stackOf({roundedRect(colSurface.q(), colLine.q(), 10, 1), padded(items, 20, 20, 22, 22)});
  card->setObjectName(name);
  ui.signInCardHost->setContent(card);
}

// Starts a browser sign-in and returns at once. The task thread waits for the browser and reports
// back through posts, each of which checks again that its result still applies.
void onSignIn(Ui& ui) {
  if (!ui.account) return;
  clearNotes(ui);
  // The tap handler drew the waiting card before the notes were cleared, so it may still show the
  // last failure.
  if (ui.signInPhase == "waiting") refreshSignInCard(ui);
  clilog::Log("opening browser for sign-in\u2026");
  // A child of the root scope: Cancel on the card ends just this attempt, while stopping the
  // account ends it along with the rest.
  ScopePtr scope = ui.account->root->NewChild();
  // Marks this attempt as the newest. Posts compare their own scope with this one, so a failure of
  // an older attempt cannot change the card of a newer one.
  ui.account->signInScope = scope;
  startTask(ui, [scope](const std::shared_ptr<AccountState>& st, const TaskAccount& acct) {
    const serverapi::Client client = clientFor(acct.url, "");
    const cliauth::BrowserOpener guarded = browserOpener(st);
    // No browser: the card shows the page's address for the user to open by hand.
    const cliauth::BrowserOpener opener = [st, scope, guarded](const std::string& url) -> Result<void> {
      Result<void> opened = guarded(url);
      // Opening also fails when the guard refuses the address itself. The second check keeps such
      // an address off the card, so only one that passes is offered for opening by hand.
      if (!opened && cliauth::CheckBrowserURL(url)) {
        st->post([scope, url](Ui& ui) {
          // The post runs later on the GUI thread, by which time the attempt may have been
          // replaced or cancelled.
          if (!ui.account || ui.account->signInScope != scope || scope->Cancelled()) return;
          ui.account->signInAddress = url;
          // On the paste card a rebuild would wipe what the user is typing, and the address is not
          // shown there anyway.
          if (ui.signInPhase == "waiting") refreshSignInCard(ui);
        });
      }
      return opened;
    };
    // Blocks this thread until the sign-in finishes or fails, the scope is cancelled or the 300 s
    // run out.
    Result<serverapi::TokenPair> pair =
        cliauth::Login(taskContext(*st, kBrowserSignInDeadline, scope), client, "google", opener);
    if (!pair) {
      // Two texts come from one error: the technical line goes to the log and the note's detail,
      // the plain one onto the card.
      const std::string line = clilog::Format("sign-in failed: %v", pair.error());
      clilog::Log(line);
      const std::string plain = plainSignInReason(pair.error(), acct.url);
      st->post([scope, line, plain](Ui& ui) {
        // A later attempt owns the card; a cancelled one leaves nothing to say.
        if (ui.account && ui.account->signInScope != scope) return;
        if (!scope->Cancelled()) noteFailure(ui, plain, line);
        if (ui.account) ui.account->signInAddress.clear();
        ui.signInPhase.clear();
        refreshSignInCard(ui);
      });
      return;
    }
    (void)persistTokens(acct.name, *pair);
    // The pair is copied into the post because the task's own result is gone once this thread
    // returns.
    st->post([acct, p = *pair](Ui& ui) { finishSignIn(ui, acct, p); });
  });
}

namespace {

// Rebuilds the card with the code typed so far still in the entry.
void refreshSignInCardKeepingEntry(Ui& ui) {
  // The text has to be read before the refresh, which puts a new, empty entry in place. It stays
  // empty when the paste card is not showing.
  QString typed;
  if (ui.signInCardHost) {
    if (auto* entry = ui.signInCardHost->findChild<QLineEdit*>(QStringLiteral("pasteEntry"))) {
      typed = entry->text();
    }
  }
  refreshSignInCard(ui);
  if (!ui.signInCardHost) return;
  // The old card goes later (deleteLater); the new entry is the last one made.
  const QList<QLineEdit*> entries = ui.signInCardHost->findChildren<QLineEdit*>(QStringLiteral("pasteEntry"));
  // The list is empty when the refreshed card is not the paste one; there is then nowhere to put
  // the text back.
  if (!entries.isEmpty()) entries.back()->setText(typed);
}

}  // namespace

void onPasteSignIn(Ui& ui, const std::string& pasted) {
  // Browsers and terminals often add blanks or a line break to copied text: " ab1\n" becomes
  // "ab1". Input of blanks alone ends up empty and is ignored without a message.
  const std::string code = QString::fromStdString(pasted).trimmed().toStdString();
  if (!ui.account || code.empty()) return;
  // The card is rebuilt only when there is a note to take away, and the typed code is carried over
  // so that it can be corrected and sent again.
  if (!ui.account->signInNote.empty()) {
    ui.account->signInNote.clear();
    refreshSignInCardKeepingEntry(ui);
  }
  clilog::Log("exchanging pasted code\u2026");
  // No scope is passed, so taskContext makes one below the root: the Cancel link does not reach
  // this exchange, only its 30 s deadline and the end of the account do.
  startTask(ui, [code](const std::shared_ptr<AccountState>& st, const TaskAccount& acct) {
    Result<serverapi::TokenPair> pair =
        cliauth::PasteLogin(taskContext(*st, kPasteDeadline), clientFor(acct.url, ""), code);
    if (!pair) {
      // The code is masked before the line is used at all, so neither the log nor the note's
      // detail shows it.
      const std::string line = withoutCode(clilog::Format("paste sign-in failed: %v", pair.error()), code);
      clilog::Log(line);
      const std::string plain = plainCloudReason(pair.error(), acct.url, CloudCall::pasteSignIn);
      st->post([line, plain](Ui& ui) {
        noteFailure(ui, plain, line);
        // If the user has left the paste card, the note is only stored and appears at the next
        // refresh. The phase is left alone, so a mistyped code can be put right in place.
        if (ui.signInPhase == "paste") refreshSignInCardKeepingEntry(ui);
      });
      return;
    }
    (void)persistTokens(acct.name, *pair);
    st->post([acct, p = *pair](Ui& ui) { finishSignIn(ui, acct, p); });
  });
}

// The state is set first, then drawn, and only then do the account's tasks start, so render
// already sees the new account. Clearing the phase makes a later sign-in screen open on the Google
// button.
void completeSignIn(Ui& ui, const serverapi::TokenPair& pair) {
  clearNotes(ui);
  // The last account's failure lines do not belong to this one.
  if (ui.relay) clearLastError(*ui.relay);
  ui.signedIn = true;
  ui.userEmail = pair.Email;
  ui.signInPhase.clear();
  // A relay that is still running keeps its state word, so its Stop stays in reach.
  if (!ui.relayCancel) ui.setRelayState("idle");
  ui.connState = connConnecting;
  ui.render();
  startAccountTasks(ui);
}

// Refuses while a relay is running, which is when relayCancel is set. Otherwise it drops the
// tokens first and redraws last, once nothing of the old account is left in the fields cleared
// here.
void onSignOut(Ui& ui) {
  if (ui.relayCancel) {
    clilog::Log("stop the relay before signing out");
    return;
  }
  (void)cliconfig::ClearTokens();
  cancelProbe(ui);
  // Tasks copy this number when they start, so work begun for the old account can be told from the
  // new: a task started at 4 no longer matches once this reads 5.
  ++ui.accountGen;
  if (ui.hooks.stopMeshForward) ui.hooks.stopMeshForward(ui);  // readings go to the new account
  ui.signedIn = false;
  ui.userEmail.clear();
  ui.userName.clear();
  ui.orgs.clear();
  ui.deployments.clear();
  // An index into the list just emptied would point at nothing; -1 stands for no selection.
  ui.selectedDep = -1;
  ui.selectedDepID.clear();
  ui.signInPhase.clear();
  if (ui.relay) clearLastError(*ui.relay);
  ui.setRelayState("signedout");
  ui.render();
  clilog::Log("signed out");
}

void startAccountTasks(Ui& ui) { startSignedInTasks(ui, ""); }

}  // namespace quibo::gui
