#include "headless/quolenreplyintercept.h"

#include <algorithm>
#include <cerrno>

namespace quolen {

EHeadlessRequestEnded::EHeadlessRequestEnded()
    : EIdSocketError(ECONNABORTED, u"The request was ended without a reply.") {}

void TReplyIntercept::Send(TIdByteArray& buffer) {
  if (FPassing) return;  // a piece of the dribble on its way out, counted already
  if (FLimit >= 0 && FSent + static_cast<std::int64_t>(buffer.size()) > FLimit)
    buffer.resize(static_cast<std::size_t>(std::max<std::int64_t>(0, FLimit - FSent)));
  if (FRate > 0) {
    Dribble(buffer);
    buffer.clear();  // sent already
    return;
  }
  FSent += static_cast<std::int64_t>(buffer.size());
}

void TReplyIntercept::Dribble(const TIdByteArray& buffer) {
  // Pieces of about a twentieth of a second's worth, at least one byte.
  const std::int64_t piece = std::max<std::int64_t>(1, FRate / 20);
  const std::int64_t pause = piece * 1000 / FRate;
  for (std::size_t at = 0; at < buffer.size();) {
    if (FPieces++ > 0 && !FWait(pause)) throw EHeadlessRequestEnded();
    const std::size_t count =
        std::min<std::size_t>(static_cast<std::size_t>(piece), buffer.size() - at);
    FPassing = true;
    try {
      FSend(TIdByteArray(buffer.begin() + static_cast<std::ptrdiff_t>(at),
                         buffer.begin() + static_cast<std::ptrdiff_t>(at + count)));
    } catch (...) {
      FPassing = false;
      throw;
    }
    FPassing = false;
    FSent += static_cast<std::int64_t>(count);
    at += count;
  }
}

}  // namespace quolen
