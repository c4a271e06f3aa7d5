// The control headers a request may carry (Quolen-Status, Quolen-Delay, Quolen-Fault) and the
// fault syntax beneath them: nothing may crash; what is taken is within its range and writes
// back to itself; what is refused says so on one printable line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "headless/quolenfaults.h"

using namespace quolen;

namespace {

#define Check(condition) CheckAt((condition), #condition, __LINE__)
void CheckAt(bool condition, const char* text, int line) {
  if (condition) return;
  std::fprintf(stderr, "check failed at line %d: %s\n", line, text);
  std::abort();
}

void CheckFault(const TFault& fault) {
  std::string error;
  const std::optional<TFault> again = ParseFault(FaultText(fault), error);
  Check(again && *again == fault);
  Check(fault.Arg >= 0 && fault.ArgMax >= 0);
  if (fault.Kind == fkDelay) Check(fault.Arg <= fault.ArgMax && fault.ArgMax <= MaxDelayMs);
  if (fault.Kind == fkGarbage) Check(fault.Arg >= 1 && fault.Arg <= MaxGarbageBytes);
  if (fault.Kind == fkSlow) Check(fault.Arg >= 1);
}

void CheckMessage(const std::string& error) {
  Check(!error.empty());
  for (const char c : error) Check(c >= 0x20 && c < 0x7F);
}

}  // namespace

// Lines "name:value"; the whole input is also tried as one fault text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string error;
  if (const std::optional<TFault> fault = ParseFault(input, error))
    CheckFault(*fault);
  else
    CheckMessage(error);

  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(start, end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos)
      headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
    start = end + 1;
  }
  TControlRequest control;
  error.clear();
  if (ParseControlHeaders(headers, control, error)) {
    if (control.Status) Check(*control.Status >= 100 && *control.Status <= 999);
    if (control.DelayMs) Check(*control.DelayMs >= 0 && *control.DelayMs <= MaxDelayMs);
    if (control.Fault) CheckFault(*control.Fault);
  } else {
    CheckMessage(error);
  }
  return 0;
}
