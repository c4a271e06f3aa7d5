// The table that maps file-name extensions to content types and back, and its locked variant.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "protocols/IdText.h"

namespace quolen {

class TIdMimeTable;

// Called in place of the built-in filling, with the table to fill.
using TIdMimeTableEvent = std::function<void(TIdMimeTable& ATable)>;

// The file the operating system keeps its register of file types in: each line names a content
// type followed by its extensions, the first of them being the type's default extension.
inline constexpr const char16_t* IdDefaultOSTypesFileName = u"/etc/mime.types";

// Extensions (lower case, each beginning with ".") paired with content types (lower case), in
// the order they were added. An extension occurs once; a content type may serve several. Both
// compare without regard to case. The table starts empty and fills itself on the first lookup
// that finds nothing. It has no lock: share it between threads only as TIdThreadSafeMimeTable.
class TIdMimeTable {
 public:
  // With AutoFill the table is filled at once. A subclass that replaces the filling must pass
  // false and call BuildCache itself, since a constructor cannot reach a subclass's override.
  explicit TIdMimeTable(bool AutoFill = true);
  virtual ~TIdMimeTable() = default;
  TIdMimeTable(const TIdMimeTable&) = delete;
  TIdMimeTable& operator=(const TIdMimeTable&) = delete;

  // With OnBuildCache set, raises it and nothing else; otherwise fills an empty table with the
  // built-in pairs (and the operating system's register when LoadTypesFromOS is set). A table
  // that holds any pair is left alone.
  virtual void BuildCache();
  // Adds one pair; an extension without its leading "." gets one. An empty part or an
  // extension already present raises EIdException with ARaiseOnError and is skipped without:
  // the first pair for an extension wins.
  void AddMimeType(const IdString& Ext, const IdString& MIMEType, bool ARaiseOnError = true);
  // The content type for the file name's extension, or "application/octet-stream".
  IdString GetFileMIMEType(const IdString& AFileName);
  // The extension of the first pair with the content type, or empty text.
  IdString GetDefaultFileExt(const IdString& MIMEType);
  // Replaces the whole table by the lines' pairs (extension, separator, content type). Lines
  // without the separator, with an empty part or with an extension seen before are skipped.
  void LoadFromStrings(const std::vector<IdString>& AStrings, char16_t MimeSeparator = u'=');
  // Replaces the list's content by one line per pair, in table order.
  void SaveToStrings(std::vector<IdString>& AStrings, char16_t MimeSeparator = u'=') const;

  // Whether the filling also reads the operating system's register of file types.
  bool LoadTypesFromOS() const { return FLoadTypesFromOS; }
  void SetLoadTypesFromOS(bool value) { FLoadTypesFromOS = value; }
  // Where that register is read from; a file that cannot be read adds nothing.
  const IdString& OSTypesFileName() const { return FOSTypesFileName; }
  void SetOSTypesFileName(const IdString& value) { FOSTypesFileName = value; }

  TIdMimeTableEvent OnBuildCache;

 protected:
  // The built-in pairs, then (with LoadTypesFromOS) the operating system's, which override
  // built-in ones of the same extension; replaces the table's content.
  virtual void FillDefaults();
  virtual void FireBuildCache();

 private:
  using TPairList = std::vector<std::pair<IdString, IdString>>;
  void LoadFromPairs(const TPairList& pairs);
  void Clear();
  // 0-based indices into the parallel lists; -1 when absent.
  int IndexOfExt(const IdString& ext) const;
  int IndexOfMIMEType(const IdString& type) const;

  bool FLoadTypesFromOS = true;
  std::vector<IdString> FMIMEList;
  std::vector<IdString> FFileExt;
  IdString FOSTypesFileName = IdDefaultOSTypesFileName;
  // Case-folded extension -> its index; case-folded type -> the index of its first pair.
  std::unordered_map<IdString, int> FExtIndex;
  std::unordered_map<IdString, int> FMIMEIndex;
};

// A table shared by threads: every operation and property access, the filling included, runs
// under one re-entrant lock, so a handler of OnBuildCache may call the table again.
class TIdThreadSafeMimeTable {
 public:
  explicit TIdThreadSafeMimeTable(bool AutoFill = true);
  virtual ~TIdThreadSafeMimeTable();
  TIdThreadSafeMimeTable(const TIdThreadSafeMimeTable&) = delete;
  TIdThreadSafeMimeTable& operator=(const TIdThreadSafeMimeTable&) = delete;

  // Takes the lock and hands out the inner table until the matching Unlock.
  TIdMimeTable* Lock();
  void Unlock();

  void BuildCache();
  void AddMimeType(const IdString& Ext, const IdString& MIMEType, bool ARaiseOnError = true);
  IdString GetFileMIMEType(const IdString& AFileName);
  IdString GetDefaultFileExt(const IdString& MIMEType);
  void LoadFromStrings(const std::vector<IdString>& AStrings, char16_t MimeSeparator = u'=');
  void SaveToStrings(std::vector<IdString>& AStrings, char16_t MimeSeparator = u'=') const;

  bool LoadTypesFromOS() const;
  void SetLoadTypesFromOS(bool value);
  IdString OSTypesFileName() const;
  void SetOSTypesFileName(const IdString& value);
  TIdMimeTableEvent OnBuildCache() const;
  void SetOnBuildCache(TIdMimeTableEvent value);

 private:
  // Re-entrant like the rest of the system's locks; the lock class itself lives in a later
  // folder than this one.
  mutable std::recursive_mutex FLock;
  std::unique_ptr<TIdMimeTable> FTable;
};

}  // namespace quolen
