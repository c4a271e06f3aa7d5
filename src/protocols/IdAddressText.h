// IPv4 and IPv6 address texts.
#pragma once

#include <cstdint>

#include "protocols/IdBytes.h"
#include "errors/IdExceptionCore.h"

namespace quolen {

enum TIdIPVersion : std::uint8_t { Id_IPv4 = 0, Id_IPv6 = 1 };

// The address in full eight-group upper-case form, or empty text when it is not valid.
IdString NormalIPv6Text(const IdString& text);
void TryParseIPv6Words(const IdString& text, TIdIPv6Address& address, bool& error);
// As TryParseIPv6Words; raises EIdInvalidIPv6Address on error.
void ParseIPv6Words(const IdString& text, TIdIPv6Address& address);
// The classic IPv4 forms: decimal, octal ("0" prefix) or hexadecimal ("0x") parts; the last
// part may stand for several bytes ("10.1" is 10.0.0.1).
std::uint32_t ParseIPv4Number(const IdString& text, bool& error);
bool IsIPAddressText(const IdString& text);
bool IsHostNameText(const IdString& text);

}  // namespace quolen
