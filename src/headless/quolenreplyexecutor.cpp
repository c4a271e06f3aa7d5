#include "headless/quolenreplyexecutor.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "headless/quolenconnection.h"
#include "headless/quolenjournal.h"
#include "headless/quolenstub.h"
#include "headless/quolenstubfiles.h"
#include "headless/quolenwait.h"
#include "http/IdHTTPRequestInfo.h"
#include "net/io/IdIOHandler.h"
#include "net/stack/IdSocketHandle.h"
#include "protocols/IdGlobalProtocols.h"
#include "protocols/IdStream.h"
#include "protocols/IdText.h"
#include "protocols/IdTextEncoding.h"

namespace quolen {

namespace {

// Not -1, which has the response count the body for its Content-Length: no length is written.
constexpr std::int64_t kNoContentLength = -2;

// Statuses whose replies have no content whatever their headers say (RFC 9112, section 6.3): a
// client reads no body after their head, so none is sent and no length or type announces one.
bool IsBodilessStatus(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// The reply's last touches, once its status and content are set:
// - a given header line takes the place of the reply's own line of that name (Content-Type,
//   Content-Length, Connection) rather than doubling it;
// - a bodiless status sends neither content nor its length;
// - a HEAD reply has the head a GET would have, its Content-Length included, and no body.
// The window keeps the described rules: it sends HEAD replies with their body.
// Gives the number of body bytes the reply sends.
std::int64_t ShapeReply(bool head, TIdHTTPResponseInfo& response,
                        const std::vector<IdString>& headers) {
  bool ownLength = false;
  for (const IdString& header : headers) {
    response.CustomHeaders().Add(header);
    const IdString name = header.substr(0, header.find(u':'));
    if (EqualsText(name, u"Content-Type")) {
      // Also the charset: the body is written with the 8-bit encoding, byte for byte the
      // ISO-8859-1 it had.
      response.SetContentType(IdString());
    } else if (EqualsText(name, u"Content-Length")) {
      ownLength = true;
    } else if (EqualsText(name, u"Connection")) {
      response.SetConnection(IdString());
    }
  }
  // The body's bytes, counted as WriteHeader would count them for its length; counted here,
  // the length is not counted again there.
  std::int64_t bytes = 0;
  if (!response.ContentText().empty()) {
    std::unique_ptr<IIdTextEncoding> owned;
    bytes = CharsetEncoding(response.CharSet(), owned)->GetByteCount(response.ContentText());
  }
  else if (response.ContentStream() != nullptr) {
    bytes = response.ContentStream()->Size();
  }
  const bool bodiless = IsBodilessStatus(response.ResponseNo());
  if (bodiless) {
    response.SetContentType(IdString());
    response.SetContentLength(kNoContentLength);
  } else if (ownLength) {
    response.SetContentLength(kNoContentLength);
  } else if (response.ContentLength() == -1 && response.TransferEncoding().empty()) {
    response.SetContentLength(bytes);
  }
  if (bodiless || head) {
    response.SetContentText(IdString());
    response.SetContentStream(static_cast<TIdStream*>(nullptr));
    return 0;
  }
  return bytes;
}

[[noreturn]] void EndWithoutReply(THeadlessConnection& connection, bool clientGone) {
  if (clientGone) connection.Request().Entry.ClientGone = true;
  throw EHeadlessRequestEnded();
}

// The reply goes out as it is made, what its head says of the connection included, and then
// the connection ends.
void CloseUnannounced(TIdHTTPResponseInfo& response) {
  const IdString shown = response.Connection();
  response.SetCloseConnection(true);
  response.SetConnection(shown);
}

std::unique_ptr<TIdMemoryStream> BytesStream(const void* data, std::size_t size) {
  auto stream = std::make_unique<TIdMemoryStream>();
  stream->Write(data, static_cast<std::int64_t>(size));
  stream->SetPosition(0);
  return stream;
}

// The plan's content on the response; a File body that cannot be read becomes a 500 that says
// why.
void PutContent(const TReplyPlan& plan, const TRequestRecord& record,
                TIdHTTPResponseInfo& response) {
  if (!plan.ContentType.empty()) response.SetContentType(plan.ContentType);
  if (plan.NoContentType) response.SetContentType(IdString());
  switch (plan.Body) {
    case TReplyBodyKind::None:
      break;
    case TReplyBodyKind::Text:
      response.SetContentText(plan.Text);
      break;
    case TReplyBodyKind::Bytes:
      response.SetCharSet(IdString());  // the bytes as they are
      response.SetContentStream(BytesStream(plan.Bytes.data(), plan.Bytes.size()));
      break;
    case TReplyBodyKind::File: {
      std::string bytes;
      struct stat info{};
      int error = 0;
      const TRegularFileRead read =
          plan.FileBeneath ? ReadStubFile(plan.FileRoot, plan.File, MaxReplyFileBytes, bytes, error)
                           : ReadRegularFile(plan.File, MaxReplyFileBytes, bytes, info, error);
      if (read != TRegularFileRead::Read) {
        const std::string why = read == TRegularFileRead::Failed
                                    ? (plan.FileBeneath && (error == EXDEV || error == ELOOP)
                                           ? "it leads out of the files folder"
                                           : std::strerror(error))
                                : read == TRegularFileRead::TooLarge
                                    ? "larger than " + std::to_string(MaxReplyFileBytes >> 20) +
                                          " MiB"
                                    : "not a regular file";
        response.SetResponseNo(500);
        response.SetContentType(u"text/plain");
        response.SetContentText(FromUtf8("cannot read the reply's file " + plan.File + ": " +
                                         why) +
                                u"\r\n");
        break;
      }
      response.SetCharSet(IdString());
      response.SetContentStream(BytesStream(bytes.data(), bytes.size()));
      break;
    }
    case TReplyBodyKind::Echo: {
      response.SetContentType(u"application/json");
      response.SetCharSet(IdString());  // the bytes are UTF-8, as JSON is
      response.SetContentStream(
          std::make_unique<TIdMemoryStream>(EchoJsonBytes(record, record.Body, record.Local)));
      break;
    }
  }
}

// The body in chunks of its own with a pause before each, the first included: the head goes
// out with the first chunk. The chunks are written here, so the request loop has none left.
void DribbleReply(const TReplyPlan& plan, THeadlessConnection& connection, TServerStop& stop,
                  TIdHTTPResponseInfo& response) {
  TIdStream* stream = response.ContentStream();
  if (stream == nullptr || stream->Size() <= 0) return;
  std::string bytes(static_cast<std::size_t>(stream->Size()), '\0');
  stream->SetPosition(0);
  stream->Read(bytes.data(), static_cast<std::int64_t>(bytes.size()));
  const std::size_t chunks = std::min<std::size_t>(static_cast<std::size_t>(plan.DribbleChunks),
                                                   bytes.size());
  const std::size_t piece = bytes.size() / chunks;
  const std::int64_t pause = plan.DribbleMs / static_cast<std::int64_t>(chunks);
  NoteHalfClose(connection);
  response.SetContentStream(static_cast<TIdStream*>(nullptr));
  response.SetTransferEncoding(u"chunked");
  response.SetContentLength(-1);
  TIdIOHandler* io = connection.IO();
  for (std::size_t k = 0; k < chunks; ++k) {
    if (pause > 0) {
      const TWaitEnd end = WaitOnConnection(connection, stop, pause);
      if (end != TWaitEnd::Elapsed) EndWithoutReply(connection, end == TWaitEnd::ClientGone);
    }
    // The last chunk takes the rest.
    const std::size_t from = k * piece;
    const std::size_t count = k + 1 == chunks ? bytes.size() - from : piece;
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", count);
    std::string chunk = size + bytes.substr(from, count) + "\r\n";
    if (k + 1 == chunks) chunk += "0\r\n\r\n";
    if (k == 0) response.WriteHeader();
    io->Write(TIdByteArray(chunk.begin(), chunk.end()));
  }
}

}  // namespace

TIdByteArray RandomBytes(TFaultRandom& random, std::int64_t count) {
  TIdByteArray bytes(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    std::uint64_t word = random.Next();
    for (std::size_t k = i; k < bytes.size() && k < i + 8; ++k, word >>= 8)
      bytes[k] = static_cast<std::uint8_t>(word);
  }
  return bytes;
}

std::int64_t PutReply(const TReplyPlan& plan, const TRequestRecord& record, bool head,
                      TIdHTTPResponseInfo& response) {
  PutContent(plan, record, response);
  return ShapeReply(head, response, plan.Headers);
}

void NoteOutcome(const TReplyPlan& plan, TJournalEntry& entry) {
  if (plan.Fault) entry.Fault = FaultText(*plan.Fault);
  entry.StubsConsulted = plan.StubsConsulted;
  entry.Stub = plan.Stub ? plan.Stub->Id() : std::string();
  entry.StubMapping = plan.Stub;
}

// Linger 0 makes the close a reset; disconnecting the socket (an AF_UNSPEC connect) sends that
// reset now, where the request loop's orderly close would send its end first. The socket stays
// the handle's, which closes it as usual. Only the server's stop could close the descriptor
// meanwhile, from another thread, and it raises the stop first: under the stop's lock, both
// calls reach the descriptor they were meant for.
void ResetConnection(THeadlessConnection& connection, TServerStop& stop) {
  TIdSocketHandle* binding = connection.Binding();
  if (binding == nullptr) return;
  stop.UnlessStopping([binding] {
    if (!binding->HandleAllocated()) return;
    const linger abortive{1, 0};
    ::setsockopt(binding->Handle(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    sockaddr none{};
    none.sa_family = AF_UNSPEC;
    ::connect(binding->Handle(), &none, sizeof none);
  });
}

void CarryOutReply(TReplyPlan& plan, THeadlessConnection& connection, TServerStop& stop,
                   TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response) {
  TServedRequest& served = connection.Request();
  std::optional<TFault> fault = plan.Fault;
  NoteOutcome(plan, served.Entry);
  // The faults of HTTP/2 streams as HTTP/1.x can show them; the journal names them as given.
  if (fault) {
    switch (fault->Kind) {
      case fkRstStream:
        fault = TFault{fkReset};
        break;
      case fkGoAway:
        fault = TFault{fkClose};
        break;
      case fkNoWindow:
        fault = TFault{fkHang};
        break;
      default:
        break;
    }
  }
  if (fault && IsConnectionFault(fault->Kind)) {
    connection.SetConnectionFault(fault);
    fault.reset();
  }

  std::int64_t delay = plan.DelayMs;
  if (fault && fault->Kind == fkDelay) delay += plan.Random.Between(fault->Arg, fault->ArgMax);
  if (delay > 0 || (fault && (fault->Kind == fkHang || fault->Kind == fkSlow)))
    NoteHalfClose(connection);
  if (delay > 0) {
    const TWaitEnd end = WaitOnConnection(connection, stop, delay);
    if (end != TWaitEnd::Elapsed) EndWithoutReply(connection, end == TWaitEnd::ClientGone);
  }

  if (fault) {
    switch (fault->Kind) {
      case fkReset:
        ResetConnection(connection, stop);
        EndWithoutReply(connection, false);
      case fkClose:
        EndWithoutReply(connection, false);
      case fkHang:
        EndWithoutReply(connection,
                        WaitOnConnection(connection, stop, -1) == TWaitEnd::ClientGone);
      case fkGarbage:
        connection.IO()->Write(RandomBytes(plan.Random, fault->Arg));
        EndWithoutReply(connection, false);
      default:
        break;
    }
  }

  if (plan.Status != 200) {
    const bool closing = response.CloseConnection();
    response.SetResponseNo(plan.Status);
    // The response closes after a 404 (the window's rule); a kept connection stays kept.
    if (!closing && response.CloseConnection()) response.SetCloseConnection(false);
  }
  if (!plan.Reason.empty()) response.SetResponseText(plan.Reason);
  served.BodyBytes =
      PutReply(plan, served.Entry.Request, request.CommandType() == hcHEAD, response);
  served.Entry.Status = response.ResponseNo();  // a file that cannot be read makes it 500
  if (fault && fault->Kind == fkStall) {
    // The reply's head, then nothing, as a stalled HTTP/2 stream shows it.
    NoteHalfClose(connection);
    response.WriteHeader();
    EndWithoutReply(connection, WaitOnConnection(connection, stop, -1) == TWaitEnd::ClientGone);
  }

  // The connection's close-after is due with this reply, its head still saying keep-alive.
  const std::optional<TFault>& kept = connection.ConnectionFault();
  if (kept && kept->Kind == fkCloseAfter && !response.CloseConnection() &&
      connection.Served() + 1 >= static_cast<std::uint64_t>(kept->Arg)) {
    CloseUnannounced(response);
    const std::string shown = FaultText(*kept);
    if (served.Entry.Fault != shown)
      served.Entry.Fault += (served.Entry.Fault.empty() ? "" : ",") + shown;
  }

  const bool shapesOutput =
      fault && (fault->Kind == fkTruncate || fault->Kind == fkSlow || fault->Kind == fkMalformedChunk);
  if (plan.DribbleChunks > 0 && served.BodyBytes > 0 && !shapesOutput)
    DribbleReply(plan, connection, stop, response);

  if (!fault) return;
  switch (fault->Kind) {
    case fkTruncate:
      // The client cannot tell where this reply ends: nothing may follow it.
      CloseUnannounced(response);
      connection.Intercept().SetLimit(fault->Arg);
      break;
    case fkSlow: {
      TIdIOHandler* io = connection.IO();
      connection.Intercept().SetDribble(
          fault->Arg,
          [io](const TIdByteArray& piece) {
            try {
              io->WriteDirect(piece);
            } catch (const EIdConnClosedGracefully&) {
              throw EHeadlessRequestEnded();
            }
          },
          [&connection, &stop](std::int64_t pause) {
            return WaitOnConnection(connection, stop, pause) == TWaitEnd::Elapsed;
          });
      break;
    }
    case fkMalformedChunk: {
      // A chunked head, then a chunk whose size line is no hexadecimal number; the request
      // loop then closes in order.
      CloseUnannounced(response);
      response.SetTransferEncoding(u"chunked");
      response.SetContentLength(-1);
      response.WriteHeader();
      connection.IO()->Write(IdString(u"zz\r\n"));
      if (!response.ContentText().empty() || response.ContentStream() != nullptr)
        response.WriteContent();
      break;
    }
    default:
      break;
  }
}

}  // namespace quolen
