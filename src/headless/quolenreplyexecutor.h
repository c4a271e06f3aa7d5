// Carries a request's plan out on its connection, in the order a client sees it: the delay, a
// fault that takes the place of the reply, the reply (status, content, headers), then a fault
// that changes how the reply goes out, through the connection's intercept.
#pragma once

#include "headless/quolenreplyplan.h"

namespace quolen {

class THeadlessConnection;
class TIdHTTPRequestInfo;
class TIdHTTPResponseInfo;
class TServerStop;
struct TJournalEntry;

// The largest file a plan's File body may name: a reply is read whole for every request.
inline constexpr std::size_t MaxReplyFileBytes = 64u << 20;

// Fills in the response (the request loop writes it) and sets the outcome of the connection's
// request: its fault, status and body bytes. Raises EHeadlessRequestEnded when the request ends
// without (more of) a reply; the request's Entry.ClientGone then says whether its client left.
//
// On a kept connection the reply keeps it unless a fault breaks the reply (truncate,
// malformed-chunk: the connection then ends after it, its head unchanged) or the connection's
// close-after is due; a fault named by the request that acts on the connection becomes the
// connection's. A 404 keeps it too: the response's own rule would close it.
void CarryOutReply(TReplyPlan& plan, THeadlessConnection& connection, TServerStop& stop,
                   TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response);

// The plan's content and head on the response, as every reply has them, over HTTP/1.x or
// HTTP/2: the body (text, bytes, a file, the echo of record; a file that cannot be read makes
// a 500 saying why), its type and length, the plan's header lines in place of the reply's own
// of their names; a bodiless status or a HEAD reply (head) keeps no body. Gives the body's
// bytes sent.
std::int64_t PutReply(const TReplyPlan& plan, const TRequestRecord& record, bool head,
                      TIdHTTPResponseInfo& response);

// count bytes of garbage from the request's generator (the same for the same seed and number).
TIdByteArray RandomBytes(TFaultRandom& random, std::int64_t count);

// What the journal tells of the plan: its fault as given, the stub that matched.
void NoteOutcome(const TReplyPlan& plan, TJournalEntry& entry);

// Resets the connection now (linger 0, then the socket disconnected), unless the server is
// stopping; the socket stays its handle's, which closes it as usual.
void ResetConnection(THeadlessConnection& connection, TServerStop& stop);

}  // namespace quolen
