// A block of message headers kept as its text lines, in order: head lines "Name: value" and,
// where a header is folded, continuation lines that begin with a blank or a tab. Headers are
// looked up by name without regard to case; values are unfolded when read and folded when
// written. No operation raises on the content of the lines. A plain string list is a
// std::vector<IdString>: one text per entry, "name=value" where an entry has a name.
//
// The lines are packed texts (IdPackedText): a received header block, read as ASCII, costs one
// byte per character until a value is asked for.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "protocols/IdHeaderItems.h"
#include "protocols/IdPackedText.h"
#include "protocols/IdText.h"

namespace quolen {

class TIdHeaderList {
 public:
  explicit TIdHeaderList(TIdHeaderQuotingType quoteType);

  // Put between name and value when a line is built; its form without trailing blanks is what
  // separates name and value when a line is read.
  const IdString& NameValueSeparator() const { return FNameValueSeparator; }
  void SetNameValueSeparator(const IdString& value) { FNameValueSeparator = value; }
  bool UnfoldLines() const { return FUnfoldLines; }
  void SetUnfoldLines(bool value) { FUnfoldLines = value; }
  bool FoldLines() const { return FFoldLines; }
  void SetFoldLines(bool value) { FFoldLines = value; }
  std::int32_t FoldLength() const { return FFoldLinesLength; }
  void SetFoldLength(std::int32_t value) { FFoldLinesLength = value; }
  TIdHeaderQuotingType QuoteType() const { return FQuoteType; }

  // ------------------------------------------------------------------------------------------
  // The lines as a string list (indices from 0; an index outside the list raises
  // std::out_of_range, as the byte and handle lists do).

  int Count() const { return static_cast<int>(FLines.size()); }
  IdString Strings(int index) const;
  void Put(int index, const IdString& line);
  // Appends the line; returns its index.
  int Add(const IdString& line);
  // index may be Count (appends).
  void Insert(int index, const IdString& line);
  void Delete(int index);
  void Clear() { FLines.clear(); }
  // Every line followed by CR LF.
  IdString Text() const;
  // Replaces the lines by those of text, broken at CR LF, LF or CR; a break at the very end
  // does not start another line.
  void SetText(const IdString& text);
  // A copy of the lines (const, so that assigning to it cannot be mistaken for SetLines).
  const std::vector<IdString> Lines() const;
  void SetLines(const std::vector<IdString>& lines);
  // The lines themselves, for reading a header block into the list.
  std::vector<TIdPackedText>& PackedLines() { return FLines; }
  const std::vector<TIdPackedText>& PackedLines() const { return FLines; }
  // The batch-update bracket; brackets nest.
  void BeginUpdate() { ++FUpdateCount; }
  void EndUpdate() {
    if (FUpdateCount > 0) --FUpdateCount;
  }
  int UpdateCount() const { return FUpdateCount; }

  // ------------------------------------------------------------------------------------------
  // Headers (names and values are taken as views: a name given as a literal costs nothing)

  // The index of the first line whose name equals name without regard to case; -1 when none.
  // Continuation lines are tested too.
  int IndexOfName(std::u16string_view name) const;
  // The value of the first header of that name, unfolded; empty text when there is none.
  IdString HeaderValue(std::u16string_view name) const;
  // Whether HeaderValue(name) is not empty, found without making the value.
  bool HasHeaderValue(std::u16string_view name) const;
  // HeaderValue(name) put into value, which keeps its storage where the value fits in it.
  void ReadHeaderValue(std::u16string_view name, IdString& value) const;
  // Replaces the first header of that name (its head line then carries name as given), adds it
  // when absent, or removes it when value is empty. Later headers of the name stay.
  void SetHeaderValue(std::u16string_view name, std::u16string_view value);
  // Sets (or, with an empty value, removes) one parameter in the value of that header.
  void SetHeaderParam(std::u16string_view headerName, std::u16string_view paramName,
                      std::u16string_view paramValue);
  // Appends the value of every header of that name, in order; nothing when dest is null.
  void Extract(std::u16string_view name, std::vector<IdString>* dest) const;
  // Appends a header, folded when FoldLines is set; nothing when either text is empty.
  void AddValue(std::u16string_view name, std::u16string_view value);

  // Appends another header list's lines as they are.
  void AddStrings(const TIdHeaderList& strings);
  // Appends a plain string list's name=value entries as header lines (AddStdValues).
  void AddStrings(const std::vector<IdString>& strings);
  // One line per entry, its first "=" replaced by the separator; never folded.
  void AddStdValues(const std::vector<IdString>& source);
  // Appends name=value for each header in order, with the value unfolded.
  void ConvertToStdValues(std::vector<IdString>& dest) const;

  // From another header list: its lines unchanged. From a plain list: cleared, then
  // AddStdValues.
  void Assign(const TIdHeaderList& source);
  void Assign(const std::vector<IdString>& source);
  // Towards a plain list: appends the ConvertToStdValues form.
  void AssignTo(std::vector<IdString>& dest) const;

  // ------------------------------------------------------------------------------------------
  // Line-level steps

  // The text before the first separator of line index, untrimmed; empty when it has none.
  IdString NameAt(int index) const;
  // The value of the header that starts at index, and index moved past it (past its
  // continuation lines when unfolding). An index outside the list gives empty text and stays.
  IdString ReadValueAt(int& index) const;
  // Moves index past the header that starts there; an index outside the list stays.
  void SkipValueAt(int& index) const;
  // The line wrapped at FoldLength: the head line, then continuation lines that begin with a
  // blank, each without trailing blanks.
  std::vector<IdString> FoldText(const IdString& line) const;
  // Puts the folded pieces of line in order from index on, the first replacing line index.
  void InsertFolded(const IdString& line, int index);
  // Deletes the continuation lines right after index.
  void DropContinuationLines(int index);

 private:
  // ReadValueAt into value, which is emptied first.
  void ReadValueInto(int& index, IdString& value) const;
  // Writes name, separator and value at index (an existing line), folded or not.
  void PutHeaderAt(int index, std::u16string_view name, std::u16string_view value);
  void CheckIndex(int index, int limit) const;

  std::vector<TIdPackedText> FLines;
  IdString FNameValueSeparator = u": ";
  bool FUnfoldLines = true;
  bool FFoldLines = true;
  std::int32_t FFoldLinesLength = 78;
  TIdHeaderQuotingType FQuoteType;
  int FUpdateCount = 0;
};

}  // namespace quolen
