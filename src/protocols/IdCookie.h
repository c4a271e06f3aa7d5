// Cookies: the Netscape, RFC 2109 and RFC 2965 kinds with the texts they read and write (the
// value of a "Cookie" header as a client sends it, of a "Set-Cookie" header as a server sends
// it), and the collection that a request or a response keeps them in, with its name index.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "protocols/IdDateTime.h"
#include "protocols/IdGlobal.h"
#include "protocols/IdURI.h"

namespace quolen {

class TIdCookies;

// Takes the next cookie text off the front of a header value. In client mode ("Cookie" and
// "Cookie2" headers) a new cookie begins at every attribute that does not start with "$"; in
// server mode ("Set-Cookie") only a comma ends a cookie, except inside double quotes and in the
// value of "Expires". The header loses the text and its separator; the answer is whether the
// cookie text is not empty. Never raises.
bool NextCookieText(IdString& cookieHeader, IdString& cookieText, bool serverMode);

// Splits one cookie text into entries "name=value": quoted values lose their quotes, a flag
// followed by ";" becomes "name=", and a bare last attribute is added as it stands. Never raises.
void SplitCookieAttributes(const IdString& text, std::vector<IdString>& list);

// ---------------------------------------------------------------------------------------------
// The cookie kinds

// The basic cookie. Cookies are plain objects: one that belongs to a collection leaves it when it
// is freed; anything else about its use across threads is up to whoever shares it.
class TIdNetscapeCookie {
 public:
  TIdNetscapeCookie() = default;
  virtual ~TIdNetscapeCookie();
  TIdNetscapeCookie(const TIdNetscapeCookie&) = delete;
  TIdNetscapeCookie& operator=(const TIdNetscapeCookie&) = delete;

  // Copies the fields of every level that both this cookie and the source have.
  virtual void Assign(const TIdNetscapeCookie& source);
  // A new cookie of the same class holding the same fields, in no collection.
  std::unique_ptr<TIdNetscapeCookie> Clone() const;
  // The collection the cookie belongs to; none for a cookie on its own.
  TIdCookies* Collection() const { return FCollection; }

  const IdString& CookieName() const { return FName; }
  void SetCookieName(const IdString& value) { FName = value; }
  const IdString& Value() const { return FValue; }
  void SetValue(const IdString& value) { FValue = value; }
  const IdString& Domain() const { return FDomain; }
  void SetDomain(const IdString& value) { FDomain = value; }
  const IdString& Path() const { return FPath; }
  void SetPath(const IdString& value) { FPath = value; }
  bool Secure() const { return FSecure; }
  void SetSecure(bool value) { FSecure = value; }
  bool HttpOnly() const { return FHttpOnly; }
  void SetHttpOnly(bool value) { FHttpOnly = value; }
  // The expiry moment in local time; 0 for a session cookie.
  TDateTime Expires() const { return GetExpires(); }
  void SetExpires(TDateTime value) { FExpires = value; }

  // The server-side text, the value of a "Set-Cookie" (or "Set-Cookie2") header; writing parses
  // such a text into the cookie.
  IdString CookieText() const { return GetServerCookie(); }
  void SetCookieText(const IdString& text) { ParseCookie(text, false); }
  IdString ServerCookie() const { return GetServerCookie(); }
  void SetServerCookie(const IdString& text) { ParseCookie(text, false); }
  // One cookie as a client sends it; writing parses such a text ("$Path" reads as PATH).
  IdString ClientCookie() const { return GetClientCookie(); }
  void SetClientCookie(const IdString& text) { ParseCookie(text, true); }

  // Fills the fields from entries of an upper-case name, "=" and a value (names are matched
  // without regard to case; a flag is "NAME=").
  virtual void LoadAttributes(const std::vector<IdString>& attributes);

  // The rules by which a client keeps cookies and sends them back; the server does not use them.
  virtual bool IsAllowed(const TIdURI& uri, bool secureOnly) const;
  virtual bool IsRejected(const TIdURI& uri) const;
  virtual bool MatchesHost(const IdString& host) const;
  virtual void ResolveDefaults(const TIdURI& uri);

 protected:
  virtual IdString GetServerCookie() const;
  virtual IdString GetClientCookie() const;
  virtual TDateTime GetExpires() const;
  // An empty cookie of this very class.
  virtual std::unique_ptr<TIdNetscapeCookie> NewSameClass() const;

  // Runs once a parsed text is loaded; a kind whose fields obey rules of their own restores
  // them here.
  virtual void AfterParse() {}

  // The field itself, whatever the getter of Expires makes of it.
  TDateTime ExpiresField() const { return FExpires; }
  // Takes the cookie out of its collection. Every class's destructor calls it first, so that no
  // reader of the collection meets a cookie that is partly destroyed; a subclass does the same.
  void LeaveCollection() noexcept;

 private:
  friend class TIdCookies;

  // LoadCookieText, then AfterParse.
  void ParseCookie(const IdString& text, bool clientText);
  // The fields as the text gives them.
  void LoadCookieText(const IdString& text, bool clientText);

  IdString FDomain;
  TDateTime FExpires = 0;
  bool FHttpOnly = false;
  IdString FName;
  IdString FPath;
  bool FSecure = false;
  IdString FValue;

  // Kept by the collection under its write lock.
  TIdCookies* FCollection = nullptr;
  std::size_t FSlot = 0;        // position in the collection's item list
  bool FIndexed = false;        // whether the name index holds an entry for this cookie
  IdString FIndexKey;           // that entry's key
};

// A cookie of RFC 2109: adds version, max-age and comment. Version 0 reads and writes the
// Netscape texts.
class TIdCookieRFC2109 : public TIdNetscapeCookie {
 public:
  TIdCookieRFC2109() = default;
  ~TIdCookieRFC2109() override;

  void Assign(const TIdNetscapeCookie& source) override;

  // The remaining lifetime in seconds: the max-age when one was given to a cookie of version 1 or
  // more, otherwise computed from the expiry; -1 for none.
  std::int64_t MaxAge() const;
  void SetMaxAge(std::int64_t value) { FMaxAge = value; }
  std::int32_t Version() const { return FVersion; }
  // Negative versions become 0.
  virtual void SetVersion(std::int32_t value);
  const IdString& Comment() const { return FComment; }
  void SetComment(const IdString& value) { FComment = value; }

  void LoadAttributes(const std::vector<IdString>& attributes) override;
  bool IsRejected(const TIdURI& uri) const override;
  bool MatchesHost(const IdString& host) const override;
  void ResolveDefaults(const TIdURI& uri) override;

 protected:
  IdString GetServerCookie() const override;
  IdString GetClientCookie() const override;
  TDateTime GetExpires() const override;
  std::unique_ptr<TIdNetscapeCookie> NewSameClass() const override;

  // The acceptance rules of a version 1 cookie, with the host as the level below sees it.
  bool IsRejectedAsVersion1(const TIdURI& uri, const IdString& host) const;
  std::int64_t MaxAgeField() const { return FMaxAge; }

 private:
  std::int64_t FMaxAge = -1;
  std::int32_t FVersion = 0;
  IdString FComment;
};

// A cookie of RFC 2965: adds comment URL, discard and the port list; its version is at least 1.
class TIdCookieRFC2965 : public TIdCookieRFC2109 {
 public:
  TIdCookieRFC2965();
  ~TIdCookieRFC2965() override;

  void Assign(const TIdNetscapeCookie& source) override;

  const IdString& CommentURL() const { return FCommentURL; }
  void SetCommentURL(const IdString& value) { FCommentURL = value; }
  bool Discard() const { return FDiscard; }
  void SetDiscard(bool value) { FDiscard = value; }
  int PortCount() const { return static_cast<int>(FPortList.size()); }
  // Entry index of the port list; a negative index or one past the last raises EIdException
  // "Index out of range." (writing exactly one past the last appends).
  std::uint16_t PortList(int index) const;
  void SetPortList(int index, std::uint16_t value);
  std::uint16_t RecvPort() const { return FRecvPort; }
  void SetRecvPort(std::uint16_t value) { FRecvPort = value; }
  bool UsePort() const { return FUsePort; }
  void SetUsePort(bool value) { FUsePort = value; }
  // Versions of 0 or less become 1.
  void SetVersion(std::int32_t value) override;

  void LoadAttributes(const std::vector<IdString>& attributes) override;
  bool IsAllowed(const TIdURI& uri, bool secureOnly) const override;
  bool IsRejected(const TIdURI& uri) const override;
  bool MatchesHost(const IdString& host) const override;
  void ResolveDefaults(const TIdURI& uri) override;

 protected:
  IdString GetServerCookie() const override;
  IdString GetClientCookie() const override;
  std::unique_ptr<TIdNetscapeCookie> NewSameClass() const override;
  // A text without a version of 1 or more leaves the version at 1.
  void AfterParse() override;

 private:
  // Whether the port of the URI may receive this cookie.
  bool PortAllowed(const TIdURI& uri) const;

  IdString FCommentURL;
  bool FDiscard = false;
  std::vector<std::uint16_t> FPortList;
  std::uint16_t FRecvPort = 0;
  bool FUsePort = false;
};

// ---------------------------------------------------------------------------------------------
// The collection

enum TIdCookieAccess : std::uint8_t { caRead, caReadWrite };

// The name index of a collection: one entry per cookie name (compared without regard to case),
// in the order the names were first added, each holding its cookie. Read it only while the
// collection is locked (LockCookieList).
class TIdCookieList {
 public:
  int Count() const { return static_cast<int>(FEntries.size()); }
  // The name as the entry was keyed when its first cookie was added.
  const IdString& Names(int index) const;
  TIdNetscapeCookie* Cookies(int index) const;
  // The entry of a name, compared without regard to case; -1 when none.
  int IndexOfName(const IdString& name) const;

 private:
  friend class TIdCookies;

  struct TEntry {
    IdString Name;
    TIdNetscapeCookie* Cookie;
  };
  std::vector<TEntry> FEntries;
  // Folded name to entry position. An ordered map: names come from the network, and a hash of
  // chosen names could be made to collide.
  std::map<IdString, std::size_t> FPositions;
};

// The many-readers-or-one-writer lock of a collection. A waiting writer holds back readers that
// arrive after it, so a stream of readers cannot starve it; readers that were already waiting are
// let in after it, so writers cannot starve them either. A thread may re-enter: a read inside its
// own read or write, or a write inside its own write, only counts. A thread that holds a read and
// asks to write gives up its read while it writes (waiting for itself would never end) and takes
// it back afterwards: what it read before may then have changed.
class TIdCookieRWLock {
 public:
  TIdCookieRWLock() = default;
  TIdCookieRWLock(const TIdCookieRWLock&) = delete;
  TIdCookieRWLock& operator=(const TIdCookieRWLock&) = delete;

  void BeginRead();
  void EndRead();
  void BeginWrite();
  void EndWrite();
  // Writers waiting for the lock or holding it; for diagnostics and tests.
  int PendingWriters() const;

 private:
  void AcquireShared();
  void AcquireExclusive();
  void ReleaseExclusive();
  bool IsWriter() const;

  std::shared_mutex FLock;
  mutable std::mutex FStateLock;
  std::condition_variable FStateChanged;
  int FWritersPending = 0;           // writers waiting for or holding FLock
  std::uint64_t FWritesDone = 0;     // counts finished writes: the readers' turn
  std::atomic<std::thread::id> FWriter{};
  int FWriteDepth = 0;               // touched only by the writer
  int FWriterReadDepth = 0;          // reads the writer gave up to write
};

// The cookies of one request or response, in order, with the name index. Every operation takes
// the collection's lock, so collections may be shared between threads; a cookie obtained from one
// (Items, the name index) stays valid only while the caller holds the collection locked
// (LockCookieList), as another thread may replace or delete it.
class TIdCookies {
 public:
  // The owner is the request or response object the collection belongs to, or none.
  explicit TIdCookies(void* owner = nullptr);
  virtual ~TIdCookies();
  TIdCookies(const TIdCookies&) = delete;
  TIdCookies& operator=(const TIdCookies&) = delete;

  void* Owner() const { return FOwner; }

  // A new cookie at the end of the collection, not indexed.
  TIdCookieRFC2109* Add();
  TIdCookieRFC2965* Add2();
  // Indexes a cookie of this collection by its name; an indexed cookie of the same name leaves
  // the collection and is freed. A cookie on its own joins the collection first; one of another
  // collection leaves that one first.
  void AddCookie(TIdNetscapeCookie* cookie);

  // One client cookie text parsed into a new cookie, which is added and indexed (RFC 2109) or
  // only added (RFC 2965). A bad "$Port" raises EConvertError and adds nothing.
  TIdCookieRFC2109* AddClientCookie(const IdString& cookie);
  TIdCookieRFC2965* AddClientCookie2(const IdString& cookie);
  // Every cookie of a "Cookie" ("Cookie2") header value, or of several values in turn. A
  // "$Version" applies to the cookies after it in the same value. A "$Version" or port that is
  // not an integer raises EConvertError; the cookies before it stay.
  void AddClientCookies(const IdString& cookieHeader);
  void AddClientCookies(const std::vector<IdString>& cookieHeaders);
  void AddClientCookies2(const IdString& cookieHeader);
  void AddClientCookies2(const std::vector<IdString>& cookieHeaders);
  // A server cookie text parsed into a new cookie, completed from the URI of the request that
  // received it, added and indexed.
  TIdCookieRFC2109* AddServerCookie(const IdString& cookie, const TIdURI& uri);
  TIdCookieRFC2965* AddServerCookie2(const IdString& cookie, const TIdURI& uri);
  // Every cookie of a "Set-Cookie" header value, or of several values in turn.
  void AddServerCookies(const IdString& cookieHeader, const TIdURI& uri);
  void AddServerCookies(const std::vector<IdString>& cookieHeaders, const TIdURI& uri);

  // Copies of every indexed cookie of the source, added and indexed; nothing for no source or
  // for this collection itself.
  void AddCookies(const TIdCookies* source);
  // This collection made a copy of the indexed cookies of the source (emptied for none);
  // assigning a collection to itself changes nothing.
  void Assign(const TIdCookies* source);
  // Frees every cookie.
  void Clear();
  // Frees the cookie at the position; a position outside the list raises EIdException.
  void Delete(int index);

  int Count() const;
  // The cookie at the 0-based position; a position outside the list raises EIdException.
  TIdNetscapeCookie* Items(int index) const;

  // The position of the first cookie at or after firstIndex (below 0 counts as 0) whose name
  // equals name without regard to case (and that matches the host); -1 when none.
  int GetCookieIndex(int firstIndex, const IdString& name) const;
  int GetCookieIndex(int firstIndex, const IdString& name, const IdString& host) const;

  // Locks the collection for reading or for writing and gives its name index; every lock needs
  // its UnlockCookieList with the same access kind.
  TIdCookieList& LockCookieList(TIdCookieAccess access);
  void UnlockCookieList(TIdCookieAccess access);

 private:
  friend class TIdNetscapeCookie;

  enum class TKind { Rfc2109, Rfc2965 };

  class TReadGuard;
  class TWriteGuard;

  // All of these expect the write lock held.
  void AppendLocked(TIdNetscapeCookie* cookie);
  // Indexes the cookie; a replaced cookie is freed and leaves a hole in the item list when
  // deferRemoval is set (CompactLocked closes the holes), else it is removed at once.
  void IndexLocked(TIdNetscapeCookie* cookie, bool deferRemoval);
  void UnindexLocked(TIdNetscapeCookie* cookie);
  void RemoveItemLocked(TIdNetscapeCookie* cookie, bool deferRemoval);
  void CompactLocked();
  void ClearLocked();
  // Puts parsed cookies into the collection in one write.
  void AdoptParsed(std::vector<std::unique_ptr<TIdNetscapeCookie>>& parsed, bool index);
  void AddClientCookiesOf(const std::vector<IdString>& headers, TKind kind);
  void AddServerCookiesOf(const std::vector<IdString>& headers, const TIdURI& uri, TKind kind);
  // The copies of the indexed cookies, made under the read lock.
  std::vector<std::unique_ptr<TIdNetscapeCookie>> CopyIndexed() const;
  // Called by a cookie of this collection that is being freed.
  void CookieFreed(TIdNetscapeCookie* cookie);

  void* FOwner;
  TIdCookieList FCookieList;
  std::vector<TIdNetscapeCookie*> FItems;  // owned; holes only inside one write
  bool FHasHoles = false;
  mutable TIdCookieRWLock FRWLock;
};

}  // namespace quolen
